#include "Port/Kit/CThread.h"

#include <new>

#include "Port/Platform/SwallowExceptions.h"

using port::platform::FrameworkThread;
using port::platform::RuntimeClass;

const RuntimeClass CThread::kRuntimeClass{"CThread", RuntimeClass::kNotSerialisable,
                                          &FrameworkThread::kRuntimeClass, &CThread::CreateObject};

std::unique_ptr<FrameworkThread> CThread::CreateObject() {
  // The one place that makes a worker by record; no memory answers null, not an exception.
  return std::unique_ptr<FrameworkThread>(new (std::nothrow) CThread());
}

CThread::CThread() {
  // The owner deletes the worker, after its thread has ended.
  SetAutoDelete(false);
}

CThread::~CThread() {
  Stop();
  // Run reads this object's members until it returns; a thread that ignored its
  // cancellation is waited for, since freeing the object under it would be worse.
  WaitFor(-1);
}

const RuntimeClass& CThread::GetRuntimeClass() const { return kRuntimeClass; }

bool CThread::InitInstance() { return true; }

std::uint32_t CThread::ExitInstance() { return FrameworkThread::ExitInstance(); }

std::uint32_t CThread::Run() {
  running_ = true;
  // A Stop that came before this point lowered nothing; it raised stopRequested_ first,
  // so one of the two is seen here or by the loop's check.
  if (stopRequested_) {
    running_ = false;
    return 0;
  }
  while (running_) {
    HoldWhileSuspended();
    // A Stop while suspended lets the worker go without another turn.
    if (!running_) {
      break;
    }
    // Cancellation's unwinding passes through; everything else thrown is dropped.
    (void)port::platform::CallSwallowingExceptions([this] { callback_(argument_); });
    // A Stop during the turn ends the worker at once: a pause would only hold it on past
    // its grace, where it would be taken for one that did not stop.
    if (!running_) {
      break;
    }
    const std::uint32_t paused = PauseFor(kPauseMs);
    if (paused != kWaitObject0 && paused != kWaitTimeout) {
      running_ = false;
    }
  }
  running_ = false;
  return 0;
}

bool CThread::Start(void* argument, Callback callback, const char* name) {
  if (callback == nullptr || HasThread()) {
    return false;
  }
  callback_ = callback;
  argument_ = argument;
  name_ = name != nullptr ? name : "";
  return CreateThread();
}

void CThread::Stop() {
  if (!HasThread()) {
    return;
  }
  stopRequested_ = true;
  running_ = false;
  ResumeFully();
  std::uint32_t code = 0;
  if (!GetExitCode(code) || code != kStillActive) {
    return;
  }
  if (WaitFor(kStopGraceMs) != kWaitTimeout) {
    return;
  }
  if (RequestTermination(kCancelledExitCode)) {
    // Bounded, so that a callback that never reaches a cancellation point cannot hold the
    // caller here; the destructor waits on.
    (void)WaitFor(kCancelWaitMs);
  }
}

void CThread::Suspend() {
  if (running_) {
    (void)SuspendThread();
  }
}

void CThread::Resume() {
  if (running_) {
    ResumeFully();
  }
}

void CThread::ResumeFully() {
  // Each call lowers the count by one and answers the count before it: 0 means the worker
  // runs.
  for (;;) {
    const std::uint32_t before = ResumeThread();
    if (before == 0 || before == kSuspendFailed) {
      return;
    }
  }
}
