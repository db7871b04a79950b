#include "Port/Platform/win32/SystemCalls.h"

namespace port::platform {

namespace {

// At namespace scope, made as the program or the DLL starts: a function's own static would
// be guarded by the C++ runtime's lock on every call.
SystemCalls gCalls;

}  // namespace

SystemCalls& Calls() { return gCalls; }

}  // namespace port::platform
