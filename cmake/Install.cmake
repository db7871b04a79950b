# Installation and packaging: the plug-in with its version and soname, the public host
# headers, udpport and its manual page, a CMake package (find_package(UDP CONFIG)) and a
# pkg-config file. The project() version is the one source of every version shown here.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(UDP_PLUGIN_SONAME "libUDP.so.${PROJECT_VERSION_MAJOR}")

# udpport finds the plug-in relative to its own folder; the build tree has the same bin/ and
# lib/ layout as the default install, so one relative path serves both.
file(RELATIVE_PATH UDP_PLUGIN_DIR_FROM_BINDIR
  "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_LIBDIR}")
if(UDP_PLUGIN_DIR_FROM_BINDIR STREQUAL "")
  set(UDP_PLUGIN_DIR_FROM_BINDIR ".")
endif()

# <UDP/Version.h> for anything that shows the version (udpport --version); link port_version.
set(UDP_GENERATED_INCLUDE_DIR "${PROJECT_BINARY_DIR}/generated")
configure_file("${CMAKE_CURRENT_LIST_DIR}/Version.h.in"
  "${UDP_GENERATED_INCLUDE_DIR}/UDP/Version.h" @ONLY)
add_library(port_version INTERFACE)
target_include_directories(port_version INTERFACE
  $<BUILD_INTERFACE:${UDP_GENERATED_INCLUDE_DIR}>)

# The licence goes with every install and package, on every system.
install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Runtime)

# Until the plug-in exists there is nothing to install.
if(NOT TARGET UDP)
  return()
endif()

# Windows: UDP.dll in bin/ (where the loader looks beside a host), the headers and the CMake
# package; no reference host (udpport is a POSIX program) and no pkg-config file. The import
# library stays out: hosts load the DLL with LoadLibrary, never link it. A release build
# strips the DLL when it links, so the build tree, the install and a package hold the same file.
if(WIN32)
  install(PROGRAMS "$<TARGET_FILE:UDP>" DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
  set(UDP_INSTALL_PLUGINDIR "${CMAKE_INSTALL_BINDIR}")
  set(UDP_PLUGIN_FILE "UDP.dll")
  set(UDP_INSTALLS_UDPPORT OFF)
elseif(TARGET udpport)
  set(UDP_INSTALL_PLUGINDIR "${CMAKE_INSTALL_LIBDIR}")
  set(UDP_PLUGIN_FILE "${UDP_PLUGIN_SONAME}")
  set(UDP_INSTALLS_UDPPORT ON)
else()
  return()
endif()

# A plug-in built as a MODULE has no soname, and hosts could not tell versions apart.
get_target_property(_udp_type UDP TYPE)
if(NOT _udp_type STREQUAL "SHARED_LIBRARY")
  message(WARNING "UDP is a ${_udp_type}; only a SHARED library gets a version and soname")
endif()
if(NOT WIN32)
  set_target_properties(UDP PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})

  # The unversioned link libUDP.so stays in the runtime set: udpport and many hosts load the
  # plug-in by that name.
  install(TARGETS UDP
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime)
  install(TARGETS udpport
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
  configure_file("${PROJECT_SOURCE_DIR}/docs/udpport.1.in"
    "${PROJECT_BINARY_DIR}/generated/udpport.1" @ONLY)
  install(FILES "${PROJECT_BINARY_DIR}/generated/udpport.1"
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Runtime)
endif()

install(DIRECTORY "${PROJECT_SOURCE_DIR}/include/UDP"
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development
  FILES_MATCHING PATTERN "*.h")
install(FILES "${UDP_GENERATED_INCLUDE_DIR}/UDP/Version.h"
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/UDP COMPONENT Development)
install(FILES "${PROJECT_SOURCE_DIR}/docs/udpport.md" "${PROJECT_SOURCE_DIR}/docs/PERFORMANCE.md"
  "${PROJECT_SOURCE_DIR}/docs/RELIABILITY.md" "${PROJECT_SOURCE_DIR}/CHANGELOG.md"
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Runtime)
install(FILES "${PROJECT_SOURCE_DIR}/docs/hosts.md" "${PROJECT_SOURCE_DIR}/docs/maintainers.md"
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Development)
install(DIRECTORY "${PROJECT_SOURCE_DIR}/examples/minimal_host"
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT Development)

# CMake package. configure_package_config_file makes every path relative to the installed
# config file, so the prefix can be moved after installation.
set(_udp_cmake_dir "${CMAKE_INSTALL_LIBDIR}/cmake/UDP")
configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/UDPConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/generated/UDPConfig.cmake"
  INSTALL_DESTINATION "${_udp_cmake_dir}"
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR UDP_INSTALL_PLUGINDIR CMAKE_INSTALL_BINDIR
    CMAKE_INSTALL_DOCDIR)
# The operation table is fixed within a major version, as the soname says. The file also
# refuses a host of the other pointer width (a 64-bit host cannot load a 32-bit UDP.dll).
write_basic_package_version_file("${PROJECT_BINARY_DIR}/generated/UDPConfigVersion.cmake"
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/generated/UDPConfig.cmake"
  "${PROJECT_BINARY_DIR}/generated/UDPConfigVersion.cmake"
  DESTINATION "${_udp_cmake_dir}" COMPONENT Development)

if(WIN32)
  return()
endif()

# pkg-config file, relocatable through ${pcfiledir} when the folders lie inside the prefix.
set(_udp_pc_dir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
# From the full folder, which also holds when the library folder is given as an absolute path.
file(RELATIVE_PATH UDP_PC_PREFIX_FROM_PCDIR
  "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/$" "" UDP_PC_PREFIX_FROM_PCDIR "${UDP_PC_PREFIX_FROM_PCDIR}")
foreach(_dir INCLUDEDIR LIBDIR BINDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_dir}}")
    set(UDP_PC_${_dir} "${CMAKE_INSTALL_${_dir}}")
  else()
    set(UDP_PC_${_dir} "\${prefix}/${CMAKE_INSTALL_${_dir}}")
  endif()
endforeach()
configure_file("${CMAKE_CURRENT_LIST_DIR}/udp.pc.in" "${PROJECT_BINARY_DIR}/generated/udp.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/generated/udp.pc"
  DESTINATION "${_udp_pc_dir}" COMPONENT Development)
