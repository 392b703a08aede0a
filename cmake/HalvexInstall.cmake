# Installs the three shared libraries and HostKit, their headers, a CMake
# package config and a pkg-config file:
#
#   find_package(HalvexLiveMediaService CONFIG REQUIRED)  -> Halvex::LiveMediaService
#   ... COMPONENTS HostKit                                 -> Halvex::HostKit too
#   pkg-config halvex-live-media-service
#
# Everything installed is relocatable: the package config and the pkg-config
# file find the prefix from where they lie, and the libraries and programs
# find each other through $ORIGIN, so an installed tree may be moved.
include(CMakePackageConfigHelpers)

set(HALVEX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/HalvexLiveMediaService)

install(TARGETS Halvex_Bases Halvex_PlatformCommon Halvex_LiveMediaService
  EXPORT HalvexLiveMediaServiceTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
    NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)

install(DIRECTORY
    ${PROJECT_SOURCE_DIR}/include/Halvex
    ${PROJECT_SOURCE_DIR}/platform/bases/include/Halvex
    ${PROJECT_SOURCE_DIR}/platform/common/include/Halvex
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT development
  FILES_MATCHING PATTERN "*.h")

install(EXPORT HalvexLiveMediaServiceTargets
  NAMESPACE Halvex::
  DESTINATION ${HALVEX_CMAKE_DIR}
  COMPONENT development)

# HostKit has an export set of its own, which the package config loads only
# when the HostKit component is asked for.
install(TARGETS Halvex_HostKit
  EXPORT HalvexHostKitTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/tools/hostkit/include/Halvex
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT development
  FILES_MATCHING PATTERN "*.h")
install(EXPORT HalvexHostKitTargets
  NAMESPACE Halvex::
  DESTINATION ${HALVEX_CMAKE_DIR}
  COMPONENT development)

configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/HalvexLiveMediaServiceConfig.cmake.in
  ${PROJECT_BINARY_DIR}/HalvexLiveMediaServiceConfig.cmake
  INSTALL_DESTINATION ${HALVEX_CMAKE_DIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/HalvexLiveMediaServiceConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/HalvexLiveMediaServiceConfig.cmake
    ${PROJECT_BINARY_DIR}/HalvexLiveMediaServiceConfigVersion.cmake
  DESTINATION ${HALVEX_CMAKE_DIR}
  COMPONENT development)

# The pkg-config file names its prefix relative to its own folder, so that
# `cmake --install --prefix` anywhere, or moving the tree, keeps it true.
# Usually that is ../.. (lib/pkgconfig); a multiarch libdir is one deeper.
set(HALVEX_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  message(FATAL_ERROR "CMAKE_INSTALL_LIBDIR must be relative to the prefix "
    "for a relocatable install (it is ${CMAKE_INSTALL_LIBDIR})")
endif()
file(RELATIVE_PATH HALVEX_PC_TO_PREFIX /prefix/${HALVEX_PC_DIR} /prefix)
string(REGEX REPLACE "/$" "" HALVEX_PC_TO_PREFIX "${HALVEX_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/halvex-live-media-service.pc.in
  ${PROJECT_BINARY_DIR}/halvex-live-media-service.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/halvex-live-media-service.pc
  DESTINATION ${HALVEX_PC_DIR}
  COMPONENT development)
