// The library's registration while it is loaded into a process: what the load hook and the
// unload hook of the shared object do.
//
// The library has one ModuleRecord (a static object of the plug-in). The load hook calls
// RegisterModule and the unload hook UnregisterModule on it. Each does its work once: a
// second registration, or an unregistration of a record that is not registered, changes
// nothing. Nothing else in the library depends on the record; it exists so that the load and
// unload of the library are visible and testable.
//
// The loader runs the two hooks one at a time, so the record takes no lock.
#ifndef PORT_PLATFORM_MODULEHOOKS_H
#define PORT_PLATFORM_MODULEHOOKS_H

#include <cstdint>

namespace port::platform {

struct ModuleRecord {
  bool registered = false;
  std::int32_t registrations = 0;
  std::int32_t unregistrations = 0;
};

// Registers the library; true when it is registered afterwards. On this system nothing can
// refuse it, and the loader offers no way to fail a load from its hook anyway.
bool RegisterModule(ModuleRecord& record);
void UnregisterModule(ModuleRecord& record);

// The library's own load and unload hooks, defined by the library. The back end's module
// entry, which only the library itself links (target port_module_entry), calls them as the
// system loads the library into a process and unloads it again.
void OnModuleLoad();
void OnModuleUnload();

}  // namespace port::platform

#endif  // PORT_PLATFORM_MODULEHOOKS_H
