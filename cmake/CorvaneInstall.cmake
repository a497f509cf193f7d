# Install layout: the tools, the shared library, the public headers, the
# CMake package and pkg-config file, the data files, the man page and the
# bash completion, all under the GNU directories of CMAKE_INSTALL_PREFIX.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(CORVANE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/corvane)
set(CORVANE_DATA_DIR ${CMAKE_INSTALL_DATADIR}/corvane)

# Installed programs find the installed library relative to themselves, so an
# install into any prefix (or a .deb unpacked somewhere) runs without
# LD_LIBRARY_PATH.
file(RELATIVE_PATH _corvane_bin_to_lib
     ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
if(APPLE)
  set(CORVANE_INSTALL_RPATH "@loader_path/${_corvane_bin_to_lib}")
else()
  set(CORVANE_INSTALL_RPATH "$ORIGIN/${_corvane_bin_to_lib}")
endif()

# Programs that do not exist yet are picked up once their targets land.
set(CORVANE_PROGRAM_TARGETS)
foreach(_t corvane_cli corvane_gui corvane_setup corvane_docs corvane_shortcut)
  if(TARGET ${_t})
    list(APPEND CORVANE_PROGRAM_TARGETS ${_t})
  endif()
endforeach()
set_target_properties(${CORVANE_PROGRAM_TARGETS} PROPERTIES INSTALL_RPATH "${CORVANE_INSTALL_RPATH}")

install(TARGETS ${CORVANE_PROGRAM_TARGETS}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)

install(TARGETS corvane EXPORT corvaneTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/corvane
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development
  FILES_MATCHING PATTERN "*.hpp")
install(FILES ${PROJECT_BINARY_DIR}/include/corvane/version.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/corvane COMPONENT development)

# find_package(corvane): only what the public headers need is looked up.
install(EXPORT corvaneTargets NAMESPACE corvane::
  DESTINATION ${CORVANE_CMAKE_DIR} COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/corvaneConfig.cmake.in
  ${PROJECT_BINARY_DIR}/corvaneConfig.cmake
  INSTALL_DESTINATION ${CORVANE_CMAKE_DIR})
# 0.x releases change the interface between minor versions.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/corvaneConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/corvaneConfig.cmake ${PROJECT_BINARY_DIR}/corvaneConfigVersion.cmake
  DESTINATION ${CORVANE_CMAKE_DIR} COMPONENT development)

# pkg-config: the prefix is found from the .pc file's own place, so the file
# stays right wherever the tree is unpacked.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(CORVANE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _corvane_pc_to_prefix
       ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" _corvane_pc_to_prefix "${_corvane_pc_to_prefix}")
  set(CORVANE_PC_PREFIX "\${pcfiledir}/${_corvane_pc_to_prefix}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/corvane.pc.in ${PROJECT_BINARY_DIR}/corvane.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/corvane.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# Data files the programs look up at PREFIX/share/corvane.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CORVANE_DATA_DIR} COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/data/setup_openssh_server.ps1
  DESTINATION ${CORVANE_DATA_DIR} COMPONENT runtime OPTIONAL)
foreach(_dir assets openssh)
  if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/data/${_dir})
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/data/${_dir}
      DESTINATION ${CORVANE_DATA_DIR} COMPONENT runtime)
  endif()
endforeach()

# The man page carries the project version, filled in here.
configure_file(${PROJECT_SOURCE_DIR}/docs/corvane.1 ${PROJECT_BINARY_DIR}/docs/corvane.1 @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/docs/corvane.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/scripts/completion/corvane.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME corvane COMPONENT runtime)
