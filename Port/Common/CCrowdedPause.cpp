/*
 * A slow yield stores a pause whose length and end time determine the next one.
 */
#include "Port/Common/CCrowdedPause.h"

#include <algorithm>

bool CCrowdedPause::Yielded(Clock::time_point yielded, Clock::time_point back) {
  if (back - yielded <= slowYield_) {
    return false;
  }
  // Soon after the last pause: the crowd is still there.
  const Clock::time_point until = Until();
  // Without the epoch check, a first slow yield at a clock reading below 1 s would count as a
  // repeat.
  const bool again = until != Clock::time_point{} && back < until + kMaxPause;
  // Repeats run 5, 10, 20 up to 640 ms, then 1000 instead of 1280.
  const Clock::duration pause =
      again ? std::min<Clock::duration>(2 * Clock::duration(pause_.load(std::memory_order_relaxed)),
                                        kMaxPause)
            : kMinPause;
  pause_.store(pause.count(), std::memory_order_relaxed);
  until_.store((back + pause).time_since_epoch().count(), std::memory_order_relaxed);
  return true;
}
