// The system calls of the back end whose requests its tests check: the time limits of the
// waits, the options a new socket is given and the retries of a full send buffer. Under
// Wine their effect cannot be seen (its timers are exact, it has no ICMP reports and its
// send buffers do not fill that way), so a test puts recorders in place of them and reads
// what the code asked. Nothing but a test changes them, and only while no other thread of
// its process calls them.
#ifndef PORT_PLATFORM_WIN32_SYSTEMCALLS_H
#define PORT_PLATFORM_WIN32_SYSTEMCALLS_H

#include "Port/Platform/win32/Win32.h"

namespace port::platform {

struct SystemCalls {
  decltype(&CreateWaitableTimerExW) createWaitableTimerEx = &CreateWaitableTimerExW;
  decltype(&SetWaitableTimer) setWaitableTimer = &SetWaitableTimer;
  decltype(&WSAIoctl) wsaIoctl = &WSAIoctl;
  decltype(&WSAPoll) wsaPoll = &WSAPoll;
  decltype(&sendto) sendTo = &sendto;
};

SystemCalls& Calls();

}  // namespace port::platform

#endif  // PORT_PLATFORM_WIN32_SYSTEMCALLS_H
