#include "Port/Platform/PulsedEvent.h"

#include <cassert>

#include "Port/Platform/win32/Win32.h"

// The queue of Waiters is the same as on any system; what differs is how a blocked Waiter
// sleeps. Each blocked Waiter waits on an event of its own, which the pulse that picks it
// sets, so that the wait can also watch the thread's stop request (a condition variable
// cannot). The event is made only when the Waiter is about to block: a Read that finds
// data makes none.

namespace port::platform {

PulsedEvent::PulsedEvent() { InitializeSRWLock(&AsSrwLock(mutex_)); }

PulsedEvent::~PulsedEvent() {
  assert(head_ == nullptr && "PulsedEvent destroyed while a thread waits on it");
}

void PulsedEvent::Pulse() {
  // A Waiter is counted under mutex_ before its thread looks at its condition. When that
  // look and the change behind this pulse are ordered by the caller's lock, a look that came
  // first is seen here; a Waiter counted later looks after the change and needs no pulse.
  if (linked_.load(std::memory_order_acquire) == 0) {
    return;
  }
  const SrwHold hold(AsSrwLock(mutex_));
  Waiter* const picked = head_;
  if (picked != nullptr) {
    Unlink(*picked);
    picked->picked_ = true;
    // Under the lock: the Waiter's thread closes its event only under it, once it is awake.
    if (picked->wake_ != nullptr) SetEvent(static_cast<HANDLE>(picked->wake_));
  }
}

std::int32_t PulsedEvent::BlockedWaiters() {
  const SrwHold hold(AsSrwLock(mutex_));
  return blocked_;
}

std::int32_t PulsedEvent::QueuedWaiters() {
  const SrwHold hold(AsSrwLock(mutex_));
  std::int32_t queued = 0;
  for (const Waiter* waiter = head_; waiter != nullptr; waiter = waiter->next_) {
    ++queued;
  }
  return queued;
}

void PulsedEvent::Unlink(Waiter& waiter) {
  if (waiter.prev_ != nullptr) {
    waiter.prev_->next_ = waiter.next_;
  } else {
    head_ = waiter.next_;
  }
  if (waiter.next_ != nullptr) {
    waiter.next_->prev_ = waiter.prev_;
  } else {
    tail_ = waiter.prev_;
  }
  waiter.prev_ = nullptr;
  waiter.next_ = nullptr;
  linked_.fetch_sub(1, std::memory_order_relaxed);
}

PulsedEvent::Waiter::Waiter(PulsedEvent& event) : event_(event) {
  const SrwHold hold(AsSrwLock(event_.mutex_));
  prev_ = event_.tail_;
  if (event_.tail_ != nullptr) {
    event_.tail_->next_ = this;
  } else {
    event_.head_ = this;
  }
  event_.tail_ = this;
  event_.linked_.fetch_add(1, std::memory_order_relaxed);
}

PulsedEvent::Waiter::~Waiter() {
  // left_ is written by this thread only, so it is read here without the lock: a Waiter
  // that has left already costs no second lock.
  if (!left_) {
    static_cast<void>(Leave());
  }
}

bool PulsedEvent::Waiter::WaitFor(std::int32_t timeoutMs) {
  SRWLOCK& lock = AsSrwLock(event_.mutex_);
  {
    const SrwHold hold(lock);
    if (picked_ || left_ || timeoutMs <= 0) {
      return picked_;
    }
  }
  // Auto-reset. Without one (no resources) the wait polls in short sleeps instead.
  HANDLE const wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
  bool stopped = false;
  AcquireSRWLockExclusive(&lock);
  wake_ = wake;
  ++event_.blocked_;
  // Loop on the state: a wake-up that finds no pulse for this Waiter is no pulse.
  while (!picked_) {
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) break;
    const auto left = static_cast<DWORD>(deadline - now);
    ReleaseSRWLockExclusive(&lock);
    // GetTickCount64 runs on the monotonic clock, so a change of the wall clock neither
    // shortens nor stretches the wait.
    const WaitResult result = WaitStoppable(wake, wake != nullptr ? left : 1);
    AcquireSRWLockExclusive(&lock);
    if (result == WaitResult::kStopRequested) {
      stopped = true;
      break;
    }
  }
  --event_.blocked_;
  wake_ = nullptr;
  // A pulse that picked this Waiter just as the time ran out still counts.
  const bool picked = picked_;
  ReleaseSRWLockExclusive(&lock);
  if (wake != nullptr) CloseHandle(wake);
  if (stopped) {
    // The Waiter leaves the queue as its destructor runs on the way out.
    ThrowStop();
  }
  return picked;
}

bool PulsedEvent::Waiter::Leave() {
  const SrwHold hold(AsSrwLock(event_.mutex_));
  // A Waiter that was picked has been unlinked by the pulse already. One that was not
  // leaves the queue here, so a later pulse goes to the next thread in line instead.
  if (!picked_ && !left_) {
    event_.Unlink(*this);
    left_ = true;
  }
  return picked_;
}

}  // namespace port::platform
