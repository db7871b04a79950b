// One platform thread: start, timed join, detach, cancellation, priority.
//
// Contract:
// - Start runs entry(param) on a new thread at once. It answers false when no thread could
//   be made; the system's error code is then in LastSystemError() (LastError.h).
// - The exit code is what the entry answered, or the code given to RequestCancel when the
//   thread was cancelled (it then ends at its next cancellation point, unwinding its stack).
//   The cancellation points are the system's own on Linux (condition waits, sleeps, most
//   blocking calls). On Windows they are this layer's waits alone: SleepFor, JoinFor,
//   ManualEvent::WaitFor, PulsedEvent::Waiter::WaitFor and the socket receives, which
//   unwind with a type of the back end's own; code outside them is never interrupted.
//   While the thread runs, ExitCode answers kStillActive; before any Start it answers 0.
// - JoinFor waits up to timeoutMs (negative: no limit) for the thread to end; once it has
//   ended the thread is joined, and Joinable() turns false. It may be called again after a
//   time-out. HasEnded and ExitCode stay readable after the join. "Ended" is the end of the
//   thread's work: on Windows the system's own end of the thread, which waits for the
//   loader's lock, may follow the join; the thread keeps its DLL mapped until then.
// - Detach lets a running thread go on alone; the object then holds no thread. What the
//   thread needs of this object lives in a shared state, so the object may go first.
// - The destructor detaches a thread that is still held (it never blocks, never kills).
// - One owning thread calls the operations; they are not safe for concurrent use. The
//   thread itself may call IsCurrentThread, HasEnded and ExitCode.
// - An exception that escapes the entry ends the process, as on any other thread; entries
//   catch what they can handle. Cancellation's unwinding must not be swallowed (see
//   SwallowExceptions.h).
//
// Example:
//   Thread thread;
//   if (thread.Start(&Work, &context) && thread.JoinFor(2000)) use(thread.ExitCode());
#ifndef PORT_PLATFORM_THREAD_H
#define PORT_PLATFORM_THREAD_H

#include <cstdint>
#include <memory>

namespace port::platform {

class Thread {
 public:
  using Entry = std::uint32_t (*)(void* param);

  // The exit code answered while the thread is still running.
  static constexpr std::uint32_t kStillActive = 259;

  Thread();
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Requires: no thread held (never started, or joined or detached since).
  [[nodiscard]] bool Start(Entry entry, void* param);
  // Whether the object holds a thread (started and neither joined nor detached).
  bool Joinable() const;
  // True when the thread has ended and was joined within the time; false on a time-out or
  // when no thread is held.
  bool JoinFor(std::int32_t timeoutMs);
  void Detach();
  // Whether the thread has finished (its exit code is known). False when never started.
  bool HasEnded() const;
  std::uint32_t ExitCode() const;
  // Asks for the thread's cancellation; `exitCode` becomes its exit code. False when no
  // thread is held or it has already ended.
  bool RequestCancel(std::uint32_t exitCode);
  // Whether the calling thread is the thread held.
  bool IsCurrentThread() const;
  // Highest priority of the ordinary scheduling class that the process may set (on Linux
  // the lowest nice value its rights and RLIMIT_NICE allow, on Windows the highest level of
  // the process's priority class; never a real-time class), or idle scheduling.
  // False when no thread is held or the system refused; the error is in LastSystemError().
  bool SetHighestPriority();
  bool SetIdlePriority();

  // Sleeps the calling thread; a signal does not shorten it. Zero or negative: no sleep.
  // It is a cancellation point: a cancellation is acted on within 10 ms (at once on
  // Windows), never inside the system call itself.
  static void SleepFor(std::int32_t milliseconds);

  // Sleeps the calling thread for about `microseconds` (1 to 1000), for a thread that stays
  // off a resource for that long. On Linux the first call narrows the calling thread's timer
  // slack to 1 us, without which the sleep lasts 50 us more than asked; on Windows, whose
  // sleeps are counted in timer ticks, it sleeps at least a millisecond. Never a busy wait.
  // Not a cancellation point.
  static void SleepMicros(std::int32_t microseconds);

  // What took the calling thread's time besides its own instructions, counted since it
  // began: the times the system took its processor from it while it could still run (to run
  // another thread there), and the page faults it met (the first touch of fresh memory above
  // all). Both -1 where the system does not tell (Windows).
  struct Stalls {
    std::int64_t preemptions;
    std::int64_t pageFaults;
  };
  static Stalls CountStalls();

  // Tells the processor that the calling thread waits in a loop that watches memory: the
  // core's other thread runs meanwhile, and leaving the loop costs no pipeline flush. No
  // system call, and the thread keeps its processor.
  static void SpinPause() {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
  }
  // Everything about the thread, the system handle included, so that this header needs no
  // system header; the back end defines it. Shared with the thread itself, which may
  // outlive this object when detached.
  struct State;

 private:
  std::shared_ptr<State> state_;  // null before the first Start
};

// Keeps a cancellation from ending the calling thread for one scope, so that the thread is
// never unwound out of the code inside it; a cancellation requested meanwhile is acted on at
// the next cancellation point after the scope. Scopes nest.
class CancellationOff {
 public:
  [[nodiscard]] CancellationOff();
  ~CancellationOff();
  CancellationOff(const CancellationOff&) = delete;
  CancellationOff& operator=(const CancellationOff&) = delete;

 private:
  int previous_ = 0;  // The back end's state to restore.
};

// A number for the calling thread that no other thread of the process ever gets, unlike a
// system's thread id, which is reused once its thread has ended. (On 32-bit Windows the
// number has 32 bits: unique among the first 2^32 threads that ask.)
std::uint64_t CurrentThreadToken();

}  // namespace port::platform

#endif  // PORT_PLATFORM_THREAD_H
