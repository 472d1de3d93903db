# The resources of brevonta.exe: a version resource (Explorer's Properties, winget,
# Scoop), the manifest, and the message table that the Application log entries of a
# failed run refer to. Included by CMakeLists.txt for Windows; the test that reads them
# back from the built program is in windows-package.cmake.
enable_language(RC)
find_program(BREVONTA_WINDMC NAMES x86_64-w64-mingw32-windmc windmc REQUIRED)

# The message table, and the header with its ids for event_log.cc.
set(_messages ${CMAKE_BINARY_DIR}/messages)
file(MAKE_DIRECTORY ${_messages})
add_custom_command(
  OUTPUT ${_messages}/messages.h ${_messages}/MSG00409.bin ${_messages}/messages.rc
  COMMAND ${BREVONTA_WINDMC} -h ${_messages} -r ${_messages}
          ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/windows/messages.mc
  DEPENDS src/platform/windows/messages.mc
  COMMENT "Message table for the Application log" VERBATIM)
add_custom_target(brevonta_messages DEPENDS ${_messages}/messages.h ${_messages}/MSG00409.bin)

# The copyright line of LICENSE, as the version resource's LegalCopyright.
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE BREVONTA_COPYRIGHT REGEX "^Copyright " LIMIT_COUNT 1)
set(BREVONTA_MANIFEST ${CMAKE_BINARY_DIR}/brevonta.manifest)
set(BREVONTA_MESSAGE_TABLE ${_messages}/MSG00409.bin)
configure_file(src/platform/windows/brevonta.manifest ${BREVONTA_MANIFEST} @ONLY)
configure_file(src/platform/windows/resources.rc.in ${CMAKE_BINARY_DIR}/resources.rc @ONLY)

function(brevonta_windows_resources target)
  target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/resources.rc)
  set_source_files_properties(${CMAKE_BINARY_DIR}/resources.rc PROPERTIES
    OBJECT_DEPENDS "${BREVONTA_MANIFEST};${_messages}/MSG00409.bin")
  add_dependencies(${target} brevonta_messages)
endfunction()
