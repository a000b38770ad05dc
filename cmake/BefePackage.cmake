# The exported CMake package: find_package(befe CONFIG) gives befe::<module>.
include(CMakePackageConfigHelpers)

set(BEFE_CMAKE_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/befe")

install(EXPORT befeTargets
  NAMESPACE befe::
  FILE befeTargets.cmake
  DESTINATION ${BEFE_CMAKE_INSTALL_DIR})

configure_package_config_file(
  "${CMAKE_CURRENT_LIST_DIR}/befeConfig.cmake.in"
  "${CMAKE_CURRENT_BINARY_DIR}/befeConfig.cmake"
  INSTALL_DESTINATION ${BEFE_CMAKE_INSTALL_DIR})
write_basic_package_version_file(
  "${CMAKE_CURRENT_BINARY_DIR}/befeConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES
  "${CMAKE_CURRENT_BINARY_DIR}/befeConfig.cmake"
  "${CMAKE_CURRENT_BINARY_DIR}/befeConfigVersion.cmake"
  DESTINATION ${BEFE_CMAKE_INSTALL_DIR})
