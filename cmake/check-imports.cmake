# Run by CTest in the Windows build:
#   cmake -DOBJDUMP=<objdump> -DEXE=<program.exe> -P check-imports.cmake
# fails when the program imports a DLL of the MinGW runtime (libstdc++, libgcc,
# winpthread, libssp): Windows has none of them, and there the program would end with
# status 53 before its first line.
execute_process(COMMAND ${OBJDUMP} -p ${EXE} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} cannot read ${EXE}")
endif()
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
message(STATUS "${EXE}: ${imports}")
foreach(import IN LISTS imports)
  string(TOLOWER "${import}" import)
  if(import MATCHES "libstdc|libgcc|winpthread|libssp")
    message(FATAL_ERROR "${EXE} needs a DLL that Windows lacks: ${import}")
  endif()
endforeach()
if(NOT imports)
  message(FATAL_ERROR "${EXE} shows no imports")
endif()
