# The ZIP for Windows, brevonta-<version>-win64.zip: brevonta.exe at its top, with the
# Windows manual (brevonta.txt), the README, the licence and the task for the Task
# Scheduler (brevonta-task.xml), all text with CR LF line ends. SHA256SUMS and a Scoop
# manifest with the ZIP's hash go beside it. Included by CMakeLists.txt for Windows.
#
# The program at the top, not in a folder: Scoop's "bin" and winget's portable
# installer both name the program by its path in the archive, and a plain path there
# needs no "extract_dir" and no nested path that changes with every version.
install(TARGETS brevonta RUNTIME DESTINATION .)

# Text as a Windows user reads it: CR LF line ends, made when the program is built.
set(BREVONTA_ZIP_TEXT ${CMAKE_BINARY_DIR}/zip)
set(_texts
  "${CMAKE_CURRENT_SOURCE_DIR}/doc/brevonta-windows.txt|brevonta.txt"
  "${CMAKE_CURRENT_SOURCE_DIR}/README.md|README.md"
  "${CMAKE_CURRENT_SOURCE_DIR}/LICENSE|LICENSE.txt"
  "${CMAKE_CURRENT_SOURCE_DIR}/packaging/windows/brevonta-task.xml|brevonta-task.xml")
set(_outputs)
foreach(pair IN LISTS _texts)
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 from)
  list(GET pair 1 to)
  add_custom_command(OUTPUT ${BREVONTA_ZIP_TEXT}/${to}
    COMMAND ${CMAKE_COMMAND} -DIN=${from} -DOUT=${BREVONTA_ZIP_TEXT}/${to}
            -P ${CMAKE_CURRENT_LIST_DIR}/crlf.cmake
    DEPENDS ${from} ${CMAKE_CURRENT_LIST_DIR}/crlf.cmake VERBATIM)
  list(APPEND _outputs ${BREVONTA_ZIP_TEXT}/${to})
  install(FILES ${BREVONTA_ZIP_TEXT}/${to} DESTINATION .)
endforeach()
add_custom_target(zip-text ALL DEPENDS ${_outputs})

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME brevonta)
set(CPACK_PACKAGE_VENDOR "the brevonta authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "bulletin of a BBS's usage over the last four days")
set(CPACK_PACKAGE_FILE_NAME brevonta-${PROJECT_VERSION}-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_BREVONTA_SCOOP_MANIFEST ${CMAKE_CURRENT_SOURCE_DIR}/packaging/windows/brevonta.json)
set(CPACK_BREVONTA_BINARY_DIR ${CMAKE_BINARY_DIR})
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/sha256sums.cmake)
include(CPack)
