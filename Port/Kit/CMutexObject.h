// A process-private mutex, re-entrant for its holder, that reports a dead holder.
//
// Lock blocks without limit and answers one of the wait results below; kWaitAbandoned means
// the previous holder's thread ended without unlocking: the caller holds the mutex all the
// same, but what it guards may be half-updated. Unlock answers non-zero on success and 0
// when the calling thread does not hold the mutex.
//
// When the mutex could not be created, Lock answers kWaitFailed and Unlock 0, at once.
// Construction and destruction must not overlap other calls.
//
//   CMutexObject guard;
//   {
//     CMutexObjectGuard hold(guard);   // Lock() ... Unlock(), also when an exception leaves
//     ...
//   }
#ifndef PORT_KIT_CMUTEXOBJECT_H
#define PORT_KIT_CMUTEXOBJECT_H

#include <cstdint>

#include "Port/Platform/RobustMutex.h"

class CMutexObject {
 public:
  static constexpr std::uint32_t kWaitObject0 = 0;
  static constexpr std::uint32_t kWaitAbandoned = 0x80;
  // Only a bounded wait can time out; Lock waits without limit, so it never answers this.
  static constexpr std::uint32_t kWaitTimeout = 258;
  static constexpr std::uint32_t kWaitFailed = 0xFFFFFFFFu;

  CMutexObject();
  ~CMutexObject();
  CMutexObject(const CMutexObject&) = delete;
  CMutexObject& operator=(const CMutexObject&) = delete;

  std::uint32_t Lock();
  std::uint32_t Unlock();

 private:
  port::platform::RobustMutex mutex_;
};

// Holds a CMutexObject for one scope. The lock results are not looked at: a guarded scope
// runs whether the mutex was free, abandoned or could not be created.
class CMutexObjectGuard {
 public:
  [[nodiscard]] explicit CMutexObjectGuard(CMutexObject& mutex);
  ~CMutexObjectGuard();
  CMutexObjectGuard(const CMutexObjectGuard&) = delete;
  CMutexObjectGuard& operator=(const CMutexObjectGuard&) = delete;

 private:
  CMutexObject& mutex_;
};

#endif  // PORT_KIT_CMUTEXOBJECT_H
