// How long a thread watches for data before it goes to sleep, learned from the waits before.
//
// Sleeping costs a wake-up on the way back, where a thread that watches pays none. Watching
// pays off when the data comes within the watch, and only burns processor time when it does
// not. So the watch follows the traffic: a wait that ended with data after sleeping, soon
// enough to have been caught, lengthens it to twice that wait; a wait caught while watching
// keeps it near twice its length; a wait that ran out, or data that came too late to be worth
// watching for, halves it. Between the bounds given at construction, starting at the lower:
// a port's readers watch at least 50 us per Read (CPortBase), its receiver thread nothing at
// all once the datagrams stop coming (CUdpPort).
//
// Shared by every watching thread, without a lock: each reading and update is one atomic
// step, and a lost update only makes one watch a little longer or shorter.
#ifndef PORT_COMMON_CREADWATCH_H
#define PORT_COMMON_CREADWATCH_H

#include <atomic>
#include <cstdint>

class CReadWatch {
 public:
  // Requires: 0 <= minMicros <= maxMicros.
  constexpr CReadWatch(std::int32_t minMicros, std::int32_t maxMicros)
      : min_(minMicros), max_(maxMicros), micros_(minMicros) {}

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

  const std::int32_t min_;
  const std::int32_t max_;
  std::atomic<std::int32_t> micros_;
};

#endif  // PORT_COMMON_CREADWATCH_H
