# What `cmake --install` puts beside the programs, in three components:
#   server   the server, its manual page, examples, service units and the
#            environment template (the Debian package dorivane-mcp);
#   sandbox  the stand-in instance, its manual page and the cpp-httplib it
#            runs with (the Debian package dorivane-sandbox);
#   notice   the license text, for installs that are not a Debian package.
# A plain install takes all three. scripts/package.sh installs each package's
# components under /usr, and everything under /usr/local for the release
# archive, then builds the packages from those trees with the control data
# written here (packaging/debian/).
include(GNUInstallDirs)

# The HTTP mode's files: the service units, the environment template, the
# remote client example and the load-balancer example.
option(DORIVANE_HTTP_FILES "install the HTTP mode's service units and examples" ON)

set(DORIVANE_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/dorivane-mcp)
set(DORIVANE_SANDBOX_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/dorivane-sandbox)
set(DORIVANE_MAINTAINER "dorivane-mcp maintainers <maintainers@dorivane.example>")
# The license, as an SPDX identifier (the image's label, the copyright files).
set(DORIVANE_LICENSE_SPDX "Apache-2.0")
set(DORIVANE_DEB_UPSTREAM "${DORIVANE_VERSION_CORE}")
if(DORIVANE_PRERELEASE)
  # "~" sorts before the release itself in Debian's version order.
  string(APPEND DORIVANE_DEB_UPSTREAM "~${DORIVANE_PRERELEASE}")
endif()
set(DORIVANE_DEB_REVISION 1)
set(DORIVANE_DEB_VERSION "${DORIVANE_DEB_UPSTREAM}-${DORIVANE_DEB_REVISION}")

# Debian's and the kernel's names of the processor the programs are built for
# (arm64 and aarch64 for the cross build of cmake/aarch64-linux-gnu.cmake).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(DORIVANE_DEB_ARCH arm64)
  set(DORIVANE_MACHINE aarch64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(DORIVANE_DEB_ARCH amd64)
  set(DORIVANE_MACHINE x86_64)
else()
  set(DORIVANE_DEB_ARCH ${CMAKE_SYSTEM_PROCESSOR})
  set(DORIVANE_MACHINE ${CMAKE_SYSTEM_PROCESSOR})
endif()
string(TOLOWER "${CMAKE_SYSTEM_NAME}" system)
set(DORIVANE_ARCHIVE_NAME "dorivane-mcp-${DORIVANE_VERSION}-${system}-${DORIVANE_MACHINE}")

# Manual pages and the Debian changelog, compressed as Debian keeps them
# (gzip -n: no name or time stamp, so the bytes depend only on the text).
set(generated ${CMAKE_CURRENT_BINARY_DIR}/packaging)
set(compressed)
foreach(page dorivane-mcp.1 dorivane-sandbox.1)
  configure_file(man/${page} ${generated}/${page} @ONLY)
  list(APPEND compressed ${generated}/${page}.gz)
endforeach()
configure_file(packaging/debian/changelog.in ${generated}/changelog.Debian @ONLY)
list(APPEND compressed ${generated}/changelog.Debian.gz)
foreach(gz ${compressed})
  string(REGEX REPLACE "\\.gz$" "" plain ${gz})
  add_custom_command(OUTPUT ${gz} COMMAND gzip -9nkf ${plain} DEPENDS ${plain} VERBATIM)
endforeach()
add_custom_target(dorivane_docs ALL DEPENDS ${compressed})

install(FILES ${generated}/dorivane-mcp.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT server)
install(FILES README.md ${generated}/changelog.Debian.gz packaging/debian/copyright DESTINATION ${DORIVANE_DOC_DIR}
        COMPONENT server)
install(FILES LICENSE DESTINATION ${DORIVANE_DOC_DIR} COMPONENT notice)
set(examples examples/mcp-stdio.json examples/mcp-read-only.json examples/prometheus.yml examples/alerts.yml)
if(DORIVANE_HTTP_FILES)
  list(APPEND examples examples/mcp-remote.json deploy/nginx.conf)
  # The units name the program and the environment file by the prefix the
  # tree is installed under, so they are written at install time:
  # /usr/bin and /etc for the Debian package, /usr/local/bin and
  # /usr/local/etc for the archive, PREFIX/bin and PREFIX/etc otherwise.
  install(CODE "set(DORIVANE_UNIT_SOURCES \"${CMAKE_CURRENT_SOURCE_DIR}/packaging\")
set(DORIVANE_UNIT_SCRATCH \"${generated}/units\")" COMPONENT server)
  install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install_units.cmake COMPONENT server)
endif()
install(FILES ${examples} DESTINATION ${DORIVANE_DOC_DIR}/examples COMPONENT server)

install(FILES ${generated}/dorivane-sandbox.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT sandbox)
install(FILES sandbox/README.md ${generated}/changelog.Debian.gz DESTINATION ${DORIVANE_SANDBOX_DOC_DIR}
        COMPONENT sandbox)
install(FILES packaging/debian/copyright-sandbox DESTINATION ${DORIVANE_SANDBOX_DOC_DIR} RENAME copyright
        COMPONENT sandbox)

# The Debian packages' control data: the fields known here; scripts/package.sh
# adds Depends (dpkg-shlibdeps, and libcurl4 and libssl3, which the program
# opens at run time where no tool sees them) and Installed-Size.
set(DORIVANE_DEB_CONTROL ${generated}/deb)
foreach(package dorivane-mcp dorivane-sandbox)
  configure_file(packaging/debian/${package}.control.in ${DORIVANE_DEB_CONTROL}/${package}/control @ONLY)
endforeach()
# What scripts/package.sh needs to know about this build, in one file.
file(
  WRITE ${generated}/package.env
  "version=${DORIVANE_VERSION}\n"
  "deb_version=${DORIVANE_DEB_VERSION}\n"
  "deb_arch=${DORIVANE_DEB_ARCH}\n"
  "machine=${DORIVANE_MACHINE}\n"
  "archive_name=${DORIVANE_ARCHIVE_NAME}\n"
  "glibc_floor=${DORIVANE_GLIBC_FLOOR}\n"
  "license=${DORIVANE_LICENSE_SPDX}\n"
  "objdump=${CMAKE_OBJDUMP}\n"
  "http_files=${DORIVANE_HTTP_FILES}\n"
  "control_dir=${DORIVANE_DEB_CONTROL}\n")
