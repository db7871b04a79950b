#include "Port/Platform/FrameworkThread.h"

namespace port::platform {

const RuntimeClass FrameworkThread::kRuntimeClass{"FrameworkThread", RuntimeClass::kNotSerialisable,
                                                  nullptr, nullptr};

FrameworkThread::FrameworkThread() = default;

FrameworkThread::~FrameworkThread() {
  // With auto-delete the thread deletes its own object as it ends, and its Thread detaches.
  // Otherwise the thread may still be on its way out of Entry; it no longer touches the
  // object then, but the join makes sure of it.
  if (thread_.Joinable() && !thread_.IsCurrentThread()) {
    thread_.JoinFor(-1);
  }
}

const RuntimeClass& FrameworkThread::GetRuntimeClass() const { return kRuntimeClass; }

bool FrameworkThread::CreateThread() {
  if (created_) {
    return false;
  }
  // Raised before the thread exists: an auto-deleting thread may delete this object before
  // Start returns, so on success nothing of it is touched afterwards.
  created_ = true;
  if (!thread_.Start(&FrameworkThread::Entry, this)) {
    created_ = false;
    return false;
  }
  return true;
}

bool FrameworkThread::InitInstance() { return false; }

std::uint32_t FrameworkThread::Run() { return ExitInstance(); }

std::uint32_t FrameworkThread::ExitInstance() { return 0; }

bool FrameworkThread::GetExitCode(std::uint32_t& code) const {
  if (!created_) {
    return false;
  }
  code = thread_.ExitCode();
  return true;
}

std::uint32_t FrameworkThread::WaitFor(std::int32_t timeoutMs) {
  if (!created_) {
    return kWaitFailed;
  }
  if (thread_.IsCurrentThread()) {
    // A thread cannot end while it waits for its own end: the time runs out, and a wait
    // without limit would never return, so it fails at once.
    if (timeoutMs < 0) {
      return kWaitFailed;
    }
    return PauseFor(timeoutMs);
  }
  if (!thread_.Joinable()) {
    // Joined by an earlier wait, or detached as an auto-deleting thread ended.
    return thread_.HasEnded() ? kWaitObject0 : kWaitFailed;
  }
  return thread_.JoinFor(timeoutMs) ? kWaitObject0 : kWaitTimeout;
}

bool FrameworkThread::RequestTermination(std::uint32_t exitCode) {
  return created_ && thread_.RequestCancel(exitCode);
}

std::uint32_t FrameworkThread::SuspendThread() {
  if (!created_) {
    return kSuspendFailed;
  }
  std::lock_guard<std::mutex> lock(suspendMutex_);
  return suspendCount_++;
}

std::uint32_t FrameworkThread::ResumeThread() {
  if (!created_) {
    return kSuspendFailed;
  }
  std::uint32_t before = 0;
  {
    std::lock_guard<std::mutex> lock(suspendMutex_);
    before = suspendCount_;
    if (suspendCount_ > 0) {
      --suspendCount_;
    }
  }
  if (before == 1) {
    resumed_.notify_all();
  }
  return before;
}

void FrameworkThread::HoldWhileSuspended() {
  const CancellationOff off;
  std::unique_lock<std::mutex> lock(suspendMutex_);
  resumed_.wait(lock, [this] { return suspendCount_ == 0; });
}

std::uint32_t FrameworkThread::PauseFor(std::int32_t milliseconds) {
  const CancellationOff off;
  Thread::SleepFor(milliseconds);
  return kWaitTimeout;
}

std::uint32_t FrameworkThread::Entry(void* param) {
  auto* self = static_cast<FrameworkThread*>(param);
  // Deleted on the way out, also when a termination request unwinds the thread out of Run.
  // The object was made with new for this (see the contract); nothing else holds it.
  struct DeleteAtEnd {
    FrameworkThread* self;
    explicit DeleteAtEnd(FrameworkThread* thread) : self(thread) {}
    ~DeleteAtEnd() {
      if (self->autoDelete_) delete self;
    }
    DeleteAtEnd(const DeleteAtEnd&) = delete;
    DeleteAtEnd& operator=(const DeleteAtEnd&) = delete;
  } deleteAtEnd(self);
  return self->InitInstance() ? self->Run() : self->ExitInstance();
}

}  // namespace port::platform
