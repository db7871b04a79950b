// An auto-reset event that is pulsed, never left set: a pulse wakes at most one waiter and
// is forgotten when nobody waits.
//
// A thread takes part by holding a Waiter for the span in which it cares about pulses. The
// Waiter counts from its construction, not from the start of its wait, so that a pulse that
// comes while the thread is still checking its condition (between "nothing there" and the
// wait) is not lost:
//
//   PulsedEvent::Waiter waiter(event);     // from here on a pulse may pick this thread
//   if (ConditionHolds()) return;          // the Waiter leaves the queue unwoken
//   if (!waiter.WaitFor(timeoutMs)) ...;   // timed out, no pulse picked this thread
//
// Contract:
// - Pulse may be called from any thread, with or without other locks held; it never blocks
//   beyond the event's own short internal lock, and takes not even that when no Waiter
//   exists. It picks the Waiter that was registered first and has not been picked yet, if
//   there is one, and wakes it. Without such a Waiter the pulse has no effect. For the
//   pulse that follows a change of the condition to find a Waiter whose look at it came
//   before the change, the look and the change must be ordered by a lock of their own (as
//   the port base's lock orders them in Read and in the delivery).
// - Waiter::WaitFor blocks the thread that made the Waiter until this Waiter is picked or
//   `timeoutMs` milliseconds have passed on the monotonic clock; it answers true when it
//   was picked (also when that happened before the call). 0 or less does not block. It is
//   called at most once per Waiter.
// - A Waiter belongs to the thread that made it and lives on its stack; it must end before
//   the event does. The event must not be destroyed while a Waiter exists.
#ifndef PORT_PLATFORM_PULSEDEVENT_H
#define PORT_PLATFORM_PULSEDEVENT_H

#include <atomic>
#include <cstdint>

#include "Port/Platform/NativeStorage.h"

namespace port::platform {

class PulsedEvent {
 public:
  class Waiter;

  PulsedEvent();
  ~PulsedEvent();
  PulsedEvent(const PulsedEvent&) = delete;
  PulsedEvent& operator=(const PulsedEvent&) = delete;

  void Pulse();
  // How many threads are blocked in Waiter::WaitFor at this moment: for tests that must know
  // a reader is asleep before they act, and for diagnostics.
  std::int32_t BlockedWaiters();
  // How many Waiters exist and have not been picked yet, blocked or not.
  std::int32_t QueuedWaiters();
  // Whether any is, without the queue's lock: a hint for a caller's fast path, as in Pulse.
  bool HasQueuedWaiters() const { return linked_.load(std::memory_order_acquire) > 0; }

 private:
  // Holds mutex_ for one scope. The queue is kept the same way on every system; locking it
  // and waking a picked Waiter are the back end's.
  class QueueHold;
  void LockQueue();
  void UnlockQueue();
  // Requires: mutex_ held.
  void WakePicked(Waiter& picked);
  // Requires: mutex_ held.
  void Unlink(Waiter& waiter);

  LockStorage mutex_;
  LockStorage cond_;
  // How many Waiters are linked below: written under mutex_, read without it by Pulse, so
  // that a pulse with nobody to pick costs no lock.
  std::atomic<std::int32_t> linked_{0};
  // Waiters not yet picked, oldest first. Guarded by mutex_.
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
  std::int32_t blocked_ = 0;
};

class PulsedEvent::Waiter {
 public:
  [[nodiscard]] explicit Waiter(PulsedEvent& event);
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // True when a pulse picked this Waiter; false when the time ran out first, or when it had
  // left the queue before.
  [[nodiscard]] bool WaitFor(std::int32_t timeoutMs);
  // The same in microseconds, for a caller that counts the rest of its own time-out. Where
  // the system waits in whole milliseconds (Windows) the wait is rounded up, never down.
  [[nodiscard]] bool WaitForMicros(std::int64_t timeoutMicros);
  // Leaves the queue, so that no later pulse can pick this Waiter, and answers whether a
  // pulse picked it before. A thread that is done with the event without having waited, or
  // whose wait timed out, leaves with this before it acts on the answer: a pulse that picked
  // it in between would otherwise be lost to the threads queued behind it.
  bool Leave();

 private:
  friend class PulsedEvent;

  PulsedEvent& event_;
  // All guarded by event_.mutex_ (left_ is written by the owning thread only, under it).
  // A picked or left Waiter is no longer linked.
  Waiter* prev_ = nullptr;
  Waiter* next_ = nullptr;
  bool picked_ = false;
  bool left_ = false;
  // The back end's wake-up for this Waiter while its thread is blocked, where the back end
  // needs one of its own; null otherwise.
  void* wake_ = nullptr;
};

}  // namespace port::platform

#endif  // PORT_PLATFORM_PULSEDEVENT_H
