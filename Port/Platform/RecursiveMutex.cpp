#include "RecursiveMutex.h"

#include <cassert>

namespace port::platform {

RecursiveMutex::RecursiveMutex() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  [[maybe_unused]] const int rc = pthread_mutex_init(&mutex_, &attr);
  assert(rc == 0);
  pthread_mutexattr_destroy(&attr);
}

RecursiveMutex::~RecursiveMutex() {
  // Ignore EBUSY: destroying a held mutex is a bug of the owner, and there is nothing to undo.
  pthread_mutex_destroy(&mutex_);
}

void RecursiveMutex::Lock() {
  [[maybe_unused]] const int rc = pthread_mutex_lock(&mutex_);
  assert(rc == 0);
}

void RecursiveMutex::Unlock() {
  [[maybe_unused]] const int rc = pthread_mutex_unlock(&mutex_);
  assert(rc == 0);
}

bool RecursiveMutex::TryLock() { return pthread_mutex_trylock(&mutex_) == 0; }

}  // namespace port::platform
