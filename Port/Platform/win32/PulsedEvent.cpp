#include "Port/Platform/PulsedEvent.h"

#include <cassert>
#include <chrono>

#include "Port/Platform/win32/Win32.h"

// How a blocked Waiter sleeps; the queue itself is PulsedEventQueue.cpp. Each blocked
// Waiter waits on an event of its own, which the pulse that picks it sets, so that the wait
// can also watch the thread's stop request (a condition variable cannot). The event is made
// only when the Waiter is about to block: a Read that finds data makes none.

namespace port::platform {

PulsedEvent::PulsedEvent() { InitializeSRWLock(&AsSrwLock(mutex_)); }

PulsedEvent::~PulsedEvent() {
  assert(head_ == nullptr && "PulsedEvent destroyed while a thread waits on it");
}

void PulsedEvent::LockQueue() { AcquireSRWLockExclusive(&AsSrwLock(mutex_)); }

void PulsedEvent::UnlockQueue() { ReleaseSRWLockExclusive(&AsSrwLock(mutex_)); }

void PulsedEvent::WakePicked(Waiter& picked) {
  // Under the lock: the Waiter's thread closes its event only under it, once it is awake.
  if (picked.wake_ != nullptr) SetEvent(static_cast<HANDLE>(picked.wake_));
}

bool PulsedEvent::Waiter::WaitForMicros(std::int64_t timeoutMicros) {
  const std::int64_t ms = (timeoutMicros + 999) / 1000;
  return WaitFor(static_cast<std::int32_t>(ms < INT32_MAX ? ms : INT32_MAX));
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
  // On the performance counter, which keeps the monotonic time to well under a millisecond:
  // GetTickCount64 moves by whole timer ticks, and would let a wait run a tick too long.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  bool stopped = false;
  AcquireSRWLockExclusive(&lock);
  wake_ = wake;
  ++event_.blocked_;
  // Loop on the state: a wake-up that finds no pulse for this Waiter is no pulse.
  while (!picked_) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) break;
    // Rounded up, so that a wait never ends before its time.
    const auto left =
        static_cast<DWORD>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
    ReleaseSRWLockExclusive(&lock);
    // A monotonic clock, so a change of the wall clock neither shortens nor stretches the
    // wait.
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

}  // namespace port::platform
