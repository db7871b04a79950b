/*
 * Hands on the platform layer's processor count, asking anew each call.
 */
#include "Port/Kit/GetProcessorCount.h"

#include "Port/Platform/SystemInfo.h"

std::int32_t GetProcessorCount() { return port::platform::ProcessorCount(); }
