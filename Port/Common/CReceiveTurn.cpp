#include "Port/Common/CReceiveTurn.h"

#include <thread>

bool CReceiveTurn::ReceiverMay() {
  int state = state_.load(std::memory_order_acquire);
  if (state == kAsked) {
    // Between two receives: nothing of the receiver's is in flight.
    return !state_.compare_exchange_strong(state, kReader, std::memory_order_acq_rel) &&
           state == kReceiver;
  }
  if (state == kKept && Now() - keptSince_.load(std::memory_order_relaxed) >= kKeepNanos) {
    // The reader did not come back: its socket must not go unread.
    return state_.compare_exchange_strong(state, kReceiver, std::memory_order_acq_rel);
  }
  return state == kReceiver;
}

bool CReceiveTurn::TakeKept() {
  int state = kKept;
  return state_.compare_exchange_strong(state, kReader, std::memory_order_acq_rel);
}

bool CReceiveTurn::Ask(Clock::time_point end) {
  int state = kReceiver;
  if (!state_.compare_exchange_strong(state, kAsked, std::memory_order_acq_rel)) {
    // Another reader holds or asks for it.
    return false;
  }
  while (state_.load(std::memory_order_acquire) == kAsked) {
    if (Clock::now() >= end) {
      state = kAsked;
      if (state_.compare_exchange_strong(state, kReceiver, std::memory_order_acq_rel)) {
        return false;
      }
      // Handed over just now.
      break;
    }
    std::this_thread::yield();
  }
  return state_.load(std::memory_order_acquire) == kReader;
}

void CReceiveTurn::Keep() {
  keptSince_.store(Now(), std::memory_order_relaxed);
  state_.store(kKept, std::memory_order_release);
}
