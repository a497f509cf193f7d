# The build tree's package folder: the data files the launchers look up
# (README.md, assets/, setup_openssh_server.ps1, openssh/), staged in
# ${PROJECT_BINARY_DIR}/share/corvane with the layout an installation has, so
# programs run from the build tree find them. The library learns the folder
# through CORVANE_STAGED_PACKAGE_DIR. Included after the library's target exists.

set(CORVANE_STAGED_PACKAGE_DIR ${PROJECT_BINARY_DIR}/share/corvane)

# configure_file re-runs the configuration when a source file changes.
foreach(_pair
    "README.md|README.md"
    "data/setup_openssh_server.ps1|setup_openssh_server.ps1"
    "data/assets/icon.png|assets/icon.png"
    "data/assets/icon.ico|assets/icon.ico")
  string(REPLACE "|" ";" _pair "${_pair}")
  list(GET _pair 0 _from)
  list(GET _pair 1 _to)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${_from})
    configure_file(${PROJECT_SOURCE_DIR}/${_from} ${CORVANE_STAGED_PACKAGE_DIR}/${_to} COPYONLY)
  endif()
endforeach()

# The OpenSSH archives are optional and not kept in the repository.
if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/data/openssh)
  file(COPY ${PROJECT_SOURCE_DIR}/data/openssh DESTINATION ${CORVANE_STAGED_PACKAGE_DIR})
endif()

target_compile_definitions(corvane PRIVATE CORVANE_STAGED_PACKAGE_DIR="${CORVANE_STAGED_PACKAGE_DIR}")
