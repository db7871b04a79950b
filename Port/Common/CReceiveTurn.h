// Who may take datagrams from the port's socket: the receiver thread, or one reader in Read.
//
// A reader that waits in Read for large datagrams receives them itself while it holds the
// turn: one at a time straight into its destination, or, when several fit, a batch that it
// copies out while its own cache still holds it. The system's copy then lands in memory of
// the thread that uses it. With the receiver thread copying into the buffer and the reader
// copying out, the bytes cross between two processors' caches on the way, which costs more
// than the copy itself from 8 KiB on.
//
// Only one party receives at a time, so datagrams keep their order: the receiver thread
// offers the turn only between two receives, the reader takes the bytes already buffered
// before it receives, and nothing else appends while a reader holds it.
//
//   kReceiver --Ask-----------> kAsked       a reader wants it
//   kAsked    --ReceiverMay---> kOffered     offered between two receives (or refused)
//   kOffered  --Take----------> kReader      the reader holds it
//   kReader   --Keep----------> kOffered     Read returned with data: offered to the next
//   kOffered  --ReceiverMay---> kReceiver    taken back when left unclaimed for kOfferNanos
//   kReader   --Release-------> kReceiver
//
// A turn is never held across a wait: the holder looks at what is there and gives the turn
// back. A holder that slept or yielded would leave the socket unread while the receiver
// thread stands aside; an offer left unclaimed goes back to the receiver thread by itself.
//
// Only a stream of large datagrams is worth it: for small ones the receiver thread's batch
// and the buffer keep up with a bare receive loop, and a hand-over of the turn costs more
// than it saves. Whoever receives says which kind of stream it sees (SetLarge), and readers
// ask only while it is large.
#ifndef PORT_COMMON_CRECEIVETURN_H
#define PORT_COMMON_CRECEIVETURN_H

#include <atomic>
#include <chrono>
#include <cstdint>

class CReceiveTurn {
 public:
  using Clock = std::chrono::steady_clock;

  // The longest a reader waits for the answer to its request. The receiver thread answers
  // between two receives, within microseconds while datagrams flow; when it waits for the
  // next datagram itself, the reader does better waiting for the buffer.
  static constexpr std::int64_t kAnswerMicros = 50;

  // How long an offer stands. A host reading in a loop comes back within a microsecond or
  // two; one that does not must not leave the socket unread for longer than its queue lasts
  // at full speed (three 65000-byte datagrams with the default buffer: about 20 us on
  // loopback).
  static constexpr std::int64_t kOfferNanos = 5000;

  // Receiver thread, before each receive: whether it may receive now. Offers the turn to a
  // reader that asked (refuses it without `offer`), and takes back an offer left unclaimed
  // for kOfferNanos.
  bool ReceiverMay(bool offer);
  // Whether a reader is asking: a receiver watching its socket stops, to answer.
  bool Asked() const { return state_.load(std::memory_order_relaxed) == kAsked; }

  // Reader: claims a standing offer. True when the caller holds the turn now.
  bool Take();
  // Reader: asks for the turn and waits until `end` for the answer, yielding the processor
  // (the receiver thread keeps receiving meanwhile). True when the caller holds the turn;
  // false with the request withdrawn or refused.
  bool Ask(Clock::time_point end);
  // Holder: offers the turn to the next Read (see kOfferNanos).
  void Keep() { Offer(kReader); }
  // Holder: gives the turn back to the receiver thread.
  void Release() { state_.store(kReceiver, std::memory_order_release); }

  // Whether the receiver thread offers the turn at all: not on a crowded processor, where it
  // would refuse each request after making the reader wait for the answer.
  void SetOffering(bool offering) {
    if (offering_.load(std::memory_order_relaxed) != offering) {
      offering_.store(offering, std::memory_order_relaxed);
    }
  }
  // Whether a reader's request is worth making now: large datagrams, and offers being made.
  bool WorthAsking() const {
    return large_.load(std::memory_order_relaxed) && offering_.load(std::memory_order_relaxed);
  }

  // Whether the datagrams coming are large ones, as the last receive found.
  void SetLarge(bool large) {
    if (large_.load(std::memory_order_relaxed) != large) {
      large_.store(large, std::memory_order_relaxed);
    }
  }
  bool Large() const { return large_.load(std::memory_order_relaxed); }

 private:
  enum State : int { kReceiver, kAsked, kOffered, kReader };

  // From `from` to kOffered, stamped now. False when the state was not `from`.
  bool Offer(int from);
  static std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
  }

  std::atomic<int> state_{kReceiver};
  // When the standing offer was made; written before the state turns to kOffered.
  std::atomic<std::int64_t> offeredAt_{0};
  std::atomic<bool> large_{false};
  std::atomic<bool> offering_{true};
};

#endif  // PORT_COMMON_CRECEIVETURN_H
