/*
 * A recursive lock over a pthread mutex: a contended Lock first polls for a bounded number of
 * tries, then blocks.
 */
#include "Port/Platform/RecursiveMutex.h"

#include <cassert>

#include "Port/Platform/SystemInfo.h"
#include "Port/Platform/Thread.h"
#include "Port/Platform/posix/MutexHold.h"

namespace port::platform {

namespace {

unsigned long LockSpins() {
  // With one processor the holder cannot run while we spin, so the count is 0 and Lock blocks at
  // once.
  static const unsigned long spins = ProcessorCount() > 1 ? RecursiveMutex::kLockSpins : 0;
  return spins;
}

}  // namespace

RecursiveMutex::RecursiveMutex() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  [[maybe_unused]] const int rc = pthread_mutex_init(&AsMutex(mutex_), &attr);
  assert(rc == 0);
  pthread_mutexattr_destroy(&attr);
}

RecursiveMutex::~RecursiveMutex() {
  // Ignore EBUSY: destroying a held mutex is a bug of the owner, and there is nothing to undo.
  pthread_mutex_destroy(&AsMutex(mutex_));
}

void RecursiveMutex::Lock() {
  for (unsigned long spins = LockSpins(); spins > 0; --spins) {
    // Succeeds at once for a thread that already holds the mutex, adding one level.
    if (pthread_mutex_trylock(&AsMutex(mutex_)) == 0) {
      return;
    }
    Thread::SpinPause();
  }
  [[maybe_unused]] const int rc = pthread_mutex_lock(&AsMutex(mutex_));
  assert(rc == 0);
}

// The owner must call this once per successful Lock or TryLock; only the last call frees the
// mutex.
void RecursiveMutex::Unlock() {
  [[maybe_unused]] const int rc = pthread_mutex_unlock(&AsMutex(mutex_));
  assert(rc == 0);
}

bool RecursiveMutex::TryLock() { return pthread_mutex_trylock(&AsMutex(mutex_)) == 0; }

}  // namespace port::platform
