# The ZIP for Windows: brevonta.exe with the README, the licence and the manual as plain
# text, in a folder brevonta-<version>-win64. Included by CMakeLists.txt for Windows.
install(TARGETS brevonta RUNTIME DESTINATION .)

# The manual rendered as it reads on a terminal, without the overstrikes that give bold
# and underline there.
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/brevonta.txt
  COMMAND groff -man -Tascii -P-c -P-b -P-o -P-u ${CMAKE_CURRENT_SOURCE_DIR}/doc/brevonta.1
          > ${CMAKE_BINARY_DIR}/brevonta.txt
  DEPENDS doc/brevonta.1 VERBATIM)
add_custom_target(manual-text ALL DEPENDS ${CMAKE_BINARY_DIR}/brevonta.txt)

install(FILES README.md ${CMAKE_BINARY_DIR}/brevonta.txt DESTINATION .)
install(FILES LICENSE DESTINATION . RENAME LICENSE.txt)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME brevonta)
set(CPACK_PACKAGE_VENDOR "the brevonta authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "bulletin of a BBS's usage over the last four days")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
include(CPack)

# brevonta.exe is linked static: it needs no DLL beyond Windows' own.
add_test(NAME windows_imports
  COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DEXE=$<TARGET_FILE:brevonta>
          -P ${CMAKE_CURRENT_LIST_DIR}/check-imports.cmake)
