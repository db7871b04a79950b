// The shared object's load and unload hooks: the dynamic loader runs the constructor when it
// maps the object and the destructor when it unmaps it.
#include "Port/Platform/ModuleHooks.h"

namespace {

__attribute__((constructor)) void LoadHook() { port::platform::OnModuleLoad(); }

__attribute__((destructor)) void UnloadHook() { port::platform::OnModuleUnload(); }

}  // namespace
