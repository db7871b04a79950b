// The class library's thread object, as far as the kit's worker needs it: a thread that runs
// InitInstance and then Run on itself, whose answer is the thread's exit code.
//
// Contract:
// - CreateThread starts the thread at once. On it, InitInstance runs; when it answers true,
//   Run follows and its answer is the exit code, otherwise ExitInstance's answer is. The
//   base class's Run has no messages to pump and answers ExitInstance().
// - Auto-delete (set by default): when the thread ends, it deletes its own object, which
//   must then have been made with new (a creation function does). A class that sets it
//   false is deleted by its owner, and only after its thread has ended: the destructor here
//   waits for the end without limit, since the thread still uses the object. A derived
//   class's destructor must therefore make the thread end first.
// - The thread is never suspended from outside (Linux cannot, and on Windows a thread
//   suspended inside a lock would hold it). SuspendThread and ResumeThread keep the count,
//   and the thread's own code holds at HoldWhileSuspended while the count is above zero.
// - Nor is it ended outright. RequestTermination asks for cancellation (Thread.h): the
//   thread ends at its next cancellation point, unwinding its stack, with the given code.
//   HoldWhileSuspended and PauseFor are no cancellation points, so the thread is only ever
//   ended inside the work it does in between.
// - One controlling thread calls CreateThread, WaitFor, GetExitCode, RequestTermination,
//   SuspendThread and ResumeThread; the thread itself calls HoldWhileSuspended and PauseFor.
//   With auto-delete set, nobody may touch the object once its thread may have ended.
#ifndef PORT_PLATFORM_FRAMEWORKTHREAD_H
#define PORT_PLATFORM_FRAMEWORKTHREAD_H

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "Port/Platform/RuntimeClass.h"
#include "Port/Platform/Thread.h"

namespace port::platform {

class FrameworkThread {
 public:
  // The exit code while the thread runs.
  static constexpr std::uint32_t kStillActive = Thread::kStillActive;
  // WaitFor's answers.
  static constexpr std::uint32_t kWaitObject0 = 0;
  static constexpr std::uint32_t kWaitTimeout = 258;
  static constexpr std::uint32_t kWaitFailed = 0xFFFFFFFF;
  // SuspendThread's and ResumeThread's answer when there is no thread.
  static constexpr std::uint32_t kSuspendFailed = 0xFFFFFFFF;

  // The record of this class; it has no creation function of its own.
  static const RuntimeClass kRuntimeClass;

  FrameworkThread();
  virtual ~FrameworkThread();
  FrameworkThread(const FrameworkThread&) = delete;
  FrameworkThread& operator=(const FrameworkThread&) = delete;

  virtual const RuntimeClass& GetRuntimeClass() const;

  // False when the thread could not be made (the error is in LastSystemError()) or this
  // object has made its thread already.
  [[nodiscard]] bool CreateThread();

  virtual bool InitInstance();
  virtual std::uint32_t Run();
  virtual std::uint32_t ExitInstance();

  bool AutoDelete() const { return autoDelete_; }
  // Requires: the thread is not yet created.
  void SetAutoDelete(bool autoDelete) { autoDelete_ = autoDelete; }

  // Whether the thread was created; it stays true after the thread has ended.
  bool HasThread() const { return created_; }
  Thread& ThreadHandle() { return thread_; }

  // False when there is no thread; otherwise `code` is kStillActive while the thread runs.
  bool GetExitCode(std::uint32_t& code) const;
  // kWaitObject0 once the thread has ended, kWaitTimeout when the time ran out first,
  // kWaitFailed when there is no thread. Negative: no limit. On the thread itself it is
  // PauseFor(timeoutMs), and without limit it fails at once instead of waiting for ever.
  std::uint32_t WaitFor(std::int32_t timeoutMs);
  // Asks the thread to end with `exitCode` (see the contract). False when there is no
  // thread or it has ended.
  bool RequestTermination(std::uint32_t exitCode);
  // Raise or lower the suspend count; both answer the count before the call.
  std::uint32_t SuspendThread();
  std::uint32_t ResumeThread();

 protected:
  // On the thread itself: blocks while the suspend count is above zero.
  void HoldWhileSuspended();
  // On the thread itself: the wait of a thread on its own end, which cannot come while it
  // waits, so it answers kWaitTimeout after `milliseconds`.
  std::uint32_t PauseFor(std::int32_t milliseconds);

 private:
  static std::uint32_t Entry(void* param);

  bool autoDelete_ = true;
  bool created_ = false;

  std::mutex suspendMutex_;
  std::condition_variable resumed_;
  std::uint32_t suspendCount_ = 0;  // guarded by suspendMutex_

  // Last, so that it is released first.
  Thread thread_;
};

}  // namespace port::platform

#endif  // PORT_PLATFORM_FRAMEWORKTHREAD_H
