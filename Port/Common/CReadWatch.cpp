#include "Port/Common/CReadWatch.h"

#include <algorithm>

void CReadWatch::Caught(std::int64_t waitedMicros) {
  // Shrinks by an eighth at a time, so that one early datagram does not cut the watch short
  // for the next, later one.
  const std::int32_t now = Micros();
  Set(std::max(2 * waitedMicros, std::int64_t{now} - now / 8));
}

void CReadWatch::Woken(std::int64_t waitedMicros) {
  if (2 * waitedMicros <= max_) {
    Set(std::max(2 * waitedMicros, std::int64_t{Micros()}));
  } else {
    RanOut();
  }
}

void CReadWatch::RanOut() { Set(Micros() / 2); }

void CReadWatch::Set(std::int64_t micros) {
  micros_.store(static_cast<std::int32_t>(std::clamp<std::int64_t>(micros, min_, max_)),
                std::memory_order_relaxed);
}
