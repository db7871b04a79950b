#include "tests/ProcessFacts.h"

#include <windows.h>

namespace facts {

std::optional<int> OpenHandleCount() {
  DWORD count = 0;
  // Every process holds some handles; 0 means the system did not count (Wine).
  if (::GetProcessHandleCount(::GetCurrentProcess(), &count) == 0 || count == 0) {
    return std::nullopt;
  }
  return static_cast<int>(count);
}

long UdpDrops(std::uint16_t /*port*/) { return 0; }

long OnlineProcessors() {
  SYSTEM_INFO info{};
  ::GetSystemInfo(&info);
  return static_cast<long>(info.dwNumberOfProcessors);
}

}  // namespace facts
