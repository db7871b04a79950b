#include "Port/Platform/SystemInfo.h"

#include <unistd.h> /* sysconf() */

#include <limits>

namespace port::platform {

std::int32_t ProcessorCount() {
  const long count = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf answers -1 when it cannot tell; the process runs on at least one processor.
  if (count < 1) return 1;
  if (count > std::numeric_limits<std::int32_t>::max())
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(count);
}

}  // namespace port::platform
