#include "Port/Common/CCrowdedPause.h"

#include <algorithm>

bool CCrowdedPause::Yielded(Clock::time_point yielded, Clock::time_point back) {
  if (back - yielded <= slowYield_) {
    return false;
  }
  // Soon after the last pause: the crowd is still there.
  const bool again = until_ != Clock::time_point{} && back < until_ + kMaxPause;
  pause_ = again ? std::min<Clock::duration>(2 * pause_, kMaxPause) : kMinPause;
  until_ = back + pause_;
  return true;
}
