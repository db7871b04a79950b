# Packages made by cpack from the install rules (cmake/Install.cmake and whatever the
# platform adds): on Linux a .tar.gz of the whole tree and two Debian packages, "udp" (the
# plug-in, udpport, its manual, the licence and the user documents) and "udp-dev" (headers,
# CMake package, udp.pc, the host guide and the example), which depends on the first; for
# Windows a .zip of the install tree, named after the width it was built for.
#
#   cpack --config build/release/CPackConfig.cmake            (-G DEB, -G TGZ, -G ZIP)
set(CPACK_PACKAGE_NAME "udp")
set(CPACK_PACKAGE_VENDOR "the libUDP authors")
set(CPACK_PACKAGE_CONTACT "the libUDP authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION} (MIT licence)")
set(CPACK_PACKAGE_DESCRIPTION
  "A plug-in that a host program loads at run time and asks for UDP port objects, with the\n"
  "reference host udpport, a command-line UDP tool. Licensed under the MIT licence.")
string(CONCAT CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CHECKSUM SHA256)

if(WIN32)
  set(CPACK_GENERATOR "ZIP")
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_SYSTEM_NAME "win64")
  else()
    set(CPACK_SYSTEM_NAME "win32")
  endif()
else()
  set(CPACK_GENERATOR "DEB;TGZ")
  set(CPACK_SYSTEM_NAME "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}")
endif()
set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME}")
# An archive holds the whole tree in one top folder; the Debian packages go by component.
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "udp")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION "net")
# The C and C++ runtime the plug-in and udpport link, found by dpkg-shlibdeps.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
# A shlibs file and the ldconfig trigger for the plug-in's soname.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME "udp-dev")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION "libdevel")
# "udp (= <version>)": the headers belong to the plug-in they were released with.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENTS_ALL Runtime Development)
set(CPACK_COMPONENT_RUNTIME_DISPLAY_NAME "Plug-in and udpport")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "The plug-in, udpport and its manual page, the licence and the user documents.")
set(CPACK_COMPONENT_DEVELOPMENT_DISPLAY_NAME "Host development files")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "Headers for hosts, the CMake package, udp.pc, the host guide and the example host.")
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS Runtime)

include(CPack)
