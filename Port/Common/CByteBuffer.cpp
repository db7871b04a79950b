#include "Port/Common/CByteBuffer.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <new>

#include "Port/Platform/BulkMemory.h"

namespace {

// Content beyond this size is far larger than what a core's own caches hold: the bytes at its
// front were appended so long ago that they have left the caches, and bytes appended now will
// have left them before the reader gets to them.
constexpr std::int32_t kFarContent = 16 << 20;
// Takes up to this size read ahead of themselves: a run of small takes gives the processor's
// own prefetch too little to go on, and it stops at every page boundary. A larger take is one
// long copy that the processor follows well; slicing it to read ahead measured slower.
constexpr std::int32_t kReadAheadMaxCount = 4096;
// How far ahead of the front the read-ahead runs: enough for the bytes to arrive from memory
// while the takes before them are copied.
constexpr std::int32_t kReadAheadDistance = 4096;
// Appends from this size on may bypass the caches; for smaller ones the closing fence costs
// more than the streaming stores save.
constexpr std::int32_t kStreamingMinCount = 8 << 10;
// Blocks from this size on are backed with huge pages where the kernel allows.
constexpr std::int32_t kHugePageBlock = 4 << 20;

// The size argument of the C library's copy functions; callers pass counts that are >= 0.
std::size_t Bytes(std::int32_t count) {
  assert(count >= 0);
  return static_cast<std::size_t>(count);
}

// A block of `size` (> 0) bytes from ::operator new, as the class hands out and releases them.
std::uint8_t* NewBlock(std::int32_t size) {
  auto* const block = static_cast<std::uint8_t*>(::operator new(Bytes(size)));
  // A walk through a large ring with ordinary pages misses the address-translation caches on
  // every page, for the writer and the reader alike.
  if (size >= kHugePageBlock) {
    port::platform::AdviseHugePages(block, Bytes(size));
  }
  return block;
}

}  // namespace

CByteBuffer::~CByteBuffer() { CByteBuffer::Free(); }

std::int32_t CByteBuffer::GetLength() { return length_; }

std::int32_t CByteBuffer::GetCapacity() { return capacity_; }

std::int32_t CByteBuffer::GetFreeSpace() { return capacity_ - length_; }

std::uint8_t* CByteBuffer::GetDataAt(std::int32_t index) {
  const std::int32_t at = std::clamp(NormalizeIndex(index), 0, length_);
  MakeContiguous();
  return storage_ + at;
}

std::uint8_t* CByteBuffer::GetDataEnd() {
  MakeContiguous();
  return storage_ + length_;
}

bool CByteBuffer::IsAttached() { return attached_; }

std::int32_t CByteBuffer::GetMaxSize() { return maxSize_; }

bool CByteBuffer::HasData() { return length_ != 0; }

void CByteBuffer::Assign(const std::uint8_t* source, std::int32_t count) {
  if (source == nullptr || count < 0) {
    count = 0;
  }
  count = std::min(count, maxSize_);
  if (count > capacity_) {
    Allocate(count);
  }
  // The source may be this buffer's own content (an address from GetData or GetDataAt, which
  // left the content at the start of the block), so the move must allow overlap.
  if (count > 0) {
    std::memmove(storage_, source, Bytes(count));
  }
  head_ = 0;
  length_ = count;
}

void CByteBuffer::Append(const std::uint8_t* source, std::int32_t count) {
  if (source == nullptr || count < 0) {
    count = 0;
  }
  // A block that alone passes the maximum keeps its newest bytes, as a run of smaller
  // appends of the same bytes would.
  if (count > maxSize_) {
    source += count - maxSize_;
    count = maxSize_;
  }
  std::int64_t total = std::int64_t{length_} + count;
  const bool dropped = total > maxSize_;
  if (dropped) {
    Discard(static_cast<std::int32_t>(total - maxSize_));
    total = maxSize_;
  }
  if (count == 0) {
    return;
  }
  // The old block of a growth goes only after the new bytes are in: they may come from it.
  std::unique_ptr<std::uint8_t, BlockRelease> previous;
  // With a reservation open in this block the bytes go to a new one even where they would
  // fit: its free space is being written by someone else. So do bytes that would overwrite
  // those of an open take (the front dropped or cleared meanwhile), still being copied out.
  const bool elsewhere = (IsReserved() && storage_ == reserved_.block) ||
                         (total <= capacity_ && MeetsTake(RingOffset(length_), count));
  if (total > capacity_ || elsewhere) {
    // Doubling keeps the copying of old content to a constant share per appended byte.
    const std::int64_t grown =
        total > capacity_ ? std::max(total, std::int64_t{capacity_} * 2) : capacity_;
    const auto newCapacity = static_cast<std::int32_t>(std::min(grown, std::int64_t{maxSize_}));
    // The old block stays in place until the new one exists, so a failed allocation leaves
    // the content as it was.
    std::uint8_t* const block = NewBlock(newCapacity);
    const std::int32_t saved = length_;
    CopyOut(block, saved);
    if (!attached_) {
      if (InUse(storage_)) {
        Release(storage_);
      } else {
        previous.reset(storage_);
      }
    }
    storage_ = nullptr;
    Free();
    storage_ = block;
    capacity_ = newCapacity;
    length_ = saved;
    head_ = 0;
  }
  // Large appends behind a far content bypass the caches when the space they fill is cold as
  // well: space just freed by dropping the oldest bytes was written a whole block ago and never
  // read, and a free space of a far size was read by takes that long ago. Reading those lines
  // in before overwriting them, only to evict the new bytes unread, doubles the append's
  // memory traffic. Space that a take has just read is still in the caches, and plain stores
  // into it cost less.
  const bool streaming = count >= kStreamingMinCount && length_ >= kFarContent &&
                         (dropped || capacity_ - length_ >= kFarContent) && !InStorage(source);
  CopyIn(source, count, streaming);
}

bool CByteBuffer::Reserve(std::int32_t count, Reservation& room) {
  if (count < 1 || IsReserved() || std::int64_t{length_} + count > maxSize_) {
    return false;
  }
  const std::int64_t needed = std::int64_t{length_} + count;
  if (needed > capacity_) {
    // Grown as Append grows, and the content stays as it was when the allocation fails.
    const std::int64_t grown = std::max(needed, std::int64_t{capacity_} * 2);
    const auto newCapacity = static_cast<std::int32_t>(std::min(grown, std::int64_t{maxSize_}));
    std::unique_ptr<std::uint8_t, BlockRelease> block(NewBlock(newCapacity));
    const std::int32_t saved = length_;
    CopyOut(block.get(), saved);
    Free();
    storage_ = block.release();
    capacity_ = newCapacity;
    length_ = saved;
  }
  const std::int32_t at = RingOffset(length_);
  if (MeetsTake(at, count)) {
    return false;
  }
  const std::int32_t first = std::min(count, capacity_ - at);
  room.first = storage_ + at;
  room.firstSize = first;
  room.second = count > first ? storage_ : nullptr;
  room.secondSize = count - first;
  reserved_ = OpenReservation{storage_, capacity_, at, count};
  return true;
}

void CByteBuffer::Commit(std::int32_t count) {
  if (!IsReserved()) {
    return;
  }
  const OpenReservation room = reserved_;
  reserved_ = OpenReservation{};
  // The room's block, if the content left it, goes on the way out, also when the append
  // below throws.
  struct Retirement {
    CByteBuffer& buffer;
    ~Retirement() { buffer.ReleaseRetired(); }
  } const retirement{*this};
  const std::int32_t n = std::clamp(count, 0, room.size);
  if (n == 0) {
    return;
  }
  if (storage_ == room.block && (length_ == 0 || RingOffset(length_) == room.offset)) {
    // The bytes stand where the content continues: they only need counting. An emptied
    // buffer may begin anywhere, so its content begins at them.
    if (length_ == 0) {
      head_ = room.offset;
    }
    length_ += n;
    return;
  }
  // The content moved to another block while the room was written.
  const std::int32_t first = std::min(n, room.capacity - room.offset);
  Append(room.block + room.offset, first);
  if (n > first) {
    Append(room.block, n - first);
  }
}

std::int32_t CByteBuffer::BeginTake(std::int32_t count, Reservation& runs) {
  runs = Reservation{};
  if (count <= 0 || IsTaking() || length_ == 0) {
    return 0;
  }
  const std::int32_t n = std::min(count, length_);
  // As for a copy out (CopyOut): the bytes a little further on are asked for now.
  if (length_ >= kFarContent && n <= kReadAheadMaxCount) {
    ReadAhead(kReadAheadDistance, std::min(n, length_ - kReadAheadDistance));
  }
  const std::int32_t first = std::min(n, capacity_ - head_);
  runs.first = storage_ + head_;
  runs.firstSize = first;
  runs.second = n > first ? storage_ : nullptr;
  runs.secondSize = n - first;
  taking_ = OpenTake{storage_, capacity_, head_, n, n};
  return n;
}

void CByteBuffer::EndTake() {
  if (!IsTaking()) {
    return;
  }
  // What is left of the take's bytes is still the front of the content, in whichever block.
  const std::int32_t left = taking_.left;
  taking_ = OpenTake{};
  Discard(left);
  ReleaseRetired();
}

void CByteBuffer::Release(std::uint8_t* block) {
  if (!InUse(block)) {
    ::operator delete(block);
    return;
  }
  for (auto& retired : retired_) {
    if (retired == nullptr) {
      retired.reset(block);
      return;
    }
  }
  // Unreachable: a reservation and a take hold at most one block each.
  assert(false);
}

void CByteBuffer::ReleaseRetired() {
  for (auto& retired : retired_) {
    if (retired != nullptr && !InUse(retired.get())) {
      retired.reset();
    }
  }
}

bool CByteBuffer::MeetsTake(std::int32_t pos, std::int32_t count) const {
  if (!IsTaking() || taking_.block != storage_ || count <= 0) {
    return false;
  }
  // Forward distance on the ring of this block (the take's own, so of the same size).
  const auto ahead = [this](std::int32_t from, std::int32_t to) {
    return to >= from ? to - from : capacity_ - from + to;
  };
  return ahead(pos, taking_.offset) < count || ahead(taking_.offset, pos) < taking_.size;
}

void CByteBuffer::AppendValue(std::uint32_t value, std::int32_t count) {
  count = std::clamp(count, 0, 4);
  std::uint8_t bytes[4];
  for (std::int32_t i = 0; i < 4; ++i) {
    bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  Append(bytes, count);
}

void CByteBuffer::AttachBuffer(CByteBuffer& other) {
  // Attaching to itself would release the block it then points at.
  if (&other == this) {
    return;
  }
  std::uint8_t* const block = other.GetData();
  Attach(block, other.GetLength());
}

void CByteBuffer::Attach(std::uint8_t* block, std::int32_t size) { HoldWhole(block, size, true); }

void CByteBuffer::Discard(std::int32_t count) {
  if (count <= 0 || length_ <= 0) {
    return;
  }
  const std::int32_t n = std::min(count, length_);
  head_ = RingOffset(n);
  length_ -= n;
  taking_.left -= std::min(taking_.left, n);
  if (length_ == 0) {
    head_ = 0;
  }
}

std::int32_t CByteBuffer::Take(std::uint8_t* dest, std::int32_t count) {
  if (count <= 0) {
    return count;
  }
  if (dest == nullptr) {
    return 0;
  }
  const std::int32_t n = std::min(count, length_);
  if (n > 0) {
    CopyOut(dest, n);
    Discard(n);
  }
  return n;
}

std::int32_t CByteBuffer::Peek(std::uint8_t* dest, std::int32_t count) {
  const std::int32_t n = std::min(count, length_);
  if (n > 0) {
    if (dest == nullptr) {
      return 0;
    }
    CopyOut(dest, n);
  }
  return n;
}

std::int32_t CByteBuffer::Compare(std::int32_t index, const std::uint8_t* bytes,
                                  std::int32_t count) {
  count = std::max(count, 0);
  const std::int32_t at = NormalizeIndex(index);
  if (at < 0 || std::int64_t{count} > std::int64_t{length_} - at) {
    return -2;
  }
  if (count == 0) {
    return 0;
  }
  if (bytes == nullptr) {
    return -2;
  }
  // Compared in place over the ring, in at most two runs, so a comparison moves nothing.
  const std::int32_t pos = RingOffset(at);
  const std::int32_t first = std::min(count, capacity_ - pos);
  int result = std::memcmp(storage_ + pos, bytes, Bytes(first));
  if (result == 0 && count > first) {
    result = std::memcmp(storage_, bytes + first, Bytes(count - first));
  }
  // memcmp may answer any negative value, -2 among them, which would read as "too short".
  return (result > 0) - (result < 0);
}

void CByteBuffer::Free() {
  // A zero-size block that was adopted still came from ::operator new and is released too.
  // A block with an open reservation or take is still in use: it goes at Commit or EndTake.
  if (storage_ != nullptr && !attached_) {
    Release(storage_);
  }
  storage_ = nullptr;
  capacity_ = 0;
  length_ = 0;
  head_ = 0;
  attached_ = false;
}

std::int32_t CByteBuffer::Allocate(std::int32_t size) {
  Free();
  if (size <= 0) {
    return capacity_;
  }
  const std::int32_t n = std::min(size, maxSize_);
  storage_ = NewBlock(n);
  capacity_ = n;
  return capacity_;
}

void CByteBuffer::SetLength(std::int32_t newLength) {
  length_ = std::clamp(newLength, 0, capacity_);
  taking_.left = std::min(taking_.left, length_);
  if (length_ == 0) {
    head_ = 0;
  }
}

void CByteBuffer::SetMaxSize(std::int32_t newMax) {
  if (newMax > 0) {
    maxSize_ = newMax;
  }
}

void CByteBuffer::TakeOver(CByteBuffer& other) {
  if (&other == this) {
    return;
  }
  Free();
  storage_ = other.storage_;
  capacity_ = other.capacity_;
  length_ = other.length_;
  head_ = other.head_;
  // Attached storage stays attached: it is someone else's, and this buffer must not
  // release it either.
  attached_ = other.attached_;
  other.storage_ = nullptr;
  other.Free();
}

void CByteBuffer::Adopt(std::uint8_t* block, std::int32_t size) { HoldWhole(block, size, false); }

void CByteBuffer::HoldWhole(std::uint8_t* block, std::int32_t size, bool attached) {
  // A block inside this buffer's own storage (reached through another buffer attached to
  // it, say) would be released by the Free below while still held.
  if (!attached_ && InStorage(block)) {
    return;
  }
  Free();
  if (block == nullptr || size < 0) {
    size = 0;
  }
  storage_ = block;
  capacity_ = size;
  length_ = size;
  head_ = 0;
  attached_ = attached;
}

std::uint8_t* CByteBuffer::Detach(std::int32_t& length) {
  if (attached_) {
    length = 0;
    return nullptr;
  }
  MakeContiguous();
  length = length_;
  std::uint8_t* const block = storage_;
  storage_ = nullptr;
  Free();
  return block;
}

bool CByteBuffer::IsValid() { return true; }

std::uint8_t* CByteBuffer::GetData() {
  MakeContiguous();
  return storage_;
}

std::uint8_t& CByteBuffer::operator[](std::int32_t index) {
  if (length_ == 0) {
    return spare_;
  }
  return *GetDataAt(std::clamp(NormalizeIndex(index), 0, length_ - 1));
}

void CByteBuffer::Swap(CByteBuffer& other) {
  CByteBuffer temporary;
  temporary.TakeOver(other);
  other.TakeOver(*this);
  TakeOver(temporary);
}

std::int32_t CByteBuffer::NormalizeIndex(std::int32_t index) const {
  return index < 0 ? index + length_ : index;
}

void CByteBuffer::MakeContiguous() {
  if (head_ == 0) {
    return;
  }
  if (length_ <= capacity_ - head_) {
    std::memmove(storage_, storage_ + head_, Bytes(length_));
  } else {
    // The content wraps: rotating the whole block in place brings both runs together at
    // its start and needs no second block, so it cannot fail.
    std::rotate(storage_, storage_ + head_, storage_ + capacity_);
  }
  head_ = 0;
}

bool CByteBuffer::InStorage(const std::uint8_t* address) const {
  return address != nullptr && storage_ != nullptr &&
         std::greater_equal<const std::uint8_t*>()(address, storage_) &&
         std::less<const std::uint8_t*>()(address, storage_ + capacity_);
}

std::int32_t CByteBuffer::RingOffset(std::int32_t offset) const {
  // Written so that head_ + offset, which may pass 2^31, is never formed.
  const std::int32_t untilEnd = capacity_ - head_;
  return offset < untilEnd ? head_ + offset : offset - untilEnd;
}

void CByteBuffer::CopyOut(std::uint8_t* dest, std::int32_t count) const {
  if (count <= 0) {
    return;
  }
  // The front of a far content is in memory, not in the caches. Asking now for the bytes a
  // little further on lets their misses overlap with this copy and the next ones.
  if (length_ >= kFarContent && count <= kReadAheadMaxCount) {
    ReadAhead(kReadAheadDistance, std::min(count, length_ - kReadAheadDistance));
  }
  const std::int32_t first = std::min(count, capacity_ - head_);
  std::memcpy(dest, storage_ + head_, Bytes(first));
  if (count > first) {
    std::memcpy(dest + first, storage_, Bytes(count - first));
  }
}

void CByteBuffer::ReadAhead(std::int32_t offset, std::int32_t count) const {
  const std::int32_t pos = RingOffset(offset);
  const std::int32_t first = std::min(count, capacity_ - pos);
  port::platform::PrefetchForRead(storage_ + pos, Bytes(first));
  if (count > first) {
    port::platform::PrefetchForRead(storage_, Bytes(count - first));
  }
}

void CByteBuffer::CopyIn(const std::uint8_t* source, std::int32_t count, bool streaming) {
  assert(std::int64_t{length_} + count <= capacity_);
  const std::int32_t pos = RingOffset(length_);
  const std::int32_t first = std::min(count, capacity_ - pos);
  // The source may be this buffer's own content (from GetData), and the second run may then
  // overwrite the bytes it reads, which memmove allows (streaming is never asked for then).
  // The first run never meets its source, which lies below the end of the content.
  const auto copy = [streaming](std::uint8_t* to, const std::uint8_t* from, std::int32_t n) {
    if (streaming) {
      port::platform::StreamingCopy(to, from, Bytes(n));
    } else {
      std::memmove(to, from, Bytes(n));
    }
  };
  copy(storage_ + pos, source, first);
  if (count > first) {
    copy(storage_, source + first, count - first);
  }
  length_ += count;
}
