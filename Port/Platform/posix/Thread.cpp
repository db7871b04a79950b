#include "Port/Platform/Thread.h"

#include <pthread.h>
#include <sched.h>        /* SCHED_OTHER, SCHED_IDLE */
#include <sys/prctl.h>    /* PR_SET_TIMERSLACK */
#include <sys/resource.h> /* setpriority(), getrlimit(RLIMIT_NICE), getrusage() */
#include <unistd.h>       /* gettid() */

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <exception>
#include <memory>
#include <utility>

#include "Port/Platform/LastError.h"
#include "Port/Platform/SwallowExceptions.h"
#include "Port/Platform/posix/MutexHold.h"

namespace port::platform {

// What the thread and its owner share. The mutex guards the fields the thread writes (tid,
// ended, exitCode) and the cancellation request; `thread` and `joinable` are the owner's
// alone; `entry`, `param` and `self` are written before the thread exists.
struct Thread::State {
  State() {
    pthread_mutex_init(&mutex, nullptr);
    // Time-outs are measured on the monotonic clock so that a change of the wall clock
    // cannot stretch or cut a timed join.
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&cond, &attr);
    pthread_condattr_destroy(&attr);
  }
  ~State() {
    pthread_cond_destroy(&cond);
    pthread_mutex_destroy(&mutex);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  void MarkEnded(std::uint32_t code) {
    const MutexHold hold(mutex);
    ended = true;
    exitCode = cancelRequested ? cancelCode : code;
    pthread_cond_broadcast(&cond);
  }

  pthread_mutex_t mutex;
  pthread_cond_t cond;
  pid_t tid = 0;  // 0 until the thread has recorded it
  bool ended = false;
  std::uint32_t exitCode = 0;
  bool cancelRequested = false;
  std::uint32_t cancelCode = 0;

  Entry entry = nullptr;
  void* param = nullptr;
  // The thread's own reference, handed over to it at its start.
  std::shared_ptr<State> self;

  pthread_t thread{};
  bool joinable = false;
};

namespace {

// The state of the thread that runs this code, when it was started by a Thread.
thread_local const void* tCurrentState = nullptr;

// A monotonic deadline `ms` from now.
timespec DeadlineAfter(std::int32_t ms) {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return deadline;
}

}  // namespace

namespace {

// Records the thread's end as it leaves its entry: with the entry's answer when it returns,
// and also when cancellation unwinds it (the shared state then gives the requested code).
template <typename State>
class EndRecorder {
 public:
  explicit EndRecorder(State& state) : state_(state) {}
  ~EndRecorder() { state_.MarkEnded(code_); }
  EndRecorder(const EndRecorder&) = delete;
  EndRecorder& operator=(const EndRecorder&) = delete;

  void SetCode(std::uint32_t code) { code_ = code; }

 private:
  State& state_;
  std::uint32_t code_ = 0;
};

// The start routine given to the system; it runs the entry and records the end. It takes
// over the thread's reference to the state, which lives until the recorder is done.
void* Trampoline(void* arg) {
  using State = Thread::State;
  const std::shared_ptr<State> state = std::move(static_cast<State*>(arg)->self);
  tCurrentState = state.get();
  {
    const MutexHold hold(state->mutex);
    state->tid = gettid();
    pthread_cond_broadcast(&state->cond);
  }
  EndRecorder<State> recorder(*state);
  recorder.SetCode(state->entry(state->param));
  return nullptr;
}

}  // namespace

Thread::Thread() = default;

Thread::~Thread() {
  if (Joinable()) {
    Detach();
  }
}

bool Thread::Start(Entry entry, void* param) {
  assert(!Joinable() && "Start on a thread object that still holds a thread");
  auto state = std::make_shared<State>();
  state->entry = entry;
  state->param = param;
  state->self = state;
  // Recorded before the thread exists: an auto-deleting owner may be gone by the time
  // pthread_create returns, so nothing of this object is touched after it.
  state->joinable = true;
  state_ = state;
  const int rc = pthread_create(&state->thread, nullptr, &Trampoline, state.get());
  if (rc != 0) {
    state->self.reset();
    state->joinable = false;
    state_.reset();
    SetLastSystemError(rc);
    return false;
  }
  return true;
}

bool Thread::Joinable() const { return state_ && state_->joinable; }

bool Thread::JoinFor(std::int32_t timeoutMs) {
  if (!Joinable()) {
    return false;
  }
  State& s = *state_;
  const timespec deadline = DeadlineAfter(timeoutMs < 0 ? 0 : timeoutMs);
  bool ended = false;
  {
    const MutexHold hold(s.mutex);
    while (!s.ended) {
      if (timeoutMs < 0) {
        pthread_cond_wait(&s.cond, &s.mutex);
      } else if (pthread_cond_timedwait(&s.cond, &s.mutex, &deadline) == ETIMEDOUT) {
        break;
      }
    }
    ended = s.ended;
  }
  if (!ended) {
    return false;
  }
  // The thread has recorded its end and has nothing left to do but return, so this join
  // is short.
  pthread_join(s.thread, nullptr);
  s.joinable = false;
  return true;
}

void Thread::Detach() {
  if (!Joinable()) {
    return;
  }
  // Under the state's lock, which RequestCancel holds while it cancels: an auto-deleting
  // thread that a cancellation unwinds detaches itself here, and so only once the canceller
  // is done with the object (the cancellation alone is no ordering a race detector sees).
  const MutexHold hold(state_->mutex);
  pthread_detach(state_->thread);
  state_->joinable = false;
}

bool Thread::HasEnded() const {
  if (!state_) {
    return false;
  }
  const MutexHold hold(state_->mutex);
  return state_->ended;
}

std::uint32_t Thread::ExitCode() const {
  if (!state_) {
    return 0;
  }
  const MutexHold hold(state_->mutex);
  return state_->ended ? state_->exitCode : kStillActive;
}

bool Thread::RequestCancel(std::uint32_t exitCode) {
  if (!Joinable()) {
    return false;
  }
  State& s = *state_;
  const MutexHold hold(s.mutex);
  bool requested = false;
  if (!s.ended) {
    // Under the lock, so that the thread records either its own code (it ended first) or
    // this one, never a mix. The handle stays valid until the join, even once the thread
    // has returned.
    const int rc = pthread_cancel(s.thread);
    if (rc == 0) {
      s.cancelRequested = true;
      s.cancelCode = exitCode;
      requested = true;
    } else {
      SetLastSystemError(rc);
    }
  }
  return requested;
}

bool Thread::IsCurrentThread() const { return state_ && tCurrentState == state_.get(); }

namespace {

// The thread's id for the per-thread nice value, waiting the moment it takes the new
// thread to record it. 0 when the thread ended before (it then has no nice value).
pid_t WaitForTid(pthread_mutex_t& mutex, pthread_cond_t& cond, const pid_t& tid,
                 const bool& ended) {
  const MutexHold hold(mutex);
  while (tid == 0 && !ended) {
    pthread_cond_wait(&cond, &mutex);
  }
  return ended ? 0 : tid;
}

}  // namespace

bool Thread::SetHighestPriority() {
  if (!Joinable()) {
    SetLastSystemError(ESRCH);
    return false;
  }
  State& s = *state_;
  // Ordinary scheduling, never a real-time class: a busy real-time thread can take its
  // processor from everything else on it. Within the ordinary class the highest level is
  // the lowest nice value.
  sched_param param{};
  param.sched_priority = 0;
  const int rc = pthread_setschedparam(s.thread, SCHED_OTHER, &param);
  if (rc != 0) {
    SetLastSystemError(rc);
    return false;
  }
  const pid_t tid = WaitForTid(s.mutex, s.cond, s.tid, s.ended);
  if (tid == 0) {
    SetLastSystemError(ESRCH);
    return false;
  }
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (current == -1 && errno != 0) {
    SetLastSystemError(errno);
    return false;
  }
  // The lowest nice value of all, where the process has the right to it; otherwise the
  // lowest that its limit allows (RLIMIT_NICE counts 20 - nice; 0 allows no lowering).
  constexpr int kLowestNice = -20;
  if (current <= kLowestNice ||
      setpriority(PRIO_PROCESS, static_cast<id_t>(tid), kLowestNice) == 0) {
    return true;
  }
  if (errno != EACCES && errno != EPERM) {
    SetLastSystemError(errno);
    return false;
  }
  int allowed = current;
  rlimit limit{};
  if (getrlimit(RLIMIT_NICE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur <= 40) {
    allowed = 20 - static_cast<int>(limit.rlim_cur);
  }
  if (current <= allowed) {
    return true;  // Already as high as it may go.
  }
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), allowed) != 0) {
    SetLastSystemError(errno);
    return false;
  }
  return true;
}

bool Thread::SetIdlePriority() {
  if (!Joinable()) {
    SetLastSystemError(ESRCH);
    return false;
  }
  sched_param param{};
  param.sched_priority = 0;
  const int rc = pthread_setschedparam(state_->thread, SCHED_IDLE, &param);
  if (rc != 0) {
    SetLastSystemError(rc);
    return false;
  }
  return true;
}

namespace {

// One slice of SleepFor, with cancellation disabled: the thread is never unwound out of
// the system call. ThreadSanitizer's wrapper around nanosleep cannot be unwound, and would
// lose track of the thread's locks for the rest of its life.
//
// Kept out of line on purpose: its locals live in this frame, which always returns
// normally. AddressSanitizer does not clear the guard zones of frames that cancellation
// unwinds, and stale guards left below the stack pointer are reported as errors later.
[[gnu::noinline]] void SleepSliceUncancellable(std::int32_t milliseconds) {
  int oldState = 0;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &oldState);
  timespec remaining{};
  remaining.tv_sec = milliseconds / 1000;
  remaining.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  // A signal handler interrupts nanosleep; sleep on for what is left.
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
  pthread_setcancelstate(oldState, nullptr);
}

}  // namespace

// This frame is unwound by a cancellation, so AddressSanitizer leaves it without guard
// zones (see SleepSliceUncancellable).
[[gnu::no_sanitize_address]] void Thread::SleepFor(std::int32_t milliseconds) {
  // The sleep goes in slices, and a pending cancellation is acted on between them, at most
  // one slice late (see SleepSliceUncancellable for why not inside the system call).
  constexpr std::int32_t kSliceMs = 10;
  for (std::int32_t left = milliseconds; left > 0; left -= kSliceMs) {
    SleepSliceUncancellable(left < kSliceMs ? left : kSliceMs);
    pthread_testcancel();
  }
}

Thread::Stalls Thread::CountStalls() {
#if defined(RUSAGE_THREAD)
  rusage use{};
  if (getrusage(RUSAGE_THREAD, &use) == 0) {
    return Stalls{use.ru_nivcsw, use.ru_minflt + use.ru_majflt};
  }
#endif
  return Stalls{-1, -1};
}

void Thread::SleepMicros(std::int32_t microseconds) {
  constexpr unsigned long kSlackNanos = 1000;
  // Per thread: a failure leaves the default slack, and the sleep merely runs longer.
  thread_local const bool narrowed = prctl(PR_SET_TIMERSLACK, kSlackNanos, 0UL, 0UL, 0UL) == 0;
  static_cast<void>(narrowed);
  const std::int32_t micros = microseconds < 1 ? 1 : (microseconds > 1000 ? 1000 : microseconds);
  int oldState = 0;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &oldState);
  timespec span{};
  span.tv_nsec = static_cast<long>(micros) * 1000L;
  // A signal cuts the sleep short, which costs the caller one more look, nothing else.
  static_cast<void>(nanosleep(&span, nullptr));
  pthread_setcancelstate(oldState, nullptr);
}

std::uint64_t CurrentThreadToken() {
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t token = next.fetch_add(1, std::memory_order_relaxed);
  return token;
}

CancellationOff::CancellationOff() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_); }

CancellationOff::~CancellationOff() { pthread_setcancelstate(previous_, nullptr); }

// Cancellation's unwinding is not a C++ exception of the program: inside catch (...) the
// runtime has no exception object for it, so std::current_exception() is empty. That tells
// it apart without naming the runtime's own tag type, whose catch clause binds a reference
// to no object (UndefinedBehaviorSanitizer reports that).
bool IsCancellationUnwinding() { return !std::current_exception(); }

}  // namespace port::platform
