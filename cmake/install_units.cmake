# Run by `cmake --install` (component server): writes the service units and
# the environment template for the prefix being installed. Inputs:
# DORIVANE_UNIT_SOURCES (packaging/ of the sources), DORIVANE_UNIT_SCRATCH (a
# folder of the build) and CMAKE_INSTALL_PREFIX.
string(REGEX REPLACE "/+$" "" prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "" OR prefix STREQUAL "/usr")
  # The system's own programs: configuration in /etc, as GNUInstallDirs has it.
  set(sysconfdir /etc)
else()
  set(sysconfdir "${prefix}/etc")
endif()
set(DORIVANE_BINDIR "${prefix}/bin")
set(DORIVANE_ENV_FILE "${sysconfdir}/dorivane-mcp/env")

foreach(unit dorivane-mcp.service dorivane-mcp@.service)
  configure_file(${DORIVANE_UNIT_SOURCES}/${unit}.in ${DORIVANE_UNIT_SCRATCH}/${unit} @ONLY)
endforeach()
file(INSTALL DESTINATION "${prefix}/lib/systemd/system" TYPE FILE
     FILES ${DORIVANE_UNIT_SCRATCH}/dorivane-mcp.service ${DORIVANE_UNIT_SCRATCH}/dorivane-mcp@.service)
# The key goes in here: readable by root only (systemd reads it before the
# service's own user takes over).
file(INSTALL DESTINATION "${sysconfdir}/dorivane-mcp" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE
     FILES ${DORIVANE_UNIT_SOURCES}/env)
