/*
 * Decides from relaxed time stamps whether the receiver thread or a reader goes to the socket. The
 * receiver asks ReceiverAsideMicros before a take and spends a non-zero answer in Nap, whose
 * overrun, like that of a slow receive, is judged in ReceiverRan. Long holds by readers come in
 * through ReaderHeld. The two sides meet in readersOffUntil_: a held-up reader sets it, a late
 * receiver clears it.
 */
#include "Port/Common/CReceiveGate.h"

#include "Port/Platform/Thread.h"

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
    // Answered before the policy is looked at, so one HandBack lets the receiver in once even
    // under a forced kReaders.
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
  const Clock::time_point at = Clock::now();
  if (ReadersHeldUp(at)) {
    // Readers take nothing meanwhile: standing aside would only leave the socket to overflow.
    return 0;
  }
  const std::int64_t now = Nanos(at);
  const std::int64_t fresh = kReaderFreshMicros * 1000;
  const std::int64_t read = lastRead_.load(std::memory_order_relaxed);
  const bool reading = read != 0 && now - read < fresh;
  if (reading && buffered > 0 && buffered < kCatchUpBytes) {
    // The reader is about to catch up: the buffer runs dry, and the reader takes the socket.
    return kReaderFreshMicros;
  }
  const std::int64_t last = lastTake_.load(std::memory_order_relaxed);
  if (last == 0) {
    return 0;
  }
  const std::int64_t left = fresh - (now - last);
  // Rounds up, so that the nap does not end before the stamp has aged out: 20300 ns left give 21
  // us, and 1 ns gives 1 instead of 0.
  return left > 0 ? (left + 999) / 1000 : 0;
}

void CReceiveGate::ReaderHeld(Clock::time_point took, Clock::time_point left) {
  // Yielded comes first, so that heldUp_ hears of each hold even while the receiver's own lateness
  // keeps the pause from being published.
  if (heldUp_.Yielded(took, left) && !receiverLate_.Paused(left)) {
    readersOffUntil_.store(Nanos(heldUp_.Until()), std::memory_order_relaxed);
  }
}

bool CReceiveGate::ReadersHeldUp(Clock::time_point now) const {
  const Policy policy = GetPolicy();
  if (policy != Policy::kMeasured) {
    return policy == Policy::kReceiver;
  }
  return Nanos(now) < readersOffUntil_.load(std::memory_order_relaxed);
}

void CReceiveGate::Nap(std::int64_t micros) {
  naps_.fetch_add(1, std::memory_order_relaxed);
  const Clock::time_point asked = Clock::now();
  port::platform::Thread::SleepMicros(static_cast<std::int32_t>(micros));
  ReceiverRan(asked + std::chrono::microseconds(micros), Clock::now());
}

void CReceiveGate::ReceiverReceived(Clock::time_point asked, Clock::time_point done) {
  if (done - asked <= std::chrono::microseconds(kHeldUpMicros)) {
    return;
  }
  const port::platform::Thread::Stalls stalls = port::platform::Thread::CountStalls();
  const bool known = stalls.preemptions >= 0 && receiverStalls_.preemptions >= 0;
  const bool ownWork = known && stalls.preemptions == receiverStalls_.preemptions &&
                       stalls.pageFaults != receiverStalls_.pageFaults;
  // The baseline moves only at an overrun, so the next comparison also spans the short receives in
  // between.
  receiverStalls_ = stalls;
  if (!ownWork) {
    ReceiverRan(asked, done);
  }
}

void CReceiveGate::ReceiverRan(Clock::time_point due, Clock::time_point done) {
  if (receiverLate_.Yielded(due, done)) {
    readersOffUntil_.store(0, std::memory_order_relaxed);
  }
}
