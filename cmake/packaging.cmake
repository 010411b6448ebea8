# What `cmake --install` puts beside the programs, and the two packages CPack
# builds from the same tree: a Debian package and a release archive
# (scripts/package.sh builds both into dist/).
include(GNUInstallDirs)

# The HTTP mode's files: the service unit, the remote client example and the
# load-balancer example.
option(DORIVANE_HTTP_FILES "install the HTTP mode's service unit and examples" ON)

set(DORIVANE_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/dorivane-mcp)
set(DORIVANE_MAINTAINER "dorivane-mcp maintainers <maintainers@dorivane.example>")
set(DORIVANE_DEB_UPSTREAM "${DORIVANE_VERSION_CORE}")
if(DORIVANE_PRERELEASE)
  # "~" sorts before the release itself in Debian's version order.
  string(APPEND DORIVANE_DEB_UPSTREAM "~${DORIVANE_PRERELEASE}")
endif()
set(DORIVANE_DEB_REVISION 1)
set(DORIVANE_DEB_VERSION "${DORIVANE_DEB_UPSTREAM}-${DORIVANE_DEB_REVISION}")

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

install(FILES ${generated}/dorivane-mcp.1.gz ${generated}/dorivane-sandbox.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES README.md LICENSE ${generated}/changelog.Debian.gz packaging/debian/copyright
        DESTINATION ${DORIVANE_DOC_DIR})
set(examples examples/mcp-stdio.json examples/mcp-read-only.json)
if(DORIVANE_HTTP_FILES)
  list(APPEND examples examples/mcp-remote.json deploy/nginx.conf)
  install(FILES packaging/dorivane-mcp.service DESTINATION lib/systemd/system)
endif()
install(FILES ${examples} DESTINATION ${DORIVANE_DOC_DIR}/examples)

set(CPACK_PACKAGE_NAME dorivane-mcp)
set(CPACK_PACKAGE_VERSION "${DORIVANE_VERSION}")
set(CPACK_PACKAGE_CONTACT "${DORIVANE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Model Context Protocol server for a Dorivane CMS instance")
# Wrapped for 80 columns, as Debian's description field wants it.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "Offers the REST API of one Dorivane content management system instance\n"
       "to AI assistants as Model Context Protocol tools, over standard input and\n"
       "output or as a remote Streamable HTTP endpoint. Each tool call is one\n"
       "request to the instance, authenticated with an API key.\n"
       "\n"
       "Includes dorivane-sandbox, an in-memory stand-in instance for trying it.")
set(CPACK_GENERATOR "DEB;TGZ")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/dist)
# The archive: dorivane-mcp-v3.10.4-beta-linux-x86_64.tar.gz, its files under
# a folder of the same name.
string(TOLOWER "${CMAKE_SYSTEM_NAME}" system)
set(CPACK_PACKAGE_FILE_NAME "dorivane-mcp-${DORIVANE_VERSION}-${system}-${CMAKE_SYSTEM_PROCESSOR}")

execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET)
if(NOT deb_arch)
  set(deb_arch amd64)
endif()
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb_arch})
set(CPACK_DEBIAN_PACKAGE_VERSION "${DORIVANE_DEB_UPSTREAM}")
set(CPACK_DEBIAN_PACKAGE_RELEASE ${DORIVANE_DEB_REVISION})
set(CPACK_DEBIAN_FILE_NAME "dorivane-mcp_${DORIVANE_DEB_VERSION}_${deb_arch}.deb")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# libcurl is opened with dlopen on the first exchange, so no tool can find it
# among the program's linked libraries: it is declared here. The C library
# (and the sandbox's C++ runtime) come from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.88.1)")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
