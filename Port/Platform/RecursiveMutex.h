// A re-entrant mutex: the thread that holds it may lock it again and must unlock it once
// per lock. Used by the port base's lock and by CLockSection.
//
// Lock and Unlock never fail in correct code; misuse (unlocking a mutex the thread does not
// hold) is caught by an assert in debug builds.
#ifndef PORT_PLATFORM_RECURSIVEMUTEX_H
#define PORT_PLATFORM_RECURSIVEMUTEX_H

#include "Port/Platform/NativeStorage.h"

namespace port::platform {

class RecursiveMutex {
 public:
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
