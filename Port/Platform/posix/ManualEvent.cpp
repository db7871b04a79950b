#include "Port/Platform/ManualEvent.h"

#include <pthread.h> /* pthread_mutex_*, pthread_cond_* */
#include <time.h>    /* clock_gettime(), CLOCK_MONOTONIC */

#include <cerrno> /* EINTR, ETIMEDOUT */
#include <map>
#include <mutex>
#include <new> /* std::bad_alloc */
#include <string>

#include "Port/Platform/posix/MutexHold.h"

namespace port::platform {

namespace {

// Names of the shared events, each mapped to the event while anyone holds it. Entries are
// removed by the event's own destructor; a weak entry makes the lookup race-free, because
// an event whose last holder is going away no longer locks from its weak pointer.
struct Registry {
  std::mutex lock;
  std::map<std::string, std::weak_ptr<ManualEvent::State>> events;
};

// Every named event keeps the registry alive, so an event released during static
// destruction still finds it, whatever the order in which statics go.
std::shared_ptr<Registry> SharedRegistry() {
  static const std::shared_ptr<Registry> registry = std::make_shared<Registry>();
  return registry;
}

constexpr long kNanosPerSecond = 1000000000L;

timespec DeadlineAfter(std::uint32_t milliseconds) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  timespec deadline = now;
  deadline.tv_sec += static_cast<time_t>(milliseconds / 1000u);
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000u) * 1000000L;
  if (deadline.tv_nsec >= kNanosPerSecond) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= kNanosPerSecond;
  }
  return deadline;
}

}  // namespace

struct ManualEvent::State {
  State() = default;
  ~State() {
    if (registry != nullptr) {
      const std::lock_guard<std::mutex> hold(registry->lock);
      // Another Open may already have put a fresh event under this name; keep that one.
      const auto it = registry->events.find(name);
      if (it != registry->events.end() && it->second.expired()) registry->events.erase(it);
    }
    if (ready) {
      pthread_cond_destroy(&cond);
      pthread_mutex_destroy(&mutex);
    }
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  bool Init(bool initiallySet) {
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0) return false;
    bool ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
              pthread_cond_init(&cond, &attr) == 0;
    pthread_condattr_destroy(&attr);
    if (!ok) return false;
    if (pthread_mutex_init(&mutex, nullptr) != 0) {
      pthread_cond_destroy(&cond);
      return false;
    }
    signalled = initiallySet;
    ready = true;
    return true;
  }

  pthread_mutex_t mutex{};
  pthread_cond_t cond{};
  bool signalled = false;  // Guarded by mutex.
  bool ready = false;
  // Set for named events only.
  std::shared_ptr<Registry> registry;
  std::string name;
};

ManualEvent::ManualEvent() = default;

ManualEvent::~ManualEvent() = default;

bool ManualEvent::Open(const char* name, bool initiallySet) {
  if (state_ != nullptr) return false;
  try {
    if (name == nullptr) {
      auto state = std::make_shared<State>();
      if (!state->Init(initiallySet)) return false;
      state_ = std::move(state);
      return true;
    }
    std::shared_ptr<Registry> registry = SharedRegistry();
    const std::lock_guard<std::mutex> hold(registry->lock);
    std::weak_ptr<State>& entry = registry->events[name];
    if (std::shared_ptr<State> existing = entry.lock()) {
      state_ = std::move(existing);
      return true;
    }
    auto state = std::make_shared<State>();
    if (!state->Init(initiallySet)) {
      // The entry is expired or new; it must not outlive this call. Drop it while we still
      // hold the lock (the failed state has no registry yet, so it will not look for it).
      registry->events.erase(name);
      return false;
    }
    state->name = name;
    state->registry = registry;
    entry = state;
    state_ = std::move(state);
    return true;
  } catch (const std::bad_alloc&) {
    // Creation failure is a result for our callers, not an exception.
    return false;
  }
}

bool ManualEvent::Close() {
  if (state_ == nullptr) return false;
  // The last holder's reset runs the state's destructor, which takes the registry lock; we
  // hold no lock here, so that is safe.
  state_.reset();
  return true;
}

bool ManualEvent::Set() {
  if (state_ == nullptr) return false;
  const MutexHold hold(state_->mutex);
  state_->signalled = true;
  pthread_cond_broadcast(&state_->cond);
  return true;
}

bool ManualEvent::Reset() {
  if (state_ == nullptr) return false;
  const MutexHold hold(state_->mutex);
  state_->signalled = false;
  return true;
}

bool ManualEvent::WaitFor(std::uint32_t milliseconds) {
  if (state_ == nullptr) return false;
  // Holding our own reference keeps the event alive for the whole wait.
  const std::shared_ptr<State> state = state_;
  const timespec deadline = DeadlineAfter(milliseconds);
  const MutexHold hold(state->mutex);
  int rc = 0;
  // Loop on the state, not on the wake-up: wake-ups may be spurious.
  while (!state->signalled && rc != ETIMEDOUT) {
    rc = milliseconds == kInfinite ? pthread_cond_wait(&state->cond, &state->mutex)
                                   : pthread_cond_timedwait(&state->cond, &state->mutex, &deadline);
  }
  return state->signalled;
}

}  // namespace port::platform
