# The exported CMake package: find_package(befe CONFIG [COMPONENTS ...]) gives
# befe::<module> for each module asked for, or every module by default, and
# befe::<program> for the programs where they are installed.
include(CMakePackageConfigHelpers)

get_property(BEFE_MODULES GLOBAL PROPERTY BEFE_MODULES)
get_property(BEFE_PROGRAMS GLOBAL PROPERTY BEFE_PROGRAMS)
install(EXPORT befe-programs-targets
  NAMESPACE befe::
  DESTINATION ${BEFE_CMAKE_INSTALL_DIR})

# The programs' folder as the package finds it: from its own place when the
# folder is relative, as it stands when absolute.
set(BEFE_PROGRAMS_DIR "${CMAKE_INSTALL_BINDIR}")
configure_package_config_file(
  "${CMAKE_CURRENT_LIST_DIR}/befeConfig.cmake.in"
  "${CMAKE_CURRENT_BINARY_DIR}/befeConfig.cmake"
  INSTALL_DESTINATION ${BEFE_CMAKE_INSTALL_DIR}
  PATH_VARS BEFE_PROGRAMS_DIR)
write_basic_package_version_file(
  "${CMAKE_CURRENT_BINARY_DIR}/befeConfigVersion.cmake"
  COMPATIBILITY ${BEFE_COMPATIBILITY})
install(FILES
  "${CMAKE_CURRENT_BINARY_DIR}/befeConfig.cmake"
  "${CMAKE_CURRENT_BINARY_DIR}/befeConfigVersion.cmake"
  DESTINATION ${BEFE_CMAKE_INSTALL_DIR})
