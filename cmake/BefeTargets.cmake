# Helpers that give every library and program of the project the same
# warnings, include paths and install rules.

set(BEFE_CMAKE_DIR "${CMAKE_CURRENT_LIST_DIR}")
set(BEFE_INSTALL_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/befe")
set(BEFE_CMAKE_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/befe")
set(BEFE_PKGCONFIG_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
# The package promises compatibility within a minor version while the major
# version is 0, so a shared library's name changes with the minor version;
# from 1.0 on, within a major version.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(BEFE_SOVERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}")
  set(BEFE_COMPATIBILITY SameMinorVersion)
else()
  set(BEFE_SOVERSION "${PROJECT_VERSION_MAJOR}")
  set(BEFE_COMPATIBILITY SameMajorVersion)
endif()

# The pkg-config files name their prefix relative to where they are
# installed, so that an install moved with --prefix or DESTDIR still works.
if(IS_ABSOLUTE "${BEFE_PKGCONFIG_INSTALL_DIR}")
  set(BEFE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH BEFE_PC_PREFIX "/prefix/${BEFE_PKGCONFIG_INSTALL_DIR}" "/prefix")
  set(BEFE_PC_PREFIX "\${pcfiledir}/${BEFE_PC_PREFIX}")
endif()
# How a .pc file names an install folder: under ${prefix} when the folder is
# relative (GNUInstallDirs' default), as it stands when absolute, as
# distributions and Nix give it.
function(befe_pc_folder var path)
  if(IS_ABSOLUTE "${path}")
    set(${var} "${path}" PARENT_SCOPE)
  else()
    set(${var} "\${prefix}/${path}" PARENT_SCOPE)
  endif()
endfunction()
befe_pc_folder(BEFE_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
befe_pc_folder(BEFE_PC_INCLUDEDIR "${BEFE_INSTALL_INCLUDEDIR}")

# Warnings for the project's own code; tests and benchmarks get the same set
# except the conversion checks, which fight with the test macros.
function(befe_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(BEFE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

function(befe_set_strict_warnings target)
  befe_set_warnings(${target})
  target_compile_options(${target} PRIVATE -Wconversion -Wsign-conversion -Wshadow)
endfunction()

# The settings a module's code is compiled with, for the module library and
# for the copy of it that tests reach the insides of.
function(befe_set_module_properties target)
  cmake_parse_arguments(ARG "" "" "LINK;DEFINITIONS;PRIVATE_DEFINITIONS" ${ARGN})
  # Position-independent even when static, so that a shared library of
  # another project can take the module in. Only what the public headers
  # mark with the module's export macro is visible outside it, in the shared
  # library and in every program or library that takes in the static one:
  # the rest is no interface to keep stable, and no name to collide with.
  set_target_properties(${target} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}>
    $<BUILD_INTERFACE:${CMAKE_CURRENT_BINARY_DIR}/include>
    $<INSTALL_INTERFACE:${BEFE_INSTALL_INCLUDEDIR}>)
  target_compile_features(${target} PUBLIC cxx_std_20)
  if(ARG_LINK)
    target_link_libraries(${target} PUBLIC ${ARG_LINK})
  endif()
  if(ARG_DEFINITIONS)
    target_compile_definitions(${target} PUBLIC ${ARG_DEFINITIONS})
  endif()
  if(ARG_PRIVATE_DEFINITIONS)
    target_compile_definitions(${target} PRIVATE ${ARG_PRIVATE_DEFINITIONS})
  endif()
  # Position-independent code may otherwise not assume that the module's own
  # tables and functions are the ones it uses, which costs every call a
  # detour through the global offset table.
  target_compile_options(${target} PRIVATE
    $<$<CXX_COMPILER_ID:GNU>:-fno-semantic-interposition>)
  befe_set_strict_warnings(${target})
endfunction()

# befe_add_module(<target> EXPORT_NAME <name> SOURCES <...> HEADERS <...>
#                 [LINK <...>] [DEFINITIONS <...>] [PRIVATE_DEFINITIONS <...>]
#                 [PKG_REQUIRES <...>])
# A module library: befe::<name> inside and outside the build, its public
# headers installed under include/befe with BEFE_<name>_export.h, whose
# BEFE_<NAME>_EXPORT marks what the headers declare, its CMake package
# component and its pkg-config file befe-<name>.pc. DEFINITIONS are compile
# definitions that every user of the module must share with it (its
# records' layout depends on them); PKG_REQUIRES names the pkg-config
# packages it links.
# Tests, fuzzers and benchmarks that reach the module's insides link
# <target>_internals: the module itself where it is static, and where it is
# shared, a static copy built from the same sources, since the shared
# library shows nothing but its interface.
function(befe_add_module target)
  cmake_parse_arguments(ARG "" "EXPORT_NAME"
                        "SOURCES;HEADERS;LINK;DEFINITIONS;PRIVATE_DEFINITIONS;PKG_REQUIRES"
                        ${ARGN})
  set(export_header ${CMAKE_CURRENT_BINARY_DIR}/include/BEFE_${ARG_EXPORT_NAME}_export.h)
  set(BEFE_EXPORT_MODULE ${ARG_EXPORT_NAME})
  string(TOUPPER "BEFE_${ARG_EXPORT_NAME}_EXPORT" BEFE_EXPORT_MACRO)
  # The same mark in a static library as in a shared one (CMake's
  # GenerateExportHeader leaves it empty in a static one): a shared library
  # that takes the module in shows its interface and no more.
  configure_file(${BEFE_CMAKE_DIR}/BEFE_export.h.in ${export_header} @ONLY)
  set(properties LINK ${ARG_LINK} DEFINITIONS ${ARG_DEFINITIONS}
                 PRIVATE_DEFINITIONS ${ARG_PRIVATE_DEFINITIONS})

  add_library(${target} ${ARG_SOURCES} ${ARG_HEADERS})
  add_library(befe::${ARG_EXPORT_NAME} ALIAS ${target})
  set_target_properties(${target} PROPERTIES
    EXPORT_NAME ${ARG_EXPORT_NAME}
    PUBLIC_HEADER "${ARG_HEADERS};${export_header}"
    VERSION ${PROJECT_VERSION}
    SOVERSION ${BEFE_SOVERSION})
  befe_set_module_properties(${target} ${properties})

  if(BUILD_SHARED_LIBS)
    add_library(${target}_internals STATIC EXCLUDE_FROM_ALL ${ARG_SOURCES} ${ARG_HEADERS})
    befe_set_module_properties(${target}_internals ${properties})
  else()
    add_library(${target}_internals ALIAS ${target})
  endif()

  install(TARGETS ${target} EXPORT befe-${ARG_EXPORT_NAME}-targets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    PUBLIC_HEADER DESTINATION ${BEFE_INSTALL_INCLUDEDIR})
  install(EXPORT befe-${ARG_EXPORT_NAME}-targets
    NAMESPACE befe::
    DESTINATION ${BEFE_CMAKE_INSTALL_DIR})

  set(pc_name befe-${ARG_EXPORT_NAME})
  set(pc_library $<TARGET_FILE_BASE_NAME:${target}>)
  list(TRANSFORM ARG_DEFINITIONS PREPEND "-D" OUTPUT_VARIABLE pc_definitions)
  list(JOIN pc_definitions " " pc_definitions)
  list(JOIN ARG_PKG_REQUIRES " " pc_requires)
  configure_file(${BEFE_CMAKE_DIR}/befe.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${pc_name}.pc.in @ONLY)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${pc_name}.pc
       INPUT ${CMAKE_CURRENT_BINARY_DIR}/${pc_name}.pc.in)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${pc_name}.pc DESTINATION ${BEFE_PKGCONFIG_INSTALL_DIR})
  set_property(GLOBAL APPEND PROPERTY BEFE_MODULES ${ARG_EXPORT_NAME})
endfunction()

# befe_add_program(<name> SOURCES <...> [LINK <...>])
# A program, installed with its manual page, man/<name>.1, which it must have.
function(befe_add_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  set(page ${PROJECT_SOURCE_DIR}/man/${name}.1)
  if(NOT EXISTS ${page})
    message(FATAL_ERROR "The program ${name} has no manual page: man/${name}.1")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_LINK)
    target_link_libraries(${name} PRIVATE ${ARG_LINK})
  endif()
  befe_set_strict_warnings(${name})
  install(TARGETS ${name} EXPORT befe-programs-targets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  set_property(GLOBAL APPEND PROPERTY BEFE_PROGRAMS ${name})
endfunction()
