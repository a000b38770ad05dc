# Helpers that give every library and program of the project the same
# warnings, include paths and install rules.

set(BEFE_INSTALL_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/befe")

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

# befe_add_module(<target> EXPORT_NAME <name> SOURCES <...> HEADERS <...>
#                 [LINK <...>])
# A module library: befe::<name> inside and outside the build, its public
# headers installed under include/befe.
function(befe_add_module target)
  cmake_parse_arguments(ARG "" "EXPORT_NAME" "SOURCES;HEADERS;LINK" ${ARGN})
  add_library(${target} ${ARG_SOURCES} ${ARG_HEADERS})
  add_library(befe::${ARG_EXPORT_NAME} ALIAS ${target})
  set_target_properties(${target} PROPERTIES
    EXPORT_NAME ${ARG_EXPORT_NAME}
    PUBLIC_HEADER "${ARG_HEADERS}")
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:${BEFE_INSTALL_INCLUDEDIR}>)
  target_compile_features(${target} PUBLIC cxx_std_20)
  if(ARG_LINK)
    target_link_libraries(${target} PUBLIC ${ARG_LINK})
  endif()
  befe_set_strict_warnings(${target})
  install(TARGETS ${target} EXPORT befeTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    PUBLIC_HEADER DESTINATION ${BEFE_INSTALL_INCLUDEDIR})
endfunction()

# befe_add_program(<name> SOURCES <...> [LINK <...>])
function(befe_add_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_LINK)
    target_link_libraries(${name} PRIVATE ${ARG_LINK})
  endif()
  befe_set_strict_warnings(${name})
  install(TARGETS ${name} EXPORT befeTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()
