# Cross build for Windows x86-64 with MinGW-w64; the tests run under wine.
# tools/setup-cross installs the compiler and wine, makes the wine prefix
# build-deps/wine, and builds GoogleTest for Windows in build-deps/gtest-windows.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The posix thread model: the default win32 one has no std::jthread, and there
# hardware_concurrency() is 0.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

get_filename_component(_brevonta_checkout "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${_brevonta_checkout}/build-deps/gtest-windows")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static libgcc, libstdc++ and winpthread: otherwise brevonta.exe needs their DLLs beside
# it, and without them it ends with status 53 and no message.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# Programs run in the checkout's own wine prefix, without wine's debug messages and
# without the Mono and Gecko installers, which would ask. They run without address space
# randomisation (setarch -R): with it, about one start in 1,500 ends at once with status
# 1 and no output, when the randomly placed heap takes the address wine must map its
# shared user data at ("failed to map the shared user data: c0000018").
set(BREVONTA_WINEPREFIX "${_brevonta_checkout}/build-deps/wine")
set(CMAKE_CROSSCOMPILING_EMULATOR
    env "WINEPREFIX=${BREVONTA_WINEPREFIX}" WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml="
    setarch -R wine)
