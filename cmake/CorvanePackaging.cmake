# Binary packages with CPack: a Debian package "corvane" holding the tools,
# the shared library, the headers and the CMake/pkg-config files. Its
# dependencies are the Debian runtime libraries that dpkg-shlibdeps finds in
# the binaries it carries.
#   cpack --config build/CPackConfig.cmake -G DEB
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VENDOR "Corvane developers")
# Releases set the real maintainer: -DCORVANE_PACKAGE_MAINTAINER="Name <mail>".
set(CORVANE_PACKAGE_MAINTAINER "Corvane developers <corvane@localhost>"
    CACHE STRING "Maintainer field of the binary packages")
set(CPACK_PACKAGE_CONTACT "${CORVANE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Remote-access and automation toolkit: SSH, SFTP, FTP, serial consoles and WinRM")
set(CPACK_PACKAGE_DESCRIPTION
    "Corvane drives SSH connections for engineers who work with embedded and\
 automotive targets, lab machines and Windows hosts: remote commands, sudo,\
 live output streams with pattern matching, interactive shells, SFTP and SCP\
 transfers, jump hosts, legacy algorithms, port forwards and key management,\
 plus FTP/FTPS, serial consoles and the WinRM bootstrap of an SSH server.\
 This package holds the corvane command-line tool, the libcorvane shared\
 library with its C++ headers, and the CMake and pkg-config files to build\
 programs against it.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_INSTALL_DIRECTORY corvane)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
# Packages ship stripped binaries; the build tree keeps the debug information.
set(CPACK_STRIP_FILES ON)
if(NOT CPACK_GENERATOR)
  set(CPACK_GENERATOR DEB)
endif()

# Debian: installed under /usr whatever prefix the build tree was set up with.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_NAME corvane)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# Building against the headers needs nlohmann/json; running needs nothing more.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nlohmann-json3-dev, pkg-config, cmake")

include(CPack)
