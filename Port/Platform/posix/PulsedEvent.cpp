#include "Port/Platform/PulsedEvent.h"

#include <cassert>
#include <cerrno> /* ETIMEDOUT */
#include <ctime>  /* clock_gettime(), CLOCK_MONOTONIC */

#include "Port/Platform/posix/MutexHold.h"

namespace port::platform {

namespace {

constexpr long kNanosPerSecond = 1000000000L;

timespec MonotonicDeadline(std::int64_t timeoutMicros) {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(timeoutMicros / 1000000);
  deadline.tv_nsec += static_cast<long>(timeoutMicros % 1000000) * 1000L;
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

void PulsedEvent::LockQueue() { pthread_mutex_lock(&AsMutex(mutex_)); }

void PulsedEvent::UnlockQueue() { pthread_mutex_unlock(&AsMutex(mutex_)); }

void PulsedEvent::WakePicked(Waiter& /*picked*/) {
  // All waiters share one condition variable, so a signal could wake one that was not
  // picked and leave the picked one asleep: wake them all; the others sleep again.
  pthread_cond_broadcast(&AsCond(cond_));
}

bool PulsedEvent::Waiter::WaitFor(std::int32_t timeoutMs) {
  return WaitForMicros(std::int64_t{timeoutMs} * 1000);
}

bool PulsedEvent::Waiter::WaitForMicros(std::int64_t timeoutMicros) {
  const MutexHold hold(AsMutex(event_.mutex_));
  if (!picked_ && !left_ && timeoutMicros > 0) {
    const timespec deadline = MonotonicDeadline(timeoutMicros);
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

}  // namespace port::platform
