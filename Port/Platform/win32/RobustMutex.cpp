#include "Port/Platform/RobustMutex.h"

#include "Port/Platform/win32/Win32.h"

namespace port::platform {

namespace {

HANDLE& AsHandle(LockStorage& storage) { return NativeAs<HANDLE>(storage); }

}  // namespace

// A kernel mutex: re-entrant, and released by the system when its holder ends, which the
// next wait on it reports as abandoned.
RobustMutex::RobustMutex() : mutex_() {
  AsHandle(mutex_) = CreateMutexA(nullptr, FALSE, nullptr);
  valid_ = AsHandle(mutex_) != nullptr;
}

RobustMutex::~RobustMutex() {
  if (valid_) CloseHandle(AsHandle(mutex_));
}

RobustMutex::LockResult RobustMutex::LockSystemMutex() {
  switch (WaitForSingleObject(AsHandle(mutex_), INFINITE)) {
    case WAIT_OBJECT_0:
      return LockResult::kAcquired;
    case WAIT_ABANDONED:
      // We hold it now, once, whatever count the dead holder had; the mutex stays usable.
      return LockResult::kAbandoned;
    default:
      return LockResult::kFailed;
  }
}

bool RobustMutex::UnlockSystemMutex() { return ReleaseMutex(AsHandle(mutex_)) != FALSE; }

}  // namespace port::platform
