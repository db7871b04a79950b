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
// Used by one thread; no lock.
#ifndef PORT_COMMON_CCROWDEDPAUSE_H
#define PORT_COMMON_CCROWDEDPAUSE_H

#include <chrono>

class CCrowdedPause {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kMinPause = std::chrono::milliseconds(5);
  static constexpr Clock::duration kMaxPause = std::chrono::seconds(1);

  // `slowYield`: a yield that takes longer is the sign of a crowded processor.
  explicit CCrowdedPause(Clock::duration slowYield) : slowYield_(slowYield) {}

  // Whether watching is paused at `now`.
  bool Paused(Clock::time_point now) const { return now < until_; }
  // A yield went from `yielded` to `back`. Answers whether it was slow; watching is then
  // paused from `back` on.
  bool Yielded(Clock::time_point yielded, Clock::time_point back);
  // The end of the current or last pause (the clock's epoch before any).
  Clock::time_point Until() const { return until_; }

 private:
  const Clock::duration slowYield_;
  Clock::duration pause_ = kMinPause;
  Clock::time_point until_{};
};

#endif  // PORT_COMMON_CCROWDEDPAUSE_H
