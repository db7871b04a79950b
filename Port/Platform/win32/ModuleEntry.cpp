// The DLL's entry point: the loader calls it as it maps the DLL into a process and as it
// unmaps it, under its own lock, so the hooks must not load libraries or wait for threads.
#include "Port/Platform/ModuleHooks.h"
#include "Port/Platform/win32/Win32.h"

// Found by the C runtime's own entry point, which runs the static constructors first.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);

// The thread-end callback of the threading runtime linked into this DLL: the entry that the
// loader calls from the DLL's TLS directory as a thread ends, which frees that thread's record.
extern "C" const PIMAGE_TLS_CALLBACK __xl_f;

namespace {

// A 32-bit DLL registers its unwind tables in a static constructor, under a once-flag of the
// threading runtime, and the runtime's once keeps a record of the calling thread (an event and
// a duplicate of the thread's handle). That is the host's loading thread, which outlives the
// DLL and whose end this copy of the runtime never sees, so each load left two handles behind.
// The constructors are done when DllMain runs, and nothing holds the record, so the loading
// thread's is released here as at its end; a later use of the runtime on it makes a new one.
// No public call of the runtime closes both handles of a thread that goes on running.
void ReleaseLoadingThreadRecord(HINSTANCE instance) {
  if (__xl_f != nullptr) __xl_f(instance, DLL_THREAD_DETACH, nullptr);
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      ReleaseLoadingThreadRecord(instance);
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
