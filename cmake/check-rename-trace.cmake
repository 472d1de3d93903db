# Run by CTest in the Windows build, under wine (see windows-tests.cmake):
#   cmake -DEXE=<brevonta.exe> -DLIMITED=<brevonta-limited.exe> -DWINEPREFIX=<prefix>
#         -DWORK=<scratch folder> -P check-rename-trace.cmake
# The new bulletin takes the old one's name by the handle of the folder the walk holds:
# ntdll's NtSetInformationFile (FileRenameInformation, class 0xa, where wine has not the
# Ex class) is given the bare name, which it resolves relative to that folder ("./"),
# not a full path nor one relative to the current folder. Only wine's trace of its own
# file calls shows what the program asked for; wine prints it on the standard error of
# the wine process, as +file.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/sub")
file(WRITE "${WORK}/sub/board.log" "10:00  Login: Jane Doe\r\n")
file(WRITE "${WORK}/sub/usage.ans" "yesterday's bulletin\r\n")
execute_process(
  COMMAND env "WINEPREFIX=${WINEPREFIX}" "WINEDEBUG=-all,+file" LC_ALL=C.UTF-8
          "WINEDLLOVERRIDES=mscoree,mshtml=" setarch -R wine "${LIMITED}" "${EXE}"
          "sub\\board.log" "sub\\usage.ans"
  WORKING_DIRECTORY "${WORK}" INPUT_FILE /dev/null OUTPUT_FILE "${WORK}/run.out"
  ERROR_FILE "${WORK}/trace.txt" RESULT_VARIABLE status)
if(NOT (status EQUAL 0))
  message(FATAL_ERROR "the run ends with ${status}")
endif()
file(READ "${WORK}/sub/usage.ans" bulletin)
string(FIND "${bulletin}" "brevonta" written)
if(written EQUAL -1)
  message(FATAL_ERROR "no new bulletin: ${bulletin}")
endif()
# Each rename, with the name that wine resolves for it on the next line of its thread.
file(STRINGS "${WORK}/trace.txt" lines REGEX "NtSetInformationFile .*,0x0000000a\\)|nt_to_unix_file_name")
set(renames "")
set(after_rename "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([0-9a-f]+):trace:file:NtSetInformationFile ")
    set(after_rename "${CMAKE_MATCH_1}")
  elseif(after_rename AND line MATCHES "^${after_rename}:trace:file:nt_to_unix_file_name (.*)")
    list(APPEND renames "${CMAKE_MATCH_1}")
    set(after_rename "")
  endif()
endforeach()
if(NOT ("${renames}" STREQUAL "L\"usage.ans\" -> \"./usage.ans\""))
  message(FATAL_ERROR "not one rename by the folder's handle and the bare name: ${renames}")
endif()
