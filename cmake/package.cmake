# Installation and the Debian package.
#
#   cmake --install build --prefix /usr/local --strip    the program, unit, example and README;
#                                                        DESTDIR=... stages them elsewhere
#   cpack --config build/CPackConfig.cmake -B DIR        DIR/korvane_VERSION_ARCH.deb (prefix
#                                                        /usr, program stripped)
#
# The build's own program keeps its debug information; only what is installed is stripped. The
# package creates the `zeb` user and /var/lib/korvane on install (packaging/debian/postinst) and
# leaves the service unit disabled.
include(GNUInstallDirs)

set(KORVANE_PACKAGE_MAINTAINER "korvane maintainers <maintainers@korvane.invalid>"
    CACHE STRING "the Maintainer field of the Debian package")

# One version for program and package: the program's own, as its --version prints it.
set(version_source ${PROJECT_SOURCE_DIR}/korvane/cli.hpp)
file(STRINGS ${version_source} version_line REGEX "kVersion = \"[^\"]+\"")
if(NOT version_line MATCHES "kVersion = \"([^\"]+)\"")
  message(FATAL_ERROR "no kVersion in ${version_source}")
endif()
set(KORVANE_VERSION ${CMAKE_MATCH_1})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${version_source})

install(TARGETS korvane_program RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES packaging/config.yaml DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# The unit names the program and the example by their installed paths, which depend on the
# prefix of the install itself (--prefix, or /usr in the package), so it is written then.
install(CODE "
  set(korvane_unit_template [[${PROJECT_SOURCE_DIR}/packaging/korvane.service.in]])
  set(korvane_unit [[${PROJECT_BINARY_DIR}/packaging/korvane.service]])
  set(korvane_bindir [[${CMAKE_INSTALL_BINDIR}]])
  set(korvane_docdir [[${CMAKE_INSTALL_DOCDIR}]])")
install(CODE [[
  cmake_path(ABSOLUTE_PATH korvane_bindir BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}"
             OUTPUT_VARIABLE bindir)
  cmake_path(ABSOLUTE_PATH korvane_docdir BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}"
             OUTPUT_VARIABLE docdir)
  configure_file("${korvane_unit_template}" "${korvane_unit}" @ONLY)
  file(INSTALL "${korvane_unit}" DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
]])

# The example's test reads it from the tree.
if(TARGET korvane_tests)
  set_source_files_properties(korvane/config_example_test.cpp TARGET_DIRECTORY korvane_tests
    PROPERTIES COMPILE_DEFINITIONS KORVANE_EXAMPLE_CONFIG="${PROJECT_SOURCE_DIR}/packaging/config.yaml")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvane)
set(CPACK_PACKAGE_VERSION ${KORVANE_VERSION})
set(CPACK_PACKAGE_CONTACT ${KORVANE_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "cluster manager for the ZEB database server")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "One korvane daemon runs beside each ZEB server of a cluster. The daemons agree over UDP\n"
    "multicast, elect a leader among the ready database nodes, make the leader's server the\n"
    "primary and every other server its streaming replica, and serve an HTTP API.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Beside what the shared libraries need: adduser for the maintainer script.
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
