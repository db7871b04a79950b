#include "Port/Platform/RobustMutex.h"

#include <cerrno> /* EOWNERDEAD, EINTR */

#include "Port/Platform/posix/MutexHold.h"

namespace port::platform {

RobustMutex::RobustMutex() : mutex_() {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return;
  const bool configured = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
                          pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0;
  valid_ = configured && pthread_mutex_init(&AsMutex(mutex_), &attr) == 0;
  pthread_mutexattr_destroy(&attr);
}

RobustMutex::~RobustMutex() {
  // Ignore EBUSY: destroying a held mutex is the owner's bug, and there is nothing to undo.
  if (valid_) pthread_mutex_destroy(&AsMutex(mutex_));
}

RobustMutex::LockResult RobustMutex::LockSystemMutex() {
  int rc = 0;
  do {
    rc = pthread_mutex_lock(&AsMutex(mutex_));
  } while (rc == EINTR);
  if (rc == EOWNERDEAD) {
    // We hold it now. Marking it consistent keeps it usable after our Unlock; without this
    // every later Lock would fail with ENOTRECOVERABLE.
    pthread_mutex_consistent(&AsMutex(mutex_));
    return LockResult::kAbandoned;
  }
  return rc == 0 ? LockResult::kAcquired : LockResult::kFailed;
}

bool RobustMutex::UnlockSystemMutex() { return pthread_mutex_unlock(&AsMutex(mutex_)) == 0; }

}  // namespace port::platform
