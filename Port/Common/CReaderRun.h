// When a port's reader began its current run on its processor, as far as the reader can
// tell from its own looks at the clock: a gap of more than kGapMicros between two looks
// means that it lost its processor in between (or that its host kept it elsewhere, which is
// the same to the port), and the run began at the later look.
//
// Beside a thread that never waits, a reader loses its processor every few milliseconds,
// for as long; one that loses it while it holds the receive gate keeps the receiver thread
// off the socket all that time. Early in a run it is least likely to.
//
// Safe for concurrent use without a lock: each look is two relaxed atomic steps. Readers of
// one port that look in turn hide each other's gaps, so that the run seems to last: they
// then leave the socket to the receiver more often, never less.
#ifndef PORT_COMMON_CREADERRUN_H
#define PORT_COMMON_CREADERRUN_H

#include <atomic>
#include <chrono>
#include <cstdint>

class CReaderRun {
 public:
  using Clock = std::chrono::steady_clock;
  // Longer than any pause between two looks of a reader that keeps its processor (a take
  // from the socket, a turn of the watch); shorter than a time slice.
  static constexpr std::int64_t kGapMicros = 200;

  // A look at `now`; answers how long the current run has lasted by then.
  Clock::duration Look(Clock::time_point now);

 private:
  std::atomic<Clock::rep> lastLook_{0};
  std::atomic<Clock::rep> runStart_{0};
};

#endif  // PORT_COMMON_CREADERRUN_H
