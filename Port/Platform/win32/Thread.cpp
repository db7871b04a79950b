#include "Port/Platform/Thread.h"

#include <cassert>
#include <cstdint>
#include <exception>
#include <memory>
#include <utility>

#include "Port/Platform/LastError.h"
#include "Port/Platform/SwallowExceptions.h"
#include "Port/Platform/win32/Win32.h"

namespace port::platform {

// What the thread and its owner share. `lock` guards the fields the thread writes (ended,
// exitCode) and the stop request; `thread` and `joinable` are the owner's alone; `entry`,
// `param`, `self` and `stop` are written before the thread exists.
struct Thread::State {
  State() = default;
  ~State() {
    if (stop != nullptr) CloseHandle(stop);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  void MarkEnded(std::uint32_t code) {
    const SrwHold hold(lock);
    ended = true;
    exitCode = cancelRequested ? cancelCode : code;
  }

  SRWLOCK lock = SRWLOCK_INIT;
  bool ended = false;
  std::uint32_t exitCode = 0;
  bool cancelRequested = false;
  std::uint32_t cancelCode = 0;
  // Manual-reset: once a stop is requested, every later wait of the thread sees it.
  HANDLE stop = nullptr;

  Entry entry = nullptr;
  void* param = nullptr;
  // The thread's own reference, handed over to it at its start.
  std::shared_ptr<State> self;

  HANDLE thread = nullptr;
  bool joinable = false;
};

namespace {

// The state of the thread that runs this code, when it was started by a Thread.
thread_local Thread::State* tCurrentState = nullptr;
// How many CancellationOff scopes the calling thread is in.
thread_local int tCancellationOff = 0;

// The stop event the calling thread's waits watch: none outside a Thread, inside a
// CancellationOff scope, or while the thread unwinds already (a destructor that waits on the
// way out must not throw a second time).
HANDLE StopEventOfCaller() {
  if (tCurrentState == nullptr || tCancellationOff > 0 || std::uncaught_exceptions() > 0) {
    return nullptr;
  }
  return tCurrentState->stop;
}

}  // namespace

WaitResult WaitStoppable(HANDLE object, DWORD milliseconds) {
  HANDLE handles[2];
  DWORD count = 0;
  if (object != nullptr) handles[count++] = object;
  const HANDLE stop = StopEventOfCaller();
  if (stop != nullptr) handles[count++] = stop;
  if (count == 0) {
    Sleep(milliseconds);
    return WaitResult::kTimedOut;
  }
  // The object comes first: when both are signalled, what was waited for is taken.
  const DWORD rc = WaitForMultipleObjects(count, handles, FALSE, milliseconds);
  if (rc == WAIT_TIMEOUT) return WaitResult::kTimedOut;
  if (rc == WAIT_FAILED) return WaitResult::kFailed;
  if (rc < WAIT_OBJECT_0 + count) {
    return handles[rc - WAIT_OBJECT_0] == stop ? WaitResult::kStopRequested
                                               : WaitResult::kSignalled;
  }
  return WaitResult::kFailed;
}

void ThrowStop() { throw ThreadStop{}; }

namespace {

// The start routine given to the system; it runs the entry and records the end.
DWORD WINAPI Trampoline(void* arg) {
  using State = Thread::State;
  const std::shared_ptr<State> state = std::move(static_cast<State*>(arg)->self);
  tCurrentState = state.get();
  std::uint32_t code = 0;
  try {
    code = state->entry(state->param);
  } catch (const ThreadStop&) {
    // The stop's unwinding ends here; MarkEnded gives the requested code.
  }
  tCurrentState = nullptr;
  state->MarkEnded(code);
  return code;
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
  state->stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (state->stop == nullptr) {
    SetLastSystemError(static_cast<int>(GetLastError()));
    return false;
  }
  state->entry = entry;
  state->param = param;
  state->self = state;
  // Recorded before the thread exists: an auto-deleting owner may be gone by the time
  // CreateThread returns, so nothing of this object is touched after it.
  state->joinable = true;
  state_ = state;
  State* const raw = state.get();
  HANDLE const handle = CreateThread(nullptr, 0, &Trampoline, raw, CREATE_SUSPENDED, nullptr);
  if (handle == nullptr) {
    const DWORD error = GetLastError();
    state->self.reset();
    state->joinable = false;
    state_.reset();
    SetLastSystemError(static_cast<int>(error));
    return false;
  }
  // Suspended until the handle is stored, so that the thread's owner, which the thread may
  // reach through its entry, never sees the state without it.
  raw->thread = handle;
  ResumeThread(handle);
  return true;
}

bool Thread::Joinable() const { return state_ && state_->joinable; }

bool Thread::JoinFor(std::int32_t timeoutMs) {
  if (!Joinable()) {
    return false;
  }
  State& s = *state_;
  const DWORD limit = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
  const WaitResult result = WaitStoppable(s.thread, limit);
  if (result == WaitResult::kStopRequested) {
    ThrowStop();
  }
  if (result != WaitResult::kSignalled) {
    return false;
  }
  CloseHandle(s.thread);
  s.thread = nullptr;
  s.joinable = false;
  return true;
}

void Thread::Detach() {
  if (!Joinable()) {
    return;
  }
  // The thread keeps running on its own; its state lives on through its own reference.
  const SrwHold hold(state_->lock);
  CloseHandle(state_->thread);
  state_->thread = nullptr;
  state_->joinable = false;
}

bool Thread::HasEnded() const {
  if (!state_) {
    return false;
  }
  const SrwHold hold(state_->lock);
  return state_->ended;
}

std::uint32_t Thread::ExitCode() const {
  if (!state_) {
    return 0;
  }
  const SrwHold hold(state_->lock);
  return state_->ended ? state_->exitCode : kStillActive;
}

bool Thread::RequestCancel(std::uint32_t exitCode) {
  if (!Joinable()) {
    return false;
  }
  State& s = *state_;
  const SrwHold hold(s.lock);
  if (s.ended) {
    return false;
  }
  // Under the lock, so that the thread records either its own code (it ended first) or
  // this one, never a mix.
  s.cancelRequested = true;
  s.cancelCode = exitCode;
  SetEvent(s.stop);
  return true;
}

bool Thread::IsCurrentThread() const { return state_ && tCurrentState == state_.get(); }

namespace {

bool SetPriority(HANDLE thread, int priority) {
  if (thread == nullptr) {
    SetLastSystemError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (SetThreadPriority(thread, priority) == FALSE) {
    SetLastSystemError(static_cast<int>(GetLastError()));
    return false;
  }
  return true;
}

}  // namespace

// The highest level of the process's own priority class: the thread is preferred among
// the process's threads, yet the process does not move into the real-time class, where a
// busy thread could shut out the system's own.
bool Thread::SetHighestPriority() {
  return SetPriority(Joinable() ? state_->thread : nullptr, THREAD_PRIORITY_HIGHEST);
}

bool Thread::SetIdlePriority() {
  return SetPriority(Joinable() ? state_->thread : nullptr, THREAD_PRIORITY_IDLE);
}

void Thread::SleepFor(std::int32_t milliseconds) {
  if (milliseconds <= 0) {
    return;
  }
  if (WaitStoppable(nullptr, static_cast<DWORD>(milliseconds)) == WaitResult::kStopRequested) {
    ThrowStop();
  }
}

void Thread::SleepMicros(std::int32_t microseconds) {
  // The shortest sleep, which 1 to 1000 us all round up to. A yield here would return at
  // once on an idle processor, and a caller in a loop would spin.
  static_cast<void>(microseconds);
  Sleep(1);
}

CancellationOff::CancellationOff() : previous_(tCancellationOff) { ++tCancellationOff; }

CancellationOff::~CancellationOff() { tCancellationOff = previous_; }

bool IsCancellationUnwinding() {
  try {
    throw;
  } catch (const ThreadStop&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace port::platform
