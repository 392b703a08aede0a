# How the project's own targets are made, so that every library and program
# gets the same versioning, language level, warnings and install rules.

# halvex_add_shared_library(target
#     OUTPUT_NAME name     file name: lib<name>.so.<major>
#     EXPORT_NAME name     the installed target is Halvex::<name>, and so is
#                          the alias inside the build
#     BUILDING_DEFINE def  defined while the library itself compiles, so that
#                          its export header marks the ABI for export
#     INCLUDE_DIR dir      its public headers (installed under include/)
#     SOURCES ...
#     LINK ...)            public dependencies
# A versioned shared library with hidden visibility: only what the export
# header marks is its ABI. The language level is public, because the headers
# rely on C++17 (inline variables); a host built for an older one would
# otherwise compile them and fail only at link time.
function(halvex_add_shared_library target)
  cmake_parse_arguments(ARG "" "OUTPUT_NAME;EXPORT_NAME;BUILDING_DEFINE;INCLUDE_DIR"
    "SOURCES;LINK" ${ARGN})
  foreach(required OUTPUT_NAME EXPORT_NAME BUILDING_DEFINE INCLUDE_DIR SOURCES)
    if(NOT ARG_${required})
      message(FATAL_ERROR "halvex_add_shared_library(${target}): ${required} is missing")
    endif()
  endforeach()
  add_library(${target} SHARED ${ARG_SOURCES})
  add_library(Halvex::${ARG_EXPORT_NAME} ALIAS ${target})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${ARG_OUTPUT_NAME}
    EXPORT_NAME ${ARG_EXPORT_NAME}
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
  target_compile_definitions(${target} PRIVATE ${ARG_BUILDING_DEFINE})
  target_compile_features(${target} PUBLIC cxx_std_17)
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${ARG_INCLUDE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  if(ARG_LINK)
    target_link_libraries(${target} PUBLIC ${ARG_LINK})
  endif()
  halvex_set_warnings(${target})
endfunction()

# halvex_install_program(target...): installs host programs to bin/ (install
# component "tools") when the project installs at all (HALVEX_INSTALL). The
# programs find the libraries through CMAKE_INSTALL_RPATH, wherever the
# prefix is moved.
function(halvex_install_program)
  if(HALVEX_INSTALL)
    install(TARGETS ${ARGV} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
      COMPONENT tools)
  endif()
endfunction()
