// The DLL's entry point: the loader calls it as it maps the DLL into a process and as it
// unmaps it, under its own lock, so the hooks must not load libraries or wait for threads.
#include "Port/Platform/ModuleHooks.h"
#include "Port/Platform/win32/Win32.h"

// Found by the C runtime's own entry point, which runs the static constructors first.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);

extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD reason, LPVOID /*reserved*/) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      // Thread notifications stay on: the statically linked C and C++ runtimes free their
      // per-thread records in the TLS callbacks of this DLL as a thread ends, and the loader
      // refuses DisableThreadLibraryCalls for a DLL with a TLS directory in any case.
      port::platform::OnModuleLoad();
      break;
    case DLL_PROCESS_DETACH:
      port::platform::OnModuleUnload();
      break;
    default:
      break;
  }
  return TRUE;
}
