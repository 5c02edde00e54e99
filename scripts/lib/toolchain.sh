# Shared by test.sh and sandbox.sh: the compiler the scripts build with. Clang 16 with its own
# linker when present: under the sanitizers it compiles in about half the time of the system
# g++, and its test programs start faster. Without it the system compiler is used.
# toolchain_args prints the CMake arguments (nothing for the system compiler).
toolchain_args() {
  if command -v clang++-16 >/dev/null 2>&1 && [ -x /usr/bin/ld.lld-16 ]; then
    printf '%s\n' -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
      -DCMAKE_EXE_LINKER_FLAGS=--ld-path=/usr/bin/ld.lld-16 \
      -DCMAKE_SHARED_LINKER_FLAGS=--ld-path=/usr/bin/ld.lld-16
  fi
}
