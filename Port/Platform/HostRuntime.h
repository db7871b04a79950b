// Whether a host's code frees and allocates on the same C runtime heap as this library.
// Blocks cross the plug-in's boundary inside std::string, allocated on one side and freed on
// the other, so both sides must reach the same heap.
#ifndef PORT_PLATFORM_HOSTRUNTIME_H
#define PORT_PLATFORM_HOSTRUNTIME_H

namespace port::platform {

// False only when the module that holds `hostCode` (an address in the host's code or
// constant data) is known to allocate on another C runtime's heap than this library does;
// true when it shares the heap or when that cannot be told.
[[nodiscard]] bool SharesHeapWith(const void* hostCode);

}  // namespace port::platform

#endif  // PORT_PLATFORM_HOSTRUNTIME_H
