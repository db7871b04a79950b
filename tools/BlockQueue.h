// Received datagrams (or Read blocks) on their way from the receiving side (a Read thread, or the
// plug-in's receiver thread in the data handler) to the main loop, which prints and answers them.
//
// Push may be called on any thread and never blocks for long: it takes the queue's mutex
// for a move, and wakes the main loop through an eventfd that poll() watches, once for
// each time the queue turns non-empty. TakeAll is for the main loop alone.
//
// The queue holds at most kMaxQueuedBytes; beyond that the oldest blocks are dropped and
// counted, so that a stalled output (a full pipe) cannot make udpport grow without bound.
#ifndef TOOLS_BLOCKQUEUE_H
#define TOOLS_BLOCKQUEUE_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace udpport {

struct ReceivedBlock {
  std::string peer;  // the sender's dotted-quad address; empty when unknown (Read)
  std::vector<std::uint8_t> bytes;
  std::chrono::system_clock::time_point when;  // of arrival, for --timestamps
  std::optional<bool> echoed;  // whether the answer went out, when the handler sent one
};

class BlockQueue {
 public:
  static constexpr std::size_t kMaxQueuedBytes = 64u << 20;

  BlockQueue();
  ~BlockQueue();
  BlockQueue(const BlockQueue&) = delete;
  BlockQueue& operator=(const BlockQueue&) = delete;

  // False when the wake-up descriptor could not be made.
  [[nodiscard]] bool IsValid() const { return wakeFd_ >= 0; }
  // Readable while blocks are waiting; for poll().
  int WakeFd() const { return wakeFd_; }

  void Push(ReceivedBlock block);
  // Everything queued, oldest first; the wake-up is reset.
  std::deque<ReceivedBlock> TakeAll();
  std::uint64_t Dropped() const;

 private:
  mutable std::mutex mutex_;
  std::deque<ReceivedBlock> blocks_;  // guarded by mutex_
  std::size_t queuedBytes_ = 0;       // guarded by mutex_
  std::uint64_t dropped_ = 0;         // guarded by mutex_
  int wakeFd_;
};

}  // namespace udpport

#endif  // TOOLS_BLOCKQUEUE_H
