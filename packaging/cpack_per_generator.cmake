# Read by cpack once per generator: each package carries the unit in its own distribution's
# place.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL agent deb_unit deb_doc)
elseif(CPACK_GENERATOR STREQUAL "RPM")
  set(CPACK_COMPONENTS_ALL agent rpm_unit rpm_doc)
endif()
