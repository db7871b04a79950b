#include "Port/Platform/HostRuntime.h"

#include <malloc.h> /* _get_heap_handle() */
#include <windows.h>

#include <cstdint>
#include <cstring>

namespace port::platform {

namespace {

// The C runtimes other than msvcrt that a module may allocate through: UCRT, by its own
// name or its heap API set, and the Visual C++ runtimes (msvcr100.dll and later).
bool IsOtherCRuntime(const char* name) {
  auto startsWith = [name](const char* prefix) {
    return _strnicmp(name, prefix, std::strlen(prefix)) == 0;
  };
  if (_stricmp(name, "msvcrt.dll") == 0) return false;
  return startsWith("ucrtbase") || startsWith("api-ms-win-crt-heap-") || startsWith("msvcr");
}

// The heap that the C runtime loaded under `name` allocates on, or 0 when it is not loaded or
// does not say.
std::intptr_t HeapOfRuntime(const char* name) {
  HMODULE runtime = GetModuleHandleA(name);
  if (runtime == nullptr) return 0;
  using HeapHandleFunction = std::intptr_t(__cdecl*)();
  FARPROC found = GetProcAddress(runtime, "_get_heap_handle");
  if (found == nullptr) return 0;
  // Through the generic function pointer type, which any function pointer converts to.
  return reinterpret_cast<HeapHandleFunction>(reinterpret_cast<void (*)()>(found))();
}

}  // namespace

bool SharesHeapWith(const void* hostCode) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCWSTR>(hostCode), &module)) {
    return true;  // not in a module's image: nothing to tell by
  }
  // The module is mapped as an image, so its import directory is read in place.
  const auto* base = reinterpret_cast<const unsigned char*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& directory =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (directory.VirtualAddress == 0) return true;
  const std::intptr_t ours = _get_heap_handle();
  for (const auto* entry =
           reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
       entry->Name != 0; ++entry) {
    const char* name = reinterpret_cast<const char*>(base + entry->Name);
    if (!IsOtherCRuntime(name)) continue;
    // Two runtimes on one heap free each other's blocks without harm.
    const std::intptr_t theirs = HeapOfRuntime(name);
    if (theirs != 0 && theirs != ours) return false;
  }
  return true;
}

}  // namespace port::platform
