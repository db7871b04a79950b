#include "Port/UDP/CByteQueue.h"

#include <cstring> /* memcpy(), memmove(), memset() */
#include <limits>

CByteQueue::CByteQueue() = default;

// The block goes without the mutex: nothing else may run on the queue any more.
CByteQueue::~CByteQueue() = default;

void CByteQueue::Push(const std::uint8_t* data, std::int32_t len) {
  if (data == nullptr || len <= 0) return;
  const CMutexObjectGuard hold(guard_);
  // Sums in 64 bits: in 32 they could wrap and give a block shorter than the bytes copied.
  const std::int64_t needed = std::int64_t{length_} + len;
  if (needed > capacity_) {
    const std::int64_t grown = needed + kGrowthSlack;
    if (grown > std::numeric_limits<std::int32_t>::max()) return;
    // Allocate before touching anything, so that a failure leaves the queue as it was.
    auto block = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(grown));
    if (length_ > 0) std::memcpy(block.get(), storage_.get(), static_cast<std::size_t>(length_));
    storage_ = std::move(block);
    capacity_ = static_cast<std::int32_t>(grown);
  }
  std::memcpy(storage_.get() + length_, data, static_cast<std::size_t>(len));
  length_ = static_cast<std::int32_t>(needed);
}

std::int32_t CByteQueue::Pop(std::uint8_t* dst, std::int32_t n) {
  if (dst == nullptr || n <= 0) return 0;
  std::memset(dst, 0, static_cast<std::size_t>(n));
  const CMutexObjectGuard hold(guard_);
  if (length_ == 0) return 0;
  if (n < length_) {
    std::memcpy(dst, storage_.get(), static_cast<std::size_t>(n));
    std::memmove(storage_.get(), storage_.get() + n, static_cast<std::size_t>(length_ - n));
    length_ -= n;
    return n;
  }
  const std::int32_t taken = length_;
  std::memcpy(dst, storage_.get(), static_cast<std::size_t>(taken));
  storage_.reset();
  length_ = 0;
  capacity_ = 0;
  return taken;
}

std::int32_t CByteQueue::Size() {
  const CMutexObjectGuard hold(guard_);
  return length_;
}

void CByteQueue::Clear() {
  const CMutexObjectGuard hold(guard_);
  storage_.reset();
  length_ = 0;
  capacity_ = 0;
}

std::int32_t CByteQueue::Capacity() {
  const CMutexObjectGuard hold(guard_);
  return capacity_;
}
