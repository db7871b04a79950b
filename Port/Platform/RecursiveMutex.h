// A re-entrant mutex: the thread that holds it may lock it again and must unlock it once
// per lock. Used by the port base's lock and by CLockSection.
//
// Lock and Unlock never fail in correct code; misuse (unlocking a mutex the thread does not
// hold) is caught by an assert in debug builds.
//
// A Lock that finds the mutex held spins for a while before it sleeps. The port's locks are
// held for a copy or a few stores at most, and a thread that sleeps on one is woken only
// after the holder has left, by a system call of the holder's and a wake-up of its own (tens
// to hundreds of microseconds on a virtual machine's idle processor): a receiver thread and
// a reader that met at the buffer's lock on every datagram then took turns sleeping, and ran
// at a tenth of their rate.
#ifndef PORT_PLATFORM_RECURSIVEMUTEX_H
#define PORT_PLATFORM_RECURSIVEMUTEX_H

#include "Port/Platform/NativeStorage.h"

namespace port::platform {

class RecursiveMutex {
 public:
  // How many times a Lock tries again, with a spin pause between, before it sleeps: about
  // 33 us here, longer than the longest hold (a 65000-byte copy into the buffer). None on
  // a machine with one processor, where the holder cannot run meanwhile. See
  // docs/PERFORMANCE.md, "Tuning constants".
  static constexpr unsigned long kLockSpins = 1000;

  RecursiveMutex();
  ~RecursiveMutex();
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void Lock();
  void Unlock();
  // True when the mutex was free or already held by the caller; it is then locked once more.
  bool TryLock();

 private:
  LockStorage mutex_;
};

// Holds a RecursiveMutex for one scope.
class RecursiveMutexGuard {
 public:
  [[nodiscard]] explicit RecursiveMutexGuard(RecursiveMutex& mutex) : mutex_(mutex) {
    mutex_.Lock();
  }
  ~RecursiveMutexGuard() { mutex_.Unlock(); }
  RecursiveMutexGuard(const RecursiveMutexGuard&) = delete;
  RecursiveMutexGuard& operator=(const RecursiveMutexGuard&) = delete;

 private:
  RecursiveMutex& mutex_;
};

}  // namespace port::platform

#endif  // PORT_PLATFORM_RECURSIVEMUTEX_H
