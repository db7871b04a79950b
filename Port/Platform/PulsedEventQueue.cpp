// PulsedEvent's queue of Waiters (PulsedEvent.h), the same on every system. How the queue is
// locked, how a blocked Waiter sleeps and how a picked one is woken are the back end's.
#include "Port/Platform/PulsedEvent.h"

namespace port::platform {

class PulsedEvent::QueueHold {
 public:
  explicit QueueHold(PulsedEvent& event) : event_(event) { event_.LockQueue(); }
  ~QueueHold() { event_.UnlockQueue(); }
  QueueHold(const QueueHold&) = delete;
  QueueHold& operator=(const QueueHold&) = delete;

 private:
  PulsedEvent& event_;
};

void PulsedEvent::Pulse() {
  // A Waiter is counted under mutex_ before its thread looks at its condition. When that
  // look and the change behind this pulse are ordered by the caller's lock, a look that came
  // first is seen here; a Waiter counted later looks after the change and needs no pulse.
  if (linked_.load(std::memory_order_acquire) == 0) {
    return;
  }
  const QueueHold hold(*this);
  Waiter* const picked = head_;
  if (picked != nullptr) {
    Unlink(*picked);
    picked->picked_ = true;
    WakePicked(*picked);
  }
}

std::int32_t PulsedEvent::BlockedWaiters() {
  const QueueHold hold(*this);
  return blocked_;
}

std::int32_t PulsedEvent::QueuedWaiters() {
  const QueueHold hold(*this);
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
  const QueueHold hold(event_);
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

bool PulsedEvent::Waiter::Leave() {
  const QueueHold hold(event_);
  // A Waiter that was picked has been unlinked by the pulse already. One that was not
  // leaves the queue here, so a later pulse goes to the next thread in line instead.
  if (!picked_ && !left_) {
    event_.Unlink(*this);
    left_ = true;
  }
  return picked_;
}

}  // namespace port::platform
