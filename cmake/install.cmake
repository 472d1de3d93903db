# What `cmake --install` puts under the prefix on Linux: the program, its man page, a
# systemd service with a nightly timer for each board, run as the board's user, and the
# example settings they read. Included by CMakeLists.txt for every build but Windows.
#
# Every destination is relative to the prefix (GNUInstallDirs), unless the one who
# configures makes it absolute, as Debian's build does for /etc and the unit folder: so
# `cmake --install build --prefix DIR` puts all of it under DIR. The units are written
# at install time, so that they name the program and the settings where these went.
# The Debian package is made from this by debian/rules; man page and changelogs are
# compressed there, as Debian compresses them.
install(TARGETS brevonta RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES doc/brevonta.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES packaging/example.conf DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/brevonta)

# Where a package's units go, as systemd.pc says, taken relative to the prefix that
# systemd.pc is asked about; lib/systemd/system where there is no systemd.pc.
set(_unit_dir lib/systemd/system)
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  execute_process(
    COMMAND ${PKG_CONFIG_EXECUTABLE} --define-variable=prefix=/PREFIX
            --define-variable=root_prefix=/PREFIX --define-variable=rootprefix=/PREFIX
            --variable=systemdsystemunitdir systemd
    OUTPUT_VARIABLE _pc_unit_dir OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _pc_result ERROR_QUIET)
  if(_pc_result EQUAL 0 AND _pc_unit_dir MATCHES "^/PREFIX/(.+)$")
    set(_unit_dir ${CMAKE_MATCH_1})
  endif()
endif()
set(BREVONTA_UNIT_DIR ${_unit_dir} CACHE PATH
    "Where the systemd units go: relative to the prefix, or absolute")

# The units name the installed program and settings, which only the install knows.
install(CODE "
  set(BREVONTA_SOURCE_DIR [[${CMAKE_CURRENT_SOURCE_DIR}]])
  set(BREVONTA_BINARY_DIR [[${CMAKE_CURRENT_BINARY_DIR}]])
  set(BREVONTA_BINDIR [[${CMAKE_INSTALL_BINDIR}]])
  set(BREVONTA_SYSCONFDIR [[${CMAKE_INSTALL_SYSCONFDIR}]])
  set(BREVONTA_UNIT_DIR [[${BREVONTA_UNIT_DIR}]])
  include([[${CMAKE_CURRENT_LIST_DIR}/install-units.cmake]])")
