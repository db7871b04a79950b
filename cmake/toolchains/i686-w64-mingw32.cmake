# Cross build for 32-bit Windows with Debian's mingw-w64 (g++-mingw-w64-i686-posix):
#   cmake --preset windows-x86
# Its programs run under 32-bit Wine (wine32, of the i386 architecture).
set(CMAKE_SYSTEM_PROCESSOR x86)
set(UDP_MINGW_TRIPLE i686-w64-mingw32)
set(UDP_WINEARCH win32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
