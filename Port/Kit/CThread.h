// A looping worker: calls a callback with its argument over and over on its own thread,
// pausing 5 ms after every call, until it is stopped.
//
// Contract:
// - One controlling thread calls Start, Stop, Suspend, Resume and IsRunning; the worker
//   thread runs Run and the callback. A CThread is started at most once.
// - Start answers false when the thread could not be made, when no callback is given or
//   when this worker was started before. The worker raises its running flag as its loop
//   begins, so IsRunning may still be false for a moment after Start.
// - Suspend (while running) raises the suspend count; the worker holds before its next
//   callback turn until the count is back to zero. Resume (while running) brings it back
//   to zero at once, however often it was suspended.
// - Stop resumes the worker and lowers the flag; the worker finishes its current turn and
//   ends by itself with exit code 0, without the pause after it. When it has not ended
//   150 ms after Stop, its cancellation is requested: it then ends at the callback's next
//   cancellation point with exit code 1. Those are the platform's (Thread.h): on Linux most
//   blocking system calls, such as a sleep or a read; on Windows only the library's own
//   waits (Thread::SleepFor, the kit's event and thread waits, a port's Read), never a call
//   of the system's that the callback makes itself. Stop waits up to 10 s for that. Stop
//   also ends a worker whose loop has not begun yet: it never begins.
// - Destruction stops the worker and waits for its thread to end, without limit if the
//   callback never reaches a cancellation point: the thread uses this object.
// - Every exception of the callback is caught and dropped; the loop goes on.
// - The callback must not call Stop on its own worker.
#ifndef PORT_KIT_CTHREAD_H
#define PORT_KIT_CTHREAD_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "Port/Platform/FrameworkThread.h"
#include "Port/Platform/RuntimeClass.h"

class CThread : public port::platform::FrameworkThread {
 public:
  // The work of one turn; whatever it answers is ignored.
  using Callback = void (*)(void* argument);

  // The pause after every callback turn.
  static constexpr std::int32_t kPauseMs = 5;
  // How long Stop lets the worker end by itself before it asks for its cancellation.
  static constexpr std::int32_t kStopGraceMs = 150;
  // The exit code of a worker that was cancelled.
  static constexpr std::uint32_t kCancelledExitCode = 1;
  // How long Stop waits, after asking for the cancellation, for the worker to end.
  static constexpr std::int32_t kCancelWaitMs = 10000;

  // Class name "CThread", not serialisable, made by CreateObject.
  static const port::platform::RuntimeClass kRuntimeClass;
  // A new, unstarted worker; null when there was no memory for it.
  static std::unique_ptr<port::platform::FrameworkThread> CreateObject();

  CThread();
  ~CThread() override;

  const port::platform::RuntimeClass& GetRuntimeClass() const override;
  bool InitInstance() override;
  // The worker loop; answers 0, the exit code of a worker that ended by itself.
  std::uint32_t Run() override;
  std::uint32_t ExitInstance() override;

  // `name` may be null (then empty).
  [[nodiscard]] bool Start(void* argument, Callback callback, const char* name);
  void Stop();
  void Suspend();
  void Resume();
  bool IsRunning() const { return running_; }

 private:
  void ResumeFully();

  std::string name_;  // kept for the worker's owner; nothing reads it here
  // Raised by the worker as its loop begins; lowered by Stop and as the loop ends.
  std::atomic<bool> running_{false};
  // Raised by Stop: a loop that has not begun yet does not begin.
  std::atomic<bool> stopRequested_{false};
  // Written before the thread exists, read only by it afterwards.
  Callback callback_ = nullptr;
  void* argument_ = nullptr;
};

#endif  // PORT_KIT_CTHREAD_H
