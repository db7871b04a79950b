#include "Port/Platform/HostRuntime.h"

namespace port::platform {

// A process has one C library, whose malloc every shared object reaches.
bool SharesHeapWith(const void* /*hostCode*/) { return true; }

}  // namespace port::platform
