// The number of logical processors of this machine that are online.
#ifndef PORT_KIT_GETPROCESSORCOUNT_H
#define PORT_KIT_GETPROCESSORCOUNT_H

#include <cstdint>

[[nodiscard]] std::int32_t GetProcessorCount();

#endif  // PORT_KIT_GETPROCESSORCOUNT_H
