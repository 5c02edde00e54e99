# Run by cpack after it made the packages: the .deb no longer lists /opt among its folders
# (see drop_system_folders.py).
foreach(file IN LISTS CPACK_PACKAGE_FILES)
  if(file MATCHES "\\.deb$")
    execute_process(COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/drop_system_folders.py ${file}
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
