// When a thread that watches for data (yielding the processor between looks) should stop
// watching for a while, because its processor is shared with threads that do not wait.
//
// There a yield gives the processor away for a whole time slice (4 ms measured), and every
// further yield would cost as much, while a thread blocked in the system is woken at once.
// A yield that took longer than the watch may last is taken as that sign: watching pauses,
// first briefly, so that one stray slice costs little, and twice as long each time the sign
// comes back soon after the last pause, up to kMaxPause, so that a flood on few processors
// loses at most one slice per kMaxPause.
//
// Safe for concurrent use without a lock: each reading and update is one atomic step, and
// of two threads that see a slow yield at once one update may be lost, which only makes one
// pause shorter.
#ifndef PORT_COMMON_CCROWDEDPAUSE_H
#define PORT_COMMON_CCROWDEDPAUSE_H

#include <atomic>
#include <chrono>

class CCrowdedPause {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kMinPause = std::chrono::milliseconds(5);
  static constexpr Clock::duration kMaxPause = std::chrono::seconds(1);

  // `slowYield`: a yield that takes longer is the sign of a crowded processor.
  explicit CCrowdedPause(Clock::duration slowYield) : slowYield_(slowYield) {}

  // Whether watching is paused at `now`.
  bool Paused(Clock::time_point now) const { return now < Until(); }
  // A yield went from `yielded` to `back`. Answers whether it was slow; watching is then
  // paused from `back` on.
  bool Yielded(Clock::time_point yielded, Clock::time_point back);
  // The end of the current or last pause (the clock's epoch before any).
  Clock::time_point Until() const {
    return Clock::time_point(Clock::duration(until_.load(std::memory_order_relaxed)));
  }

 private:
  const Clock::duration slowYield_;
  std::atomic<Clock::rep> pause_{kMinPause.count()};
  std::atomic<Clock::rep> until_{0};
};

#endif  // PORT_COMMON_CCROWDEDPAUSE_H
