// A re-entrant mutex that survives the death of its holder.
//
// When the thread that holds it ends without unlocking, the next Lock still acquires it and
// says so with kAbandoned: the data it guards may be half-updated, and only the caller can
// tell. The mutex itself is usable again after that (it is made consistent on the spot).
//
// Contract:
// - Lock blocks without limit; the holder may lock again and must unlock once per lock.
// - Unlock answers false when the calling thread does not hold the mutex, or when the mutex
//   could not be created.
// - When creation failed (IsValid() false) every Lock answers kFailed at once.
// - Construction and destruction must not overlap any other call.
#ifndef PORT_PLATFORM_ROBUSTMUTEX_H
#define PORT_PLATFORM_ROBUSTMUTEX_H

#include <atomic>
#include <cstdint>

#include "Port/Platform/NativeStorage.h"

namespace port::platform {

class RobustMutex {
 public:
  enum class LockResult { kAcquired, kAbandoned, kFailed };

  RobustMutex();
  ~RobustMutex();
  RobustMutex(const RobustMutex&) = delete;
  RobustMutex& operator=(const RobustMutex&) = delete;

  [[nodiscard]] bool IsValid() const { return valid_; }
  [[nodiscard]] LockResult Lock();
  bool Unlock();

 private:
  // The back end's half of Lock and Unlock: the system mutex alone, without the owner's
  // bookkeeping. Requires: IsValid().
  LockResult LockSystemMutex();
  bool UnlockSystemMutex();

  LockStorage mutex_;
  bool valid_ = false;
  // Who holds the mutex and how often, so that Unlock can refuse a thread that does not
  // hold it without asking the mutex (the thread sanitizer reports any such attempt).
  // Written only by the holder; depth_ is guarded by mutex_.
  std::atomic<std::uint64_t> owner_{0};
  int depth_ = 0;
};

}  // namespace port::platform

#endif  // PORT_PLATFORM_ROBUSTMUTEX_H
