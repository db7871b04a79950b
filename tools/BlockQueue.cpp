#include "tools/BlockQueue.h"

#include <sys/eventfd.h> /* eventfd() */
#include <unistd.h>      /* read(), write(), close() */

#include <cerrno>

namespace udpport {

BlockQueue::BlockQueue() : wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

BlockQueue::~BlockQueue() {
  if (wakeFd_ >= 0) close(wakeFd_);
}

void BlockQueue::Push(ReceivedBlock block) {
  bool wasEmpty = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wasEmpty = blocks_.empty();
    queuedBytes_ += block.bytes.size();
    blocks_.push_back(std::move(block));
    while (queuedBytes_ > kMaxQueuedBytes && blocks_.size() > 1) {
      queuedBytes_ -= blocks_.front().bytes.size();
      blocks_.pop_front();
      ++dropped_;
    }
  }
  // Only the block that makes the queue non-empty wakes the loop: the ones behind it are
  // taken with it. A queue that is not empty therefore always has a wake-up pending, for
  // TakeAll resets the descriptor before it empties the queue, never after.
  if (!wasEmpty) return;
  const std::uint64_t one = 1;
  while (write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

std::deque<ReceivedBlock> BlockQueue::TakeAll() {
  std::uint64_t counter = 0;
  // Reset before taking: a block pushed after the take finds the queue empty and wakes the
  // loop again; one pushed between the reset and the take is taken now (at worst its
  // wake-up comes late and finds nothing).
  while (read(wakeFd_, &counter, sizeof counter) < 0 && errno == EINTR) {
  }
  std::lock_guard<std::mutex> lock(mutex_);
  std::deque<ReceivedBlock> taken;
  taken.swap(blocks_);
  queuedBytes_ = 0;
  return taken;
}

std::uint64_t BlockQueue::Dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

}  // namespace udpport
