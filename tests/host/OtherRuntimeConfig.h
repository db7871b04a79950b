// The exports of the test module OtherRuntimeConfig.dll (host/OtherRuntimeConfig.cpp).
#ifndef TESTS_HOST_OTHERRUNTIMECONFIG_H
#define TESTS_HOST_OTHERRUNTIMECONFIG_H

#include <UDP/CPortConfig.h>

#include <cstdint>

#if defined(UDP_BUILDING_OTHER_RUNTIME_CONFIG)
#define UDP_OTHER_RUNTIME_API __declspec(dllexport)
#else
#define UDP_OTHER_RUNTIME_API __declspec(dllimport)
#endif

// A configuration reader whose code lies in the module; it answers every default.
extern "C" UDP_OTHER_RUNTIME_API CPortConfig* OtherRuntimeConfigReader();
// The heap that the module's C runtime allocates on.
extern "C" UDP_OTHER_RUNTIME_API std::intptr_t OtherRuntimeHeap();

#endif  // TESTS_HOST_OTHERRUNTIMECONFIG_H
