# Writes the console page into a C++ source as one raw string: cmake -DIN=page -DOUT=file -P
file(READ "${IN}" PAGE)
string(FIND "${PAGE}" ")page\"" CLASH)
if(NOT CLASH EQUAL -1)
  message(FATAL_ERROR "${IN} holds the raw-string end marker )page\"")
endif()
file(WRITE "${OUT}.tmp" "// Made from console/index.html at build time; edit that file.\n"
  "namespace devserver {\nextern const char kConsolePage[];\n"
  "const char kConsolePage[] = R\"page(${PAGE})page\";\n}  // namespace devserver\n")
file(RENAME "${OUT}.tmp" "${OUT}")
