// Built, never run: the back end's shared header compiled without WIN32_LEAN_AND_MEAN, where
// windows.h brings in the old winsock.h unless winsock2.h came first. A warning about the
// order is an error here (see tests/CMakeLists.txt).
#include "Port/Platform/win32/Win32.h"
