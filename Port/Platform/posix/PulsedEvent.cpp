#include "Port/Platform/PulsedEvent.h"

#include <cassert>
#include <cerrno> /* ETIMEDOUT */
#include <ctime>  /* clock_gettime(), CLOCK_MONOTONIC */

#include "Port/Platform/posix/MutexHold.h"

namespace port::platform {

namespace {

constexpr long kNanosPerSecond = 1000000000L;

timespec MonotonicDeadline(std::int32_t timeoutMs) {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += timeoutMs / 1000;
  deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
  if (deadline.tv_nsec >= kNanosPerSecond) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= kNanosPerSecond;
  }
  return deadline;
}

}  // namespace

PulsedEvent::PulsedEvent() {
  [[maybe_unused]] int rc = pthread_mutex_init(&AsMutex(mutex_), nullptr);
  assert(rc == 0);
  // The wait deadline runs on the monotonic clock, so that setting the wall clock neither
  // shortens nor stretches a Read's time-out.
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  rc = pthread_cond_init(&AsCond(cond_), &attr);
  assert(rc == 0);
  pthread_condattr_destroy(&attr);
}

PulsedEvent::~PulsedEvent() {
  assert(head_ == nullptr && "PulsedEvent destroyed while a thread waits on it");
  pthread_cond_destroy(&AsCond(cond_));
  pthread_mutex_destroy(&AsMutex(mutex_));
}

void PulsedEvent::Pulse() {
  // A Waiter is counted under mutex_ before its thread looks at its condition. When that
  // look and the change behind this pulse are ordered by the caller's lock, a look that came
  // first is seen here; a Waiter counted later looks after the change and needs no pulse.
  if (linked_.load(std::memory_order_acquire) == 0) {
    return;
  }
  const MutexHold hold(AsMutex(mutex_));
  Waiter* const picked = head_;
  if (picked != nullptr) {
    Unlink(*picked);
    picked->picked_ = true;
    // All waiters share one condition variable, so a signal could wake one that was not
    // picked and leave the picked one asleep: wake them all; the others sleep again.
    pthread_cond_broadcast(&AsCond(cond_));
  }
}

std::int32_t PulsedEvent::BlockedWaiters() {
  const MutexHold hold(AsMutex(mutex_));
  return blocked_;
}

std::int32_t PulsedEvent::QueuedWaiters() {
  const MutexHold hold(AsMutex(mutex_));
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
  const MutexHold hold(AsMutex(event_.mutex_));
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
  const MutexHold hold(AsMutex(event_.mutex_));
  if (!picked_ && !left_ && timeoutMs > 0) {
    const timespec deadline = MonotonicDeadline(timeoutMs);
    // Counted off again also when a cancellation unwinds out of the wait.
    struct Blocked {
      std::int32_t& count;
      explicit Blocked(std::int32_t& c) : count(c) { ++count; }
      ~Blocked() { --count; }
      Blocked(const Blocked&) = delete;
      Blocked& operator=(const Blocked&) = delete;
    } blocked(event_.blocked_);
    // Loop on the state: a broadcast for another Waiter, or a spurious wake-up, is no pulse
    // for this one.
    while (!picked_) {
      if (pthread_cond_timedwait(&AsCond(event_.cond_), &AsMutex(event_.mutex_), &deadline) ==
          ETIMEDOUT) {
        break;
      }
    }
  }
  // A pulse that picked this Waiter just as the time ran out still counts.
  return picked_;
}

bool PulsedEvent::Waiter::Leave() {
  const MutexHold hold(AsMutex(event_.mutex_));
  // A Waiter that was picked has been unlinked by the pulse already. One that was not
  // leaves the queue here, so a later pulse goes to the next thread in line instead.
  if (!picked_ && !left_) {
    event_.Unlink(*this);
    left_ = true;
  }
  return picked_;
}

}  // namespace port::platform
