#include "Port/Common/CReceiveGate.h"

bool CReceiveGate::ReaderFresh() const {
  switch (GetPolicy()) {
    case Policy::kReaders:
      return true;
    case Policy::kReceiver:
      return false;
    case Policy::kMeasured:
      break;
  }
  const std::int64_t last = lastTake_.load(std::memory_order_relaxed);
  return last != 0 && Now() - last < kReaderFreshMicros * 1000;
}

std::int64_t CReceiveGate::ReceiverAsideMicros(std::int32_t buffered) {
  // A plain look first: this runs before every take, and failures are rare.
  if (failed_.load(std::memory_order_relaxed) &&
      failed_.exchange(false, std::memory_order_relaxed)) {
    return 0;
  }
  switch (GetPolicy()) {
    case Policy::kReceiver:
      return 0;
    case Policy::kReaders:
      return kReaderFreshMicros;
    case Policy::kMeasured:
      break;
  }
  const std::int64_t now = Now();
  const std::int64_t fresh = kReaderFreshMicros * 1000;
  const std::int64_t read = lastRead_.load(std::memory_order_relaxed);
  const bool reading = read != 0 && now - read < fresh;
  if (draining_ || buffered >= kBacklogBytes) {
    // Until the backlog is gone, or no reader is left to drain it. A reader held up (by the
    // buffer's lock, by its processor) still counts: adding to the backlog would not help it.
    draining_ = buffered > 0 && readersIn_.load(std::memory_order_relaxed) > 0;
    if (draining_) {
      return kReaderFreshMicros;
    }
  }
  if (reading && buffered > 0 && buffered < kCatchUpBytes) {
    // The reader is about to catch up: the buffer runs dry, and the reader takes the socket.
    return kReaderFreshMicros;
  }
  const std::int64_t last = lastTake_.load(std::memory_order_relaxed);
  if (last == 0) {
    return 0;
  }
  const std::int64_t left = fresh - (now - last);
  return left > 0 ? (left + 999) / 1000 : 0;
}
