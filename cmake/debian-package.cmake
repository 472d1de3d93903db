# The Debian package: the program, its man page, the licence and changelogs, and a
# systemd service with a nightly timer for each board, run as the board's user, that
# read their paths from /etc/brevonta.
# Included by CMakeLists.txt for every build but Windows.
install(TARGETS brevonta RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Debian keeps man pages and changelogs compressed, without a time stamp.
function(brevonta_gzip source name)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/${name}
    COMMAND gzip -9 -n -c ${CMAKE_CURRENT_SOURCE_DIR}/${source} > ${CMAKE_BINARY_DIR}/${name}
    DEPENDS ${source} VERBATIM)
  list(APPEND BREVONTA_GZIPPED ${CMAKE_BINARY_DIR}/${name})
  set(BREVONTA_GZIPPED ${BREVONTA_GZIPPED} PARENT_SCOPE)
endfunction()
brevonta_gzip(doc/brevonta.1 brevonta.1.gz)
brevonta_gzip(packaging/changelog changelog.Debian.gz)
brevonta_gzip(CHANGELOG changelog.gz)
add_custom_target(compressed-docs ALL DEPENDS ${BREVONTA_GZIPPED})

install(FILES ${CMAKE_BINARY_DIR}/brevonta.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES packaging/copyright ${CMAKE_BINARY_DIR}/changelog.gz
              ${CMAKE_BINARY_DIR}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# With the prefix /usr, GNUInstallDirs puts the settings in /etc; systemd's own units
# stand in /lib/systemd/system on Debian 12, and local ones under the prefix.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(BREVONTA_UNIT_DIR_DEFAULT /lib/systemd/system)
else()
  set(BREVONTA_UNIT_DIR_DEFAULT ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()
set(BREVONTA_UNIT_DIR ${BREVONTA_UNIT_DIR_DEFAULT} CACHE PATH "Where the systemd units go")
# A service and a timer per board, each run as the board's own user (the instance's
# name), with that board's settings in /etc/brevonta/USER.conf; an example is shipped.
set(BREVONTA_CONF_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/brevonta)
set(BREVONTA_EXAMPLE_CONF ${BREVONTA_CONF_DIR}/example.conf)
configure_file(packaging/brevonta@.service.in brevonta@.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/brevonta@.service packaging/brevonta@.timer
        DESTINATION ${BREVONTA_UNIT_DIR})
install(FILES packaging/example.conf DESTINATION ${BREVONTA_CONF_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brevonta)
set(CPACK_PACKAGE_VENDOR "the brevonta authors")
set(CPACK_PACKAGE_CONTACT "The brevonta authors <maintainers@brevonta.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "bulletin of a BBS's usage over the last four days")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# CPack puts the summary above this as the description's first line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "brevonta reads the log of a BBBS bulletin board once and writes a one-screen
bulletin for its callers: a grid of 24 hours by 60 minutes, drawn in code page
437 shades with ANSI colours, that shows on how many of the last four days a
caller was on line in each minute.
.
A systemd timer writes the bulletin every night as the board's own user, once
the paths of the log and the bulletin are set in /etc/brevonta/USER.conf.")
configure_file(packaging/conffiles.in conffiles @ONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/conffiles)

# CPack labels a package with the build machine's architecture; a cross build's is the
# target's, which dpkg names from the compiler's GNU type (aarch64-linux-gnu: arm64).
if(CMAKE_CROSSCOMPILING)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
                  OUTPUT_VARIABLE BREVONTA_TARGET_TYPE OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND dpkg-architecture -t ${BREVONTA_TARGET_TYPE} -q DEB_HOST_ARCH
                  OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
    message(WARNING "no Debian architecture for ${BREVONTA_TARGET_TYPE}: the package would be mislabelled")
  endif()
endif()
include(CPack)
