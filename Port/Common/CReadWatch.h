// How long a reader watches for data before it goes to sleep, learned from the waits before.
//
// Sleeping costs two wake-ups on the way back (the receiver thread's, then the reader's),
// where a reader that watches pays one. Watching pays off when the data comes within the
// watch, and only burns processor time when it does not. So the watch follows the traffic:
// a wait that ended with data after sleeping, soon enough to have been caught, lengthens it
// to twice that wait; a wait caught while watching keeps it near twice its length; a wait
// that ran out, or data that came too late to be worth watching for, halves it. Between
// kMinMicros and kMaxMicros: a reader waiting with nothing coming watches kMinMicros per
// Read after a few time-outs.
//
// Shared by every reader of a port, without a lock: each reading and update is one atomic
// step, and a lost update only makes one watch a little longer or shorter.
#ifndef PORT_COMMON_CREADWATCH_H
#define PORT_COMMON_CREADWATCH_H

#include <atomic>
#include <cstdint>

class CReadWatch {
 public:
  static constexpr std::int32_t kMinMicros = 50;
  static constexpr std::int32_t kMaxMicros = 1000;

  // The watch for the next wait.
  std::int32_t Micros() const { return micros_.load(std::memory_order_relaxed); }
  // Data came `waitedMicros` after the wait began, while watching.
  void Caught(std::int64_t waitedMicros);
  // Data came `waitedMicros` after the wait began, after sleeping.
  void Woken(std::int64_t waitedMicros);
  // Nothing came within the time-out.
  void RanOut();

 private:
  void Set(std::int64_t micros);

  std::atomic<std::int32_t> micros_{kMinMicros};
};

#endif  // PORT_COMMON_CREADWATCH_H
