# What the cross builds for Windows with Debian's mingw-w64 share; the file of each width
# sets CMAKE_SYSTEM_PROCESSOR, UDP_MINGW_TRIPLE and UDP_WINEARCH, then includes this one.
# The posix-thread compilers, because the C++ library's threads and mutexes need them with
# this compiler version. libgcc, libstdc++ and winpthreads are linked statically, so that
# UDP.dll and the test programs import system DLLs only (KERNEL32, WS2_32, msvcrt).
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${UDP_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${UDP_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${UDP_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${UDP_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -static makes the linker take the archive of every library that has one: the compiler's
# runtime and winpthreads. System DLLs have import libraries only, so they stay DLLs.
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-static")
endforeach()

# Test programs run under Wine, each in the prefix that the test fixture made fresh for the
# run (tests/wine/), of the width that the width's file names in UDP_WINEARCH (a 32-bit
# build runs in a 32-bit prefix, so nothing 64-bit takes part). WINEDEBUG=-all keeps Wine's
# own diagnostics out of the test output.
# A release build, which runs nothing, needs no Wine.
find_program(UDP_WINE wine)
if(UDP_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      env WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix WINEARCH=${UDP_WINEARCH} WINEDEBUG=-all
      ${UDP_WINE})
endif()
