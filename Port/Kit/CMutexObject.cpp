/*
 * Turns the robust mutex's results into wait codes and 1 or 0, and pairs lock with unlock in a
 * scope guard.
 */
#include "Port/Kit/CMutexObject.h"

using port::platform::RobustMutex;

CMutexObject::CMutexObject() = default;

CMutexObject::~CMutexObject() = default;

std::uint32_t CMutexObject::Lock() {
  switch (mutex_.Lock()) {
    case RobustMutex::LockResult::kAcquired:
      return kWaitObject0;
    case RobustMutex::LockResult::kAbandoned:
      // The caller holds the mutex here too, but the data it protects may be left half-changed.
      return kWaitAbandoned;
    case RobustMutex::LockResult::kFailed:
      break;
  }
  return kWaitFailed;
}

std::uint32_t CMutexObject::Unlock() { return mutex_.Unlock() ? 1u : 0u; }

CMutexObjectGuard::CMutexObjectGuard(CMutexObject& mutex) : mutex_(mutex) {
  // The result is deliberately ignored; see the class comment.
  static_cast<void>(mutex_.Lock());
}

CMutexObjectGuard::~CMutexObjectGuard() { static_cast<void>(mutex_.Unlock()); }
