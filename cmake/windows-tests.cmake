# The checks of the Windows build that run on the Linux host, beside the suite under
# wine: what the built program is made of, how it reports a failed night, and the files
# that go into the ZIP. Included by CMakeLists.txt for Windows with the tests.

# brevonta.exe is linked static: it needs no DLL beyond Windows' own.
add_test(NAME windows_imports
  COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DEXE=$<TARGET_FILE:brevonta>
          -P ${CMAKE_CURRENT_LIST_DIR}/check-imports.cmake)

# It says what it is: PE subsystem 6.2, the version resource, the manifest and its
# message table, read back from the built file.
add_test(NAME windows_resources
  COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DWINDRES=${CMAKE_RC_COMPILER}
          -DEXE=$<TARGET_FILE:brevonta> -DVERSION=${PROJECT_VERSION}
          -DLICENSE=${CMAKE_CURRENT_SOURCE_DIR}/LICENSE
          -P ${CMAKE_CURRENT_LIST_DIR}/check-resources.cmake)

# A failed night leaves its message in the Application log; a run on a console does not.
find_program(BREVONTA_SCRIPT script)
add_test(NAME windows_event_log
  COMMAND ${CMAKE_COMMAND} -DEXE=$<TARGET_FILE:brevonta> -DWINEPREFIX=${BREVONTA_WINEPREFIX}
          -DLIMITED=$<TARGET_FILE:brevonta-limited>
          -DWORK=${CMAKE_BINARY_DIR}/event-log-test -DSCRIPT=${BREVONTA_SCRIPT}
          -P ${CMAKE_CURRENT_LIST_DIR}/check-event-log.cmake)
brevonta_wine_fixture()
set_tests_properties(windows_event_log PROPERTIES FIXTURES_REQUIRED wine)

# The bulletin is renamed by the held folder's handle, through ntdll.
add_test(NAME windows_rename_by_folder
  COMMAND ${CMAKE_COMMAND} -DEXE=$<TARGET_FILE:brevonta> -DWINEPREFIX=${BREVONTA_WINEPREFIX}
          -DLIMITED=$<TARGET_FILE:brevonta-limited> -DWORK=${CMAKE_BINARY_DIR}/rename-trace-test
          -P ${CMAKE_CURRENT_LIST_DIR}/check-rename-trace.cmake)
set_tests_properties(windows_rename_by_folder PROPERTIES FIXTURES_REQUIRED wine)

# The task, the manuals and the Scoop manifest, as they go into the ZIP.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
add_test(NAME windows_package_files
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/windows/package_files_test.py
          ${BREVONTA_ZIP_TEXT} ${CMAKE_CURRENT_SOURCE_DIR}/packaging/windows/brevonta.json
          ${PROJECT_VERSION})
