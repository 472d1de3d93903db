# Run by CTest in the Windows build, under wine (see windows-package.cmake):
#   cmake -DEXE=<brevonta.exe> -DLIMITED=<brevonta-limited.exe> -DWINEPREFIX=<prefix>
#         -DWORK=<scratch folder> [-DSCRIPT=<util-linux script>] -P check-event-log.cmake
# A failed run as the Task Scheduler runs it (no console and standard output to a file,
# or a console of its own without a window) writes one Error entry with its message to
# the Application log; a successful run and a wrong command line write none.
#
# wine keeps no Application log that can be read back; it shows each Error entry on its
# debug stream instead, as err:eventlog:ReportEventW L"<message>" on the standard error
# of the wine process, which only a program outside wine sees: hence a script here, not
# a test inside the suite. A console comes from a pseudo-terminal (util-linux script),
# on which wine gives the program one, with standard error on it too; wine draws it on
# the terminal itself and never shows its window, so there the run writes an entry, as
# on Windows a run on a hidden console does (tests/windows/event_log_test.cc holds that
# a console shown to its sysop gets none). The program runs
# through brevonta-limited, not elevated, as the board account's task runs it (wine
# makes every process it starts elevated).
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/board.log" "")
set(wine_only env "WINEPREFIX=${WINEPREFIX}" "WINEDEBUG=-all,err+eventlog" LC_ALL=C.UTF-8
    "WINEDLLOVERRIDES=mscoree,mshtml=" setarch -R wine "${LIMITED}")
set(wine ${wine_only} "${EXE}")

function(fail text)
  message(SEND_ERROR "${text}")
  set_property(GLOBAL APPEND PROPERTY failures "${text}")
endfunction()

# Runs brevonta with |args| as a task would: standard input and output files, no console.
# With |how| --no-window: on a console of its own that has no window.
function(run_as_task name)
  run_started_so("${name}" "" ${ARGN})
  foreach(v status err entries count)
    set(${name}_${v} "${${name}_${v}}" PARENT_SCOPE)
  endforeach()
endfunction()

function(run_started_so name how)
  execute_process(COMMAND ${wine_only} ${how} "${EXE}" ${ARGN} WORKING_DIRECTORY "${WORK}"
                  INPUT_FILE /dev/null OUTPUT_FILE "${WORK}/${name}.out" ERROR_FILE "${WORK}/${name}.err"
                  RESULT_VARIABLE status)
  file(READ "${WORK}/${name}.err" err)
  string(REGEX MATCHALL "err:eventlog:ReportEventW L\"[^\n]*" entries "${err}")
  list(LENGTH entries count)
  set(${name}_status "${status}" PARENT_SCOPE)
  set(${name}_err "${err}" PARENT_SCOPE)
  set(${name}_entries "${entries}" PARENT_SCOPE)
  set(${name}_count "${count}" PARENT_SCOPE)
endfunction()

# A failed run of |name|, the case |what|: status 1, and |entry| its one entry.
function(expect_entry name what entry)
  if(NOT (${name}_status EQUAL 1))
    fail("${what} ends with ${${name}_status}, not 1")
  endif()
  if(NOT ("${${name}_entries}" STREQUAL "${entry}"))
    fail("not the one entry for ${what}:\n${${name}_entries}\n${entry}")
  endif()
endfunction()

# A missing log: the message, and the same words once in the log, without the line feed
# and in UTF-16 (wine shows a character beyond ASCII as \hhhh, a quote as \").
run_as_task(missing "Büro.log" usage.ans)
set(message "ERROR: file \"Büro.log\" doesn't feel like being opened for \"rt\" at the moment.")
set(entry "err:eventlog:ReportEventW L\"ERROR: file \\\"B\\00fcro.log\\\" doesn't feel like being opened for \\\"rt\\\" at the moment.\"")
if(NOT (missing_status EQUAL 1))
  fail("a missing log ends with ${missing_status}, not 1")
endif()
string(FIND "${missing_err}" "${message}\n" at)
if(at EQUAL -1)
  fail("the message is not on standard error: ${missing_err}")
endif()
if(NOT (missing_count EQUAL 1))
  fail("${missing_count} log entries for one failed run: ${missing_err}")
endif()
if(NOT ("${missing_entries}" STREQUAL "${entry}"))
  fail("the entry is not the message:\n${missing_entries}\n${entry}")
endif()

# A log that is a folder: the message with its reason.
file(MAKE_DIRECTORY "${WORK}/folder.log")
run_as_task(folder folder.log usage.ans)
expect_entry(folder "a folder as the log"
  "err:eventlog:ReportEventW L\"ERROR: file \\\"folder.log\\\" could not be read: Is a directory.\"")

# The task's own console, which nobody sees: the message is written there, and the
# entry all the same.
run_started_so(hidden --no-window missing.log usage.ans)
expect_entry(hidden "a failed run on a console without a window"
  "err:eventlog:ReportEventW L\"ERROR: file \\\"missing.log\\\" doesn't feel like being opened for \\\"rt\\\" at the moment.\"")

run_as_task(written board.log usage.ans)
if(NOT (written_status EQUAL 0))
  fail("a good run ends with ${written_status}: ${written_err}")
endif()
if(NOT (written_count EQUAL 0))
  fail("a good run writes to the log: ${written_err}")
endif()
if(NOT (EXISTS "${WORK}/usage.ans"))
  fail("a good run wrote no bulletin")
endif()

run_as_task(usage)
if(NOT (usage_status EQUAL 10))
  fail("a run without arguments ends with ${usage_status}, not 10")
endif()
if(NOT (usage_count EQUAL 0))
  fail("the usage text goes to the log: ${usage_err}")
endif()

# On wine's console on a terminal the sysop reads the message there.
if(SCRIPT)
  list(JOIN wine " " command)
  execute_process(COMMAND "${SCRIPT}" -qec "${command} missing.log usage.ans" /dev/null
                  WORKING_DIRECTORY "${WORK}" INPUT_FILE /dev/null
                  OUTPUT_FILE "${WORK}/console.out" ERROR_FILE "${WORK}/console.err"
                  RESULT_VARIABLE status)
  file(READ "${WORK}/console.out" screen)
  if(NOT (status EQUAL 1))
  fail("a failed run on a console ends with ${status}, not 1")
endif()
  string(FIND "${screen}" "feel like being opened" shown)
  if(shown EQUAL -1)
  fail("the console does not show the message: ${screen}")
endif()
else()
  message(STATUS "no util-linux script: the run on a console is not tried")
endif()

get_property(failures GLOBAL PROPERTY failures)
list(LENGTH failures count)
if(count GREATER 0)
  message(FATAL_ERROR "${count} checks failed")
endif()
