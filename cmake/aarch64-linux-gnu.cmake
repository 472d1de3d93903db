# Cross build for Linux arm64 with Debian's aarch64 cross compiler; the tests run under
# qemu-aarch64. tools/setup-cross installs the compiler, the arm64 runtime libraries that
# qemu loads without -L, and GoogleTest for arm64 in build-deps/gtest-arm64.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

get_filename_component(_brevonta_checkout "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu "${_brevonta_checkout}/build-deps/gtest-arm64")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No -L: the arm64 libraries of the machine's own arm64 architecture are where qemu
# looks by default, with iconv's converters beside them.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
