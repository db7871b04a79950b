#include "tests/ProcessFacts.h"

#include <windows.h>

#include <cstdint>

namespace facts {

std::optional<int> OpenHandleCount() {
  DWORD count = 0;
  // Every process holds some handles; 0 means the system did not count (Wine).
  if (::GetProcessHandleCount(::GetCurrentProcess(), &count) == 0 || count == 0) {
    return std::nullopt;
  }
  return static_cast<int>(count);
}

int LiveHandleCount() {
  // Handles are multiples of 4, and both Windows and Wine hand out the lowest free one.
  int count = 0;
  for (std::uintptr_t value = 4; value < 4 * 16384; value += 4) {
    DWORD flags = 0;
    if (::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) != FALSE) ++count;
  }
  return count;
}

long UdpDrops(std::uint16_t /*port*/) { return 0; }

long OnlineProcessors() {
  SYSTEM_INFO info{};
  ::GetSystemInfo(&info);
  return static_cast<long>(info.dwNumberOfProcessors);
}

}  // namespace facts
