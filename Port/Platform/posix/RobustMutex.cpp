#include "Port/Platform/RobustMutex.h"

#include <cerrno> /* EOWNERDEAD, EINTR */

#include "Port/Platform/posix/MutexHold.h"

namespace port::platform {

namespace {

// A number for the calling thread that no other thread of the process ever gets, unlike a
// pthread_t or a kernel thread id, which are reused once their thread has ended.
std::uint64_t CurrentThreadToken() {
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t token = next.fetch_add(1, std::memory_order_relaxed);
  return token;
}

}  // namespace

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

RobustMutex::LockResult RobustMutex::Lock() {
  if (!valid_) return LockResult::kFailed;
  int rc = 0;
  do {
    rc = pthread_mutex_lock(&AsMutex(mutex_));
  } while (rc == EINTR);
  LockResult result = LockResult::kAcquired;
  if (rc == EOWNERDEAD) {
    // We hold it now. Marking it consistent keeps it usable after our Unlock; without this
    // every later Lock would fail with ENOTRECOVERABLE. The dead holder's count goes too.
    pthread_mutex_consistent(&AsMutex(mutex_));
    depth_ = 0;
    result = LockResult::kAbandoned;
  } else if (rc != 0) {
    return LockResult::kFailed;
  }
  // Relaxed is enough: a thread only ever compares the owner with its own token, and it
  // always sees its own last store.
  owner_.store(CurrentThreadToken(), std::memory_order_relaxed);
  ++depth_;
  return result;
}

bool RobustMutex::Unlock() {
  if (!valid_ || owner_.load(std::memory_order_relaxed) != CurrentThreadToken()) return false;
  if (--depth_ == 0) owner_.store(0, std::memory_order_relaxed);
  return pthread_mutex_unlock(&AsMutex(mutex_)) == 0;
}

}  // namespace port::platform
