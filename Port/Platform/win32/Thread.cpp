#include "Port/Platform/Thread.h"

#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <utility>

#include "Port/Platform/LastError.h"
#include "Port/Platform/SwallowExceptions.h"
#include "Port/Platform/win32/SystemCalls.h"
#include "Port/Platform/win32/ThreadSlot.h"
#include "Port/Platform/win32/Win32.h"

// The end of a thread, and the DLL. A thread's owner waits for the end of its work (the
// `ended` event), not for the system's end of the thread: that end calls every DLL's entry
// point under the loader's lock, so a port destroyed under that lock (from a host DLL's
// static object, as the host DLL unloads) would wait for ever. What the thread does after
// `ended` touches no object of its owner's. Its code is kept mapped by a reference to the
// module it runs in, which the thread takes before it starts and gives back as its very
// last step (FreeLibraryAndExitThread): a host that unloads the DLL while a thread of it
// still runs, or before one has quite ended, does not pull the code away under it.

namespace port::platform {

// What the thread and its owner share. `lock` guards the fields the thread writes (hasEnded,
// exitCode) and the stop request; `thread` and `joinable` are the owner's alone; `entry`,
// `param`, `self` and `stop` are written before the thread exists.
struct Thread::State {
  State() = default;
  ~State() {
    if (stop != nullptr) CloseHandle(stop);
    if (ended != nullptr) CloseHandle(ended);
    if (timer != nullptr) CloseHandle(timer);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  void MarkEnded(std::uint32_t code) {
    const SrwHold hold(lock);
    hasEnded = true;
    exitCode = cancelRequested ? cancelCode : code;
    SetEvent(ended);
  }

  SRWLOCK lock = SRWLOCK_INIT;
  bool hasEnded = false;
  std::uint32_t exitCode = 0;
  bool cancelRequested = false;
  std::uint32_t cancelCode = 0;
  // Manual-reset: once a stop is requested, every later wait of the thread sees it.
  HANDLE stop = nullptr;
  // Manual-reset, set as the thread's work is done: what JoinFor waits for.
  HANDLE ended = nullptr;
  // The thread's own timer for its time limits (see PreciseWait), made at its first.
  HANDLE timer = nullptr;
  // The DLL the thread runs in, held until its very end; null in the program itself.
  HMODULE module = nullptr;

  Entry entry = nullptr;
  void* param = nullptr;
  // The thread's own reference, handed over to it at its start.
  std::shared_ptr<State> self;

  HANDLE thread = nullptr;
  bool joinable = false;
};

namespace {

// The state of the thread that runs this code, when it was started by a Thread.
const ThreadSlot gCurrentState;
// How many CancellationOff scopes the calling thread is in.
const ThreadSlot gCancellationOff;
// The calling thread's token (CurrentThreadToken), 0 until it asks.
const ThreadSlot gToken;

Thread::State* CurrentState() { return static_cast<Thread::State*>(gCurrentState.Get()); }

int CancellationOffDepth() {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(gCancellationOff.Get()));
}

void SetCancellationOffDepth(int depth) {
  gCancellationOff.Set(reinterpret_cast<void*>(static_cast<std::intptr_t>(depth)));
}

// The stop event the calling thread's waits watch: none outside a Thread or inside a
// CancellationOff scope.
HANDLE StopEventOfCaller() {
  Thread::State* const state = CurrentState();
  if (state == nullptr || CancellationOffDepth() > 0) {
    return nullptr;
  }
  return state->stop;
}

// A high-resolution timer, or null where the system makes none (before Windows 10 version
// 1803 the flag is unknown).
HANDLE MakeHighResolutionTimer() {
  return Calls().createWaitableTimerEx(nullptr, nullptr, kCreateWaitableTimerHighResolution,
                                       TIMER_MODIFY_STATE | SYNCHRONIZE);
}

// The timer a time limit of the calling thread waits on: the thread's own one when it was
// started by a Thread, else one made for this wait alone (`owned`). Null where the system
// has none: the wait's own time-out, which lasts whole timer ticks, stands in.
HANDLE TimerForWait(bool& owned) {
  owned = false;
  Thread::State* const state = CurrentState();
  if (state != nullptr) {
    if (state->timer == nullptr) state->timer = MakeHighResolutionTimer();
    return state->timer;
  }
  HANDLE const timer = MakeHighResolutionTimer();
  owned = timer != nullptr;
  return timer;
}

}  // namespace

WaitResult PreciseWait(HANDLE object, HANDLE stop, DWORD milliseconds) {
  HANDLE handles[3];
  DWORD count = 0;
  if (object != nullptr) handles[count++] = object;
  if (stop != nullptr) handles[count++] = stop;
  bool ownedTimer = false;
  HANDLE timer = nullptr;
  DWORD limit = milliseconds;
  if (milliseconds != INFINITE && milliseconds > 0) {
    timer = TimerForWait(ownedTimer);
    // Relative, in units of 100 ns.
    LARGE_INTEGER due{};
    due.QuadPart = -static_cast<LONGLONG>(milliseconds) * 10000;
    if (timer != nullptr &&
        Calls().setWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) != FALSE) {
      handles[count++] = timer;
      limit = INFINITE;
    }
  }
  WaitResult result = WaitResult::kTimedOut;
  if (count == 0) {
    Sleep(limit);
  } else {
    // The object comes first: when both are signalled, what was waited for is taken.
    const DWORD rc = WaitForMultipleObjects(count, handles, FALSE, limit);
    if (rc == WAIT_FAILED) {
      result = WaitResult::kFailed;
    } else if (rc >= WAIT_OBJECT_0 && rc < WAIT_OBJECT_0 + count) {
      const HANDLE signalled = handles[rc - WAIT_OBJECT_0];
      result = signalled == timer  ? WaitResult::kTimedOut
               : signalled == stop ? WaitResult::kStopRequested
                                   : WaitResult::kSignalled;
    } else if (rc != WAIT_TIMEOUT) {
      result = WaitResult::kFailed;
    }
  }
  if (ownedTimer) {
    const DWORD saved = GetLastError();
    CloseHandle(timer);
    SetLastError(saved);
  }
  return result;
}

WaitResult WaitStoppable(HANDLE object, DWORD milliseconds) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point begin = Clock::now();
  const WaitResult result = PreciseWait(object, StopEventOfCaller(), milliseconds);
  // A thread that unwinds already (a destructor that waits on the way out) must not throw a
  // second time: it waits on as if no stop had come. Asked only once a stop has come, since
  // the C++ runtime answers from a per-thread record of its own, which a thread that never
  // sees an exception has no need to make.
  if (result != WaitResult::kStopRequested || std::uncaught_exceptions() == 0) {
    return result;
  }
  if (milliseconds == INFINITE) {
    return PreciseWait(object, nullptr, INFINITE);
  }
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
  const auto limit = std::chrono::milliseconds(milliseconds);
  return waited >= limit
             ? WaitResult::kTimedOut
             : PreciseWait(object, nullptr, static_cast<DWORD>((limit - waited).count()));
}

void ThrowStop() { throw ThreadStop{}; }

namespace {

// Runs the entry and records the end; answers the exit code. It takes over the thread's
// reference to the state, which goes as it returns.
std::uint32_t RunEntry(Thread::State* raw) {
  using State = Thread::State;
  const std::shared_ptr<State> state = std::move(raw->self);
  gCurrentState.Set(state.get());
  std::uint32_t code = 0;
  try {
    code = state->entry(state->param);
  } catch (const ThreadStop&) {
    // The stop's unwinding ends here; MarkEnded gives the requested code.
  }
  gCurrentState.Set(nullptr);
  state->MarkEnded(code);
  return code;
}

// The start routine given to the system.
DWORD WINAPI Trampoline(void* arg) {
  auto* const raw = static_cast<Thread::State*>(arg);
  HMODULE const module = raw->module;
  const std::uint32_t code = RunEntry(raw);
  if (module != nullptr) {
    // Unmaps the DLL when this was its last reference; nothing of it runs after the call.
    FreeLibraryAndExitThread(module, code);
  }
  return code;
}

// A reference to the module this code is in, unless that is the program itself, which
// stays mapped as long as the process lives. Null when there is nothing to hold.
HMODULE HoldOwnModule() {
  HMODULE module = nullptr;
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                         reinterpret_cast<LPCWSTR>(&Trampoline), &module) == FALSE) {
    return nullptr;
  }
  if (module == GetModuleHandleW(nullptr)) {
    FreeLibrary(module);
    return nullptr;
  }
  return module;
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
  state->ended = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (state->stop == nullptr || state->ended == nullptr) {
    SetLastSystemError(static_cast<int>(GetLastError()));
    return false;
  }
  state->module = HoldOwnModule();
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
    if (state->module != nullptr) FreeLibrary(state->module);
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
  const WaitResult result = WaitStoppable(s.ended, limit);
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
  return state_->hasEnded;
}

std::uint32_t Thread::ExitCode() const {
  if (!state_) {
    return 0;
  }
  const SrwHold hold(state_->lock);
  return state_->hasEnded ? state_->exitCode : kStillActive;
}

bool Thread::RequestCancel(std::uint32_t exitCode) {
  if (!Joinable()) {
    return false;
  }
  State& s = *state_;
  const SrwHold hold(s.lock);
  if (s.hasEnded) {
    return false;
  }
  // Under the lock, so that the thread records either its own code (it ended first) or
  // this one, never a mix.
  s.cancelRequested = true;
  s.cancelCode = exitCode;
  SetEvent(s.stop);
  return true;
}

bool Thread::IsCurrentThread() const { return state_ && CurrentState() == state_.get(); }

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

// Windows counts a thread's context switches, but does not tell which were preemptions,
// and its page faults per process only.
Thread::Stalls Thread::CountStalls() { return Stalls{-1, -1}; }

void Thread::SleepMicros(std::int32_t microseconds) {
  // The shortest sleep, which 1 to 1000 us all round up to. A yield here would return at
  // once on an idle processor, and a caller in a loop would spin.
  static_cast<void>(microseconds);
  Sleep(1);
}

CancellationOff::CancellationOff() : previous_(CancellationOffDepth()) {
  SetCancellationOffDepth(previous_ + 1);
}

CancellationOff::~CancellationOff() { SetCancellationOffDepth(previous_); }

std::uint64_t CurrentThreadToken() {
  static std::atomic<std::uintptr_t> next{1};
  void* token = gToken.Get();
  if (token == nullptr) {
    token = reinterpret_cast<void*>(next.fetch_add(1, std::memory_order_relaxed));
    gToken.Set(token);
  }
  return reinterpret_cast<std::uintptr_t>(token);
}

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
