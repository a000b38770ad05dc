# Gives find_package(GTest) GoogleTest built from the sources Debian ships
# with it (/usr/src/googletest), with this build's compiler and standard
# library (it names its targets GTest::gtest and GTest::gtest_main as the
# package does): Debian's libgtest is built against libstdc++, which a build with
# libc++ can't link. Every other package is looked for as usual.
set(BEFE_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest's sources")

macro(befe_provide_gtest method package)
  if("${package}" STREQUAL "GTest")
    if(NOT TARGET GTest::gtest)
      set(BUILD_GMOCK OFF CACHE BOOL "")
      set(INSTALL_GTEST OFF CACHE BOOL "")
      add_subdirectory(${BEFE_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest
                       EXCLUDE_FROM_ALL SYSTEM)
    endif()
    set(GTest_FOUND TRUE)
  else()
    find_package(${package} ${ARGN} BYPASS_PROVIDER)
  endif()
endmacro()
cmake_language(SET_DEPENDENCY_PROVIDER befe_provide_gtest SUPPORTED_METHODS FIND_PACKAGE)
