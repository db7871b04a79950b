// What the Win32 back end's sources share: the system headers in the order Winsock needs,
// a scoped hold of a slim reader/writer lock, and the waits at which a stop request
// (Thread::RequestCancel) ends the calling thread.
//
// Win32 cannot unwind another thread. A stop request therefore signals the thread's stop
// event, and the thread ends itself at the next wait of this layer that it makes: the wait
// throws ThreadStop, which unwinds the thread's stack to Thread's own entry, running every
// destructor on the way. No catch of this library lets it pass unnoticed
// (IsCancellationUnwinding), and code outside such waits is never interrupted.
#ifndef PORT_PLATFORM_WIN32_WIN32_H
#define PORT_PLATFORM_WIN32_WIN32_H

// winsock2.h before windows.h, which would otherwise bring in the old winsock.h.
#include <winsock2.h>
// After winsock2.h.
#include <windows.h>

#include "Port/Platform/NativeStorage.h"

namespace port::platform {

// What a stop unwinds the thread with. It derives from nothing, so that no handler for a
// standard exception catches it.
struct ThreadStop {};

inline SRWLOCK& AsSrwLock(LockStorage& storage) { return NativeAs<SRWLOCK>(storage); }

class SrwHold {
 public:
  explicit SrwHold(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockExclusive(&lock_); }
  ~SrwHold() { ReleaseSRWLockExclusive(&lock_); }
  SrwHold(const SrwHold&) = delete;
  SrwHold& operator=(const SrwHold&) = delete;

 private:
  SRWLOCK& lock_;
};

enum class WaitResult { kSignalled, kTimedOut, kStopRequested, kFailed };

// CreateWaitableTimerExW's flag for a timer that keeps its time to well under a
// millisecond, where other time limits last whole timer ticks (15.6 ms unless a program of
// the machine asked for finer ones). Windows 10 version 1803 on; not in every SDK's headers.
inline constexpr DWORD kCreateWaitableTimerHighResolution = 0x00000002;

// Waits up to `milliseconds` (INFINITE: no limit) for `object` or for `stop` (either may
// be null; both null: a sleep). A limit is kept by a high-resolution timer where the system
// makes one, so that a short wait lasts what it asks and not a tick; elsewhere by the wait's
// own time-out.
WaitResult PreciseWait(HANDLE object, HANDLE stop, DWORD milliseconds);

// Waits up to `milliseconds` (INFINITE: no limit) for `object` to be signalled; a null
// object only sleeps. On a thread started by Thread that may be stopped here (no
// CancellationOff scope, not already unwinding), a stop request ends the wait with
// kStopRequested, also one that came before the call. The caller then puts its own state
// in order and calls ThrowStop. The limit is kept as PreciseWait keeps it.
WaitResult WaitStoppable(HANDLE object, DWORD milliseconds);

[[noreturn]] void ThrowStop();

}  // namespace port::platform

#endif  // PORT_PLATFORM_WIN32_WIN32_H
