#include "Port/Platform/RobustMutex.h"

#include "Port/Platform/win32/Win32.h"

namespace port::platform {

namespace {

// A number for the calling thread that no other thread of the process ever gets, unlike a
// thread id, which is reused once its thread has ended.
std::uint64_t CurrentThreadToken() {
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t token = next.fetch_add(1, std::memory_order_relaxed);
  return token;
}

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

RobustMutex::LockResult RobustMutex::Lock() {
  if (!valid_) return LockResult::kFailed;
  const DWORD rc = WaitForSingleObject(AsHandle(mutex_), INFINITE);
  LockResult result = LockResult::kAcquired;
  if (rc == WAIT_ABANDONED) {
    // We hold it now, once, whatever count the dead holder had; the mutex stays usable.
    depth_ = 0;
    result = LockResult::kAbandoned;
  } else if (rc != WAIT_OBJECT_0) {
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
  return ReleaseMutex(AsHandle(mutex_)) != FALSE;
}

}  // namespace port::platform
