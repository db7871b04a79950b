// The load and unload hooks of libUDP.so. The loader runs them once each: the first when the
// library is mapped into the process, before any CreatePort, and the second when it is
// unmapped, after the host has destroyed its ports.
#include "Port/Platform/ModuleHooks.h"

namespace {

port::platform::ModuleRecord gModule;

__attribute__((constructor)) void LoadHook() {
  static_cast<void>(port::platform::RegisterModule(gModule));
}

__attribute__((destructor)) void UnloadHook() { port::platform::UnregisterModule(gModule); }

}  // namespace
