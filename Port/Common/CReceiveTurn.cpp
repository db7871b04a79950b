#include "Port/Common/CReceiveTurn.h"

#include <thread>

bool CReceiveTurn::ReceiverMay(bool offer) {
  int state = state_.load(std::memory_order_acquire);
  if (state == kAsked) {
    // Between two receives: nothing of the receiver's is in flight.
    if (offer) {
      return !Offer(kAsked) && state_.load(std::memory_order_acquire) == kReceiver;
    }
    return state_.compare_exchange_strong(state, kReceiver, std::memory_order_acq_rel) ||
           state == kReceiver;
  }
  if (state == kOffered && Now() - offeredAt_.load(std::memory_order_relaxed) >= kOfferNanos) {
    // Nobody came for it: the socket must not go unread.
    return state_.compare_exchange_strong(state, kReceiver, std::memory_order_acq_rel);
  }
  return state == kReceiver;
}

bool CReceiveTurn::Take() {
  int state = kOffered;
  return state_.compare_exchange_strong(state, kReader, std::memory_order_acq_rel);
}

bool CReceiveTurn::Ask(Clock::time_point end) {
  int state = kReceiver;
  if (!state_.compare_exchange_strong(state, kAsked, std::memory_order_acq_rel)) {
    // Another reader holds or asks for it, or an offer stands for another.
    return false;
  }
  while (state_.load(std::memory_order_acquire) == kAsked) {
    if (Clock::now() >= end) {
      state = kAsked;
      if (state_.compare_exchange_strong(state, kReceiver, std::memory_order_acq_rel)) {
        return false;
      }
      break;  // answered just now
    }
    std::this_thread::yield();
  }
  return Take();
}

bool CReceiveTurn::Offer(int from) {
  // The stamp goes first, so that a receiver that sees the offer sees its time too. When the
  // exchange fails no offer stands (only a withdrawal can have come between), so the stamp
  // dates nothing.
  const std::int64_t now = Now();
  offeredAt_.store(now, std::memory_order_relaxed);
  return state_.compare_exchange_strong(from, kOffered, std::memory_order_acq_rel);
}
