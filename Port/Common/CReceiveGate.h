// Who takes datagrams from a port's socket: its receiver thread, or a reader in Read.
//
// One mutex, the gate, is held for "take datagrams from the socket and publish them" (into
// the receive buffer, to the data handler, or into a reader's destination), so datagrams
// keep their order whoever takes them. Nobody waits for the gate in the system: the
// receiver thread waits for the socket without it, and a reader only tries it (TryTake)
// and takes the ordinary road through the buffer when it is held. A reader takes from the
// socket only when the buffer is empty, so what it takes comes after everything buffered.
//
// A receiver thread that woke for every datagram would take the socket from a reader that
// keeps up with the stream (its wake-ups and drains into the buffer halved large Reads), so
// it stands aside while a reader keeps taking: a reader stamps each take, and the receiver
// leaves the socket alone until kReaderFreshMicros have passed since the last stamp. A
// reader that falls behind (its processor away for a time slice, its host busy) stops
// stamping, and the receiver takes the socket back within that time, before the socket's
// queue overflows. While a reader drains a small backlog (kCatchUpBytes) the receiver leaves
// it to run dry, so that the reader gets back to the socket; a larger one it keeps adding
// to: the socket's queue lasts only some datagrams. Nothing is asked or answered: each side
// decides from what it sees.
//
// A reader that loses its processor while it holds the gate (beside a busy thread, for a
// time slice of some milliseconds) keeps the receiver thread off the socket as long, and a
// paced stream overflows the socket's queue meanwhile. The reader sees it itself, as a hold
// that lasted far longer than any take (kHeldUpMicros), and readers then leave the socket
// alone for a while (CCrowdedPause: 5 ms, doubling while it recurs, up to 1 s):
// the buffer serves them, and the receiver never stands aside for them meanwhile. Unless
// the receiver thread loses its own processor as well (a receive or a nap of its own that
// overran by as much, but not a receive that only met fresh pages of the buffer): it
// then has no processor to spare for the buffer's second copy, a reader that takes the
// socket itself takes more however often it is held up, and the readers get the socket
// back at once.
//
// ForceForTest fixes the decision for the suite, so that a hand-over happens on any machine.
#ifndef PORT_COMMON_CRECEIVEGATE_H
#define PORT_COMMON_CRECEIVEGATE_H

#include <atomic>
#include <chrono>
#include <cstdint>

#include "Port/Common/CCrowdedPause.h"
#include "Port/Platform/RecursiveMutex.h"
#include "Port/Platform/Thread.h"

class CReceiveGate {
 public:
  using Clock = std::chrono::steady_clock;

  // How long after a reader's last take the receiver thread stays off the socket. Bounded
  // by how long the socket's default queue lasts (three 65000-byte datagrams: 120 us at one
  // every 40 us), less the overrun of the receiver's sleep (up to 30 us measured with a
  // 1 us timer slack). See docs/PERFORMANCE.md, "Tuning constants".
  static constexpr std::int64_t kReaderFreshMicros = 50;

  // A backlog this small, with a reader taking from it, is left to run dry: the reader
  // drains it faster than the socket's default queue fills (four 65000-byte datagrams,
  // 20 to 40 us of copying against 120 us of a paced stream's queue).
  static constexpr std::int32_t kCatchUpBytes = 256 << 10;

  // A reader's hold of the gate that lasted longer than this lost its processor meanwhile: a
  // take lasts some tens of microseconds (a batch of 32 datagrams of 8 KiB, one of 65000
  // bytes), a time slice some milliseconds. Measured by the reader, not by how long the
  // receiver thread waited: that wait includes its own wake-up, which on a virtual machine's
  // idle processor alone can last as long. See docs/PERFORMANCE.md, "Tuning constants".
  static constexpr std::int64_t kHeldUpMicros = 200;

  enum class Policy : int {
    kMeasured,  // readers take when it pays; the receiver stands aside while they keep up
    kReaders,   // readers take whenever they can; the receiver only where they cannot
    kReceiver,  // readers never take
  };
  void ForceForTest(Policy policy) { policy_.store(policy, std::memory_order_relaxed); }
  Policy GetPolicy() const { return policy_.load(std::memory_order_relaxed); }

  // The gate while held by one thread; empty when a try found it held. A reader's hold
  // tells the gate how long it lasted.
  class Held {
   public:
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
      if (gate_ != nullptr) Release(took_ != Clock::time_point{} ? Clock::now() : took_);
    }
    bool owns_lock() const { return gate_ != nullptr; }
    // Leaves the gate now; a reader's hold ended at `left` (a time the reader read anyway,
    // so that a take costs no look at the clock more).
    void Release(Clock::time_point left) {
      if (gate_ == nullptr) return;
      gate_->gate_.Unlock();
      if (took_ != Clock::time_point{}) gate_->ReaderHeld(took_, left);
      gate_ = nullptr;
    }

   private:
    friend class CReceiveGate;
    Held(CReceiveGate* gate, Clock::time_point took) : gate_(gate), took_(took) {}
    CReceiveGate* gate_;
    Clock::time_point took_;  // a reader's: when it took the gate
  };
  // The receiver thread, and the setters of the delivery, hold the gate for what they do.
  Held Hold() {
    gate_.Lock();
    return Held(this, Clock::time_point{});
  }
  // A reader held the gate from `took` to `left` (its hold tells it; public for the suite,
  // which gives the times).
  void ReaderHeld(Clock::time_point took, Clock::time_point left);
  // Whether readers leave the socket alone at `now`: a reader lost its processor while it
  // held the gate not long ago.
  bool ReadersHeldUp(Clock::time_point now) const;
  // Whether the receiver thread had its processor when it last needed it, by `now` (no nap
  // or receive of its own overran lately): a reader may then leave the socket to it. Always
  // where the suite fixed the decision, so that a forced road stays what it was forced to.
  bool ReceiverHasProcessor(Clock::time_point now) const {
    return GetPolicy() == Policy::kMeasured && !receiverLate_.Paused(now);
  }
  // A reader at `now`: the gate if it is free, else an empty hold (the reader takes the
  // ordinary road).
  Held TryTake(Clock::time_point now = Clock::now()) {
    return gate_.TryLock() ? Held(this, now) : Held(nullptr, Clock::time_point{});
  }

  // A reader took datagrams from the socket, by `at`.
  void ReaderTook(Clock::time_point at = Clock::now()) {
    lastTake_.store(Nanos(at), std::memory_order_relaxed);
  }
  // A reader took bytes from the buffer.
  void ReaderRead() { lastRead_.store(Now(), std::memory_order_relaxed); }
  // A reader leaves the socket to the receiver thread at once: its receive failed (the
  // receiver meets the failure itself), or the datagram queued first does not fit its Read.
  void HandBack() {
    lastTake_.store(0, std::memory_order_relaxed);
    failed_.store(true, std::memory_order_relaxed);
  }
  // Whether a reader took within kReaderFreshMicros: it may look at the socket again while
  // it watches, since the receiver stands aside for it.
  bool ReaderFresh() const;
  // Receiver thread: how many microseconds it stays off the socket from now, 0 to take it;
  // it stands aside only where a reader can take (no data handler, the port's own delivery).
  // `buffered`: what the receive buffer holds.
  std::int64_t ReceiverAsideMicros(std::int32_t buffered);
  // Receiver thread: stays off the socket for `micros` (1 to 1000, an answer of
  // ReceiverAsideMicros), and notes whether it got its processor back in time.
  void Nap(std::int64_t micros);
  // Receiver thread: it enters (true) or leaves (false) its wait for the socket, after which
  // it looks at the road again before it takes.
  void ReceiverWaits(bool waiting) { receiverWaits_.store(waiting, std::memory_order_relaxed); }
  // For the suite, which changed the road: whether the receiver thread will look at it before
  // its next take, since it waits for the socket or began a nap after `napsBefore` (it naps
  // only where it stands aside). A take it began under the old road has then ended.
  bool ReceiverLooksAgain(std::int64_t napsBefore) const {
    return receiverWaits_.load(std::memory_order_relaxed) ||
           naps_.load(std::memory_order_relaxed) != napsBefore;
  }
  std::int64_t Naps() const { return naps_.load(std::memory_order_relaxed); }
  // Receiver thread: something it does that needs no wait, a receive or the end of a nap,
  // was due at `due` and done at `done`. Public for the suite, which gives the times.
  void ReceiverRan(Clock::time_point due, Clock::time_point done);
  // Receiver thread: a receive asked at `asked` answered at `done`. One that overran counts
  // as in ReceiverRan, unless the thread met page faults and did not lose its processor
  // since the last such look (Thread::CountStalls): a receive into the buffer runs long for
  // its own work at the first touch of fresh pages (some ms on a virtual machine), which
  // says nothing of a crowded processor. Other overruns do: the system's own work on the
  // thread's processor (a flood's deliveries) takes it without a preemption.
  void ReceiverReceived(Clock::time_point asked, Clock::time_point done);

 private:
  static std::int64_t Now() { return Nanos(Clock::now()); }

  static std::int64_t Nanos(Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  }

  // Re-entrant only because that is the platform's lock; nobody takes it twice.
  port::platform::RecursiveMutex gate_;
  // When a reader last took, in nanoseconds of Clock; 0 for never or taken back.
  std::atomic<std::int64_t> lastTake_{0};
  // When a reader last took from the buffer, as lastTake_.
  std::atomic<std::int64_t> lastRead_{0};
  std::atomic<bool> failed_{false};
  std::atomic<Policy> policy_{Policy::kMeasured};
  // The readers' holds that lasted too long, and the end of the readers' pause that follows,
  // in nanoseconds of Clock.
  CCrowdedPause heldUp_{std::chrono::microseconds(kHeldUpMicros)};
  // The receiver's own naps and receives that overran (receiver only).
  CCrowdedPause receiverLate_{std::chrono::microseconds(kHeldUpMicros)};
  // Thread::CountStalls at the receiver's last look, -1 before any (receiver only).
  port::platform::Thread::Stalls receiverStalls_{-1, -1};
  std::atomic<std::int64_t> readersOffUntil_{0};
  std::atomic<std::int64_t> naps_{0};
  std::atomic<bool> receiverWaits_{false};
};

#endif  // PORT_COMMON_CRECEIVEGATE_H
