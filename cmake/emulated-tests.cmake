# Registers a GoogleTest program's tests with CTest, natively and in a cross build.
#
# A cross build runs each test through CMAKE_CROSSCOMPILING_EMULATOR (qemu-aarch64 or
# wine), and so does the discovery of the tests. The tests find the emulator's name in
# BREVONTA_EMULATOR: the few whose check cannot hold under it skip there, and only there.
#
# Under wine a program takes seconds to start unless the prefix's wineserver and its
# services are already up; the fixture "wine" starts a persistent wineserver before the
# tests and stops it after them, so that each test starts in a fraction of a second.
include(GoogleTest)

function(brevonta_discover_tests target)
  set(properties)
  if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
    # The emulator comes last on its command line ("env NAME=value ... wine").
    list(GET CMAKE_CROSSCOMPILING_EMULATOR -1 emulator)
    get_filename_component(emulator "${emulator}" NAME)
    list(APPEND properties ENVIRONMENT "BREVONTA_EMULATOR=${emulator}")
    if(emulator STREQUAL "wine")
      brevonta_wine_fixture()
      list(APPEND properties FIXTURES_REQUIRED wine)
    endif()
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()

function(brevonta_wine_fixture)
  if(TEST wine_start)
    return()
  endif()
  if(NOT BREVONTA_WINEPREFIX)
    message(FATAL_ERROR "BREVONTA_WINEPREFIX names no wine prefix: use cmake/x86_64-w64-mingw32.cmake")
  endif()
  set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/wine-fixture.cmake)
  add_test(NAME wine_start
           COMMAND ${CMAKE_COMMAND} -DWINEPREFIX=${BREVONTA_WINEPREFIX} -DACTION=start -P ${script})
  add_test(NAME wine_stop
           COMMAND ${CMAKE_COMMAND} -DWINEPREFIX=${BREVONTA_WINEPREFIX} -DACTION=stop -P ${script})
  set_tests_properties(wine_start PROPERTIES FIXTURES_SETUP wine)
  set_tests_properties(wine_stop PROPERTIES FIXTURES_CLEANUP wine)
endfunction()
