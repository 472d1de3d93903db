# Run by `cmake --install` (cmake/install.cmake): writes brevonta@.service for the
# prefix being installed, so that its ExecStart names the installed program and its
# EnvironmentFile the installed settings' folder, and installs it with the timer.
# CMAKE_INSTALL_PREFIX is the install's own here (`--prefix` sets it); DESTDIR, where
# set, is put before every destination by file(INSTALL) and is named by no unit.
foreach(dir BINDIR SYSCONFDIR UNIT_DIR)
  if(IS_ABSOLUTE "${BREVONTA_${dir}}")
    set(_full_${dir} "${BREVONTA_${dir}}")
  else()
    set(_full_${dir} "${CMAKE_INSTALL_PREFIX}/${BREVONTA_${dir}}")
  endif()
endforeach()
set(BREVONTA_INSTALLED_BINDIR "${_full_BINDIR}")
set(BREVONTA_CONF_DIR "${_full_SYSCONFDIR}/brevonta")
configure_file("${BREVONTA_SOURCE_DIR}/packaging/brevonta@.service.in"
               "${BREVONTA_BINARY_DIR}/units/brevonta@.service" @ONLY)
file(INSTALL DESTINATION "${_full_UNIT_DIR}" TYPE FILE
     FILES "${BREVONTA_BINARY_DIR}/units/brevonta@.service"
           "${BREVONTA_SOURCE_DIR}/packaging/brevonta@.timer")
