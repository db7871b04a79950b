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
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queuedBytes_ += block.bytes.size();
    blocks_.push_back(std::move(block));
    while (queuedBytes_ > kMaxQueuedBytes && blocks_.size() > 1) {
      queuedBytes_ -= blocks_.front().bytes.size();
      blocks_.pop_front();
      ++dropped_;
    }
  }
  const std::uint64_t one = 1;
  // EAGAIN means the counter is already far from zero: the main loop is awake anyway.
  while (write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

std::deque<ReceivedBlock> BlockQueue::TakeAll() {
  std::uint64_t counter = 0;
  // Reset before taking, so that a Push after the take wakes the loop again.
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
