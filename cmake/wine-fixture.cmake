# Run by CTest around the tests under wine (see emulated-tests.cmake):
#   cmake -DWINEPREFIX=<prefix> -DACTION=start -P wine-fixture.cmake
# starts the prefix's wineserver, to stay 30 s after its last program has ended, and
# starts the prefix's services once, which is what costs seconds;
#   cmake -DWINEPREFIX=<prefix> -DACTION=stop -P wine-fixture.cmake
# stops them. Should CTest be cut short, the server still ends on its own 30 s later.
if(NOT EXISTS "${WINEPREFIX}/system.reg")
  message(FATAL_ERROR "no wine prefix in ${WINEPREFIX}: run tools/setup-cross as root")
endif()
set(ENV{WINEPREFIX} "${WINEPREFIX}")
set(ENV{WINEDEBUG} -all)
set(ENV{WINEDLLOVERRIDES} "mscoree,mshtml=")

if(ACTION STREQUAL "start")
  # The server keeps its standard error, and the services the standard streams of the
  # program that started them: on CTest's pipes they would keep it waiting for the end of
  # this step's output.
  set(quiet INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null)
  execute_process(COMMAND wineserver -p30 RESULT_VARIABLE status ${quiet})
  if(status EQUAL 2)
    # A server is still up, such as the one that listed the tests: once it has ended,
    # start the persistent one.
    execute_process(COMMAND wineserver -w)
    execute_process(COMMAND wineserver -p30 RESULT_VARIABLE status ${quiet})
  endif()
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "wineserver -p30 failed: ${status}")
  endif()
  execute_process(COMMAND setarch -R wine cmd /c exit RESULT_VARIABLE status ${quiet})
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "wine does not start a program in ${WINEPREFIX}: ${status}")
  endif()
elseif(ACTION STREQUAL "stop")
  # Nothing to stop is no failure: the server may have ended on its own.
  execute_process(COMMAND wineserver -k)
  execute_process(COMMAND wineserver -w)
else()
  message(FATAL_ERROR "ACTION is start or stop, not '${ACTION}'")
endif()
