// The load and unload hooks of the plug-in. The loader runs them once each: the first when the
// library is mapped into the process, before any CreatePort, and the second when it is
// unmapped, after the host has destroyed its ports.
#include "Port/Platform/ModuleHooks.h"

namespace {

port::platform::ModuleRecord gModule;

}  // namespace

void port::platform::OnModuleLoad() { static_cast<void>(RegisterModule(gModule)); }

void port::platform::OnModuleUnload() { UnregisterModule(gModule); }
