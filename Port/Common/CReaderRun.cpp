/*
 * Dates a run from the gaps between successive looks, kept in two relaxed atomics.
 */
#include "Port/Common/CReaderRun.h"

CReaderRun::Clock::duration CReaderRun::Look(Clock::time_point now) {
  constexpr Clock::rep kGap =
      std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(kGapMicros)).count();
  const Clock::rep at = now.time_since_epoch().count();
  const Clock::rep last = lastLook_.exchange(at, std::memory_order_relaxed);
  Clock::rep start = runStart_.load(std::memory_order_relaxed);
  // Looks at 1000, 1150 and 1400 us: the last gap is 250, so the run restarts and the answer is 0.
  if (at - last > kGap) {
    start = at;
    runStart_.store(start, std::memory_order_relaxed);
  }
  return Clock::duration(at - start);
}
