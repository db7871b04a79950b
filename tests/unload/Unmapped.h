// Whether a DLL leaves the process within 10 s: the last of its threads unmaps it as it
// ends. For UnloadTest and its probe.
#ifndef TESTS_UNLOAD_UNMAPPED_H
#define TESTS_UNLOAD_UNMAPPED_H

#include <windows.h>

namespace unload {

inline bool UnmappedWithin10s(const char* dll) {
  for (int i = 0; i < 1000; ++i) {
    if (GetModuleHandleA(dll) == nullptr) return true;
    Sleep(10);
  }
  return false;
}

}  // namespace unload

#endif  // TESTS_UNLOAD_UNMAPPED_H
