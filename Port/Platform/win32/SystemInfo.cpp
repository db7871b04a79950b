#include "Port/Platform/SystemInfo.h"

#include <limits>

#include "Port/Platform/win32/Win32.h"

namespace port::platform {

std::int32_t ProcessorCount() {
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  // The processors of the calling process's processor group; at least the one it runs on.
  if (info.dwNumberOfProcessors < 1) return 1;
  if (info.dwNumberOfProcessors > static_cast<DWORD>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(info.dwNumberOfProcessors);
}

}  // namespace port::platform
