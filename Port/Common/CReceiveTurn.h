// Who may take datagrams from the port's socket: the receiver thread, or one reader in Read.
//
// A reader that waits in Read for large datagrams receives them itself, straight into its
// destination, while it holds the turn: the system's copy then lands in memory of the
// thread that uses it, and the receive buffer is skipped. With the receiver thread copying
// into the buffer and the reader copying out, the bytes cross between two processors' caches
// on the way, which costs more than the copy itself at 64 KB.
//
// Only one party receives at a time, so datagrams keep their order: the receiver thread
// hands the turn over only between two receives, the reader takes the bytes already
// buffered before it receives, and nothing else appends while a reader holds it.
//
//   receiver thread              reader
//   kReceiver -----------------> kAsked        Ask: a reader wants it
//   kAsked    --ReceiverMay----> kReader       handed over between two receives
//   kReader   -----------------> kKept         Keep: Read returned with data, the turn kept
//   kKept     -----------------> kReader       TakeKept: the next Read takes it back at once
//   kKept     --ReceiverMay----> kReceiver     taken back when kept unused for kKeepNanos
//   kReader / kAsked ----------> kReceiver     Release / Withdraw
//
// A reader that asks and is not answered within its watch withdraws: the receiver thread is
// blocked in a receive then, and delivers through the buffer as always.
//
// Only a stream of large datagrams is worth it: for small ones the receiver thread takes a
// batch with one system call and a Read takes many of them with one copy, where a reader
// receiving itself would pay a system call per datagram. Whoever receives says which kind
// of stream it sees (SetLarge), and readers ask only while it is large.
#ifndef PORT_COMMON_CRECEIVETURN_H
#define PORT_COMMON_CRECEIVETURN_H

#include <atomic>
#include <chrono>
#include <cstdint>

class CReceiveTurn {
 public:
  using Clock = std::chrono::steady_clock;

  // How long a reader keeps the turn after a Read that took data. A host reading in a loop
  // comes back within a microsecond or two; one that does not must not leave the socket
  // unread for longer than its queue lasts at full speed (three 65000-byte datagrams with
  // the default buffer: about 20 us on loopback).
  static constexpr std::int64_t kKeepNanos = 5000;

  // Receiver thread, before each receive: whether it may receive now. Hands the turn to a
  // reader that asked, and takes back one kept unused for kKeepNanos.
  bool ReceiverMay();
  // Whether a reader is asking: a receiver watching its socket stops, to hand over.
  bool Asked() const { return state_.load(std::memory_order_relaxed) == kAsked; }

  // Reader: takes a turn that a reader kept. True when the caller holds the turn now.
  bool TakeKept();
  // Reader: asks for the turn and waits until `end` for it, yielding the processor. True
  // when the caller holds the turn; false with the request withdrawn.
  bool Ask(Clock::time_point end);
  // Holder: keeps the turn for the next Read (see kKeepNanos).
  void Keep();
  // Whether the datagrams coming are large ones, as the last receive found.
  void SetLarge(bool large) {
    if (large_.load(std::memory_order_relaxed) != large) {
      large_.store(large, std::memory_order_relaxed);
    }
  }
  bool Large() const { return large_.load(std::memory_order_relaxed); }

  // Holder: gives the turn back to the receiver thread.
  void Release() { state_.store(kReceiver, std::memory_order_release); }

 private:
  enum State : int { kReceiver, kAsked, kReader, kKept };

  static std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
  }

  std::atomic<int> state_{kReceiver};
  std::atomic<bool> large_{false};
  // When the turn was last kept; written before the state turns to kKept.
  std::atomic<std::int64_t> keptSince_{0};
};

#endif  // PORT_COMMON_CRECEIVETURN_H
