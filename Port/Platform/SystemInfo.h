// Facts about the machine the process runs on.
#ifndef PORT_PLATFORM_SYSTEMINFO_H
#define PORT_PLATFORM_SYSTEMINFO_H

#include <cstdint>

namespace port::platform {

// The number of logical processors online; at least 1.
[[nodiscard]] std::int32_t ProcessorCount();

}  // namespace port::platform

#endif  // PORT_PLATFORM_SYSTEMINFO_H
