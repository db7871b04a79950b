// RobustMutex's record of its holder (RobustMutex.h), the same on every system; the system
// mutex itself is the back end's.
#include "Port/Platform/RobustMutex.h"

#include "Port/Platform/Thread.h"

namespace port::platform {

RobustMutex::LockResult RobustMutex::Lock() {
  if (!valid_) return LockResult::kFailed;
  const LockResult result = LockSystemMutex();
  if (result == LockResult::kFailed) return result;
  // The dead holder's count goes with it: the caller holds the mutex once now.
  if (result == LockResult::kAbandoned) depth_ = 0;
  // Relaxed is enough: a thread only ever compares the owner with its own token, and it
  // always sees its own last store.
  owner_.store(CurrentThreadToken(), std::memory_order_relaxed);
  ++depth_;
  return result;
}

bool RobustMutex::Unlock() {
  if (!valid_ || owner_.load(std::memory_order_relaxed) != CurrentThreadToken()) return false;
  if (--depth_ == 0) owner_.store(0, std::memory_order_relaxed);
  return UnlockSystemMutex();
}

}  // namespace port::platform
