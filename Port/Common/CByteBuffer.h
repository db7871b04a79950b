// A bounded byte buffer: bytes are appended at the end and taken from the front, and once
// the content would pass the maximum size the oldest bytes are dropped to make room.
//
// The storage is one block used as a ring, so that taking from the front and dropping the
// oldest bytes move nothing:
//
//   storage_                 head_                          capacity_
//   |  newer bytes  |  free  |  oldest bytes ...             |
//   +---------------+--------+-------------------------------+
//    <- the content continues here after wrapping
//
// Appends grow the block by doubling, never past the maximum size, so each appended byte is
// copied a bounded number of times whatever the backlog. The operations that hand out an
// address into the content (GetData, GetDataAt, GetDataEnd, the subscript, Detach,
// AttachBuffer as the source) first rotate the content to the start of the block; the
// content then begins at storage + 0 and stays there until a take or a drop moves its front.
//
// A large block is backed with huge pages where the kernel allows, and the copies in and out
// of a content too large for the caches read ahead or bypass the caches; none of this changes
// a byte or a result, only the memory traffic.
//
// The storage is owned (from ::operator new, released with ::operator delete) or attached
// (someone else's block, written to but never released). The buffer has no lock and is not
// safe for concurrent use. It raises no exceptions of its own; a failed allocation passes
// std::bad_alloc to the caller (see Append and Allocate for what is kept then).
//
// Counts outside their range are clamped: a negative count acts as 0, a count past the
// content acts as the length, an index is taken from the end when negative and held inside
// the content. No argument makes the buffer read or write outside its storage.
#ifndef PORT_COMMON_CBYTEBUFFER_H
#define PORT_COMMON_CBYTEBUFFER_H

#include <cstdint>
#include <memory>

class CByteBuffer {
 public:
  static constexpr std::int32_t kDefaultMaxSize = 104857600;  // 100 MiB

  // Free space behind the content, handed out to be written by someone else (a receive
  // straight from the system): `firstSize` bytes at `first`, continued by `secondSize` bytes
  // at `second` where the ring wraps (null and 0 otherwise).
  struct Reservation {
    std::uint8_t* first = nullptr;
    std::int32_t firstSize = 0;
    std::uint8_t* second = nullptr;
    std::int32_t secondSize = 0;
  };

  CByteBuffer() = default;
  CByteBuffer(const CByteBuffer&) = delete;
  CByteBuffer& operator=(const CByteBuffer&) = delete;

  // The operations are virtual, in this order, and call one another through the virtual
  // table; only the destructor calls Free directly.
  virtual ~CByteBuffer();
  virtual std::int32_t GetLength();
  virtual std::int32_t GetCapacity();
  virtual std::int32_t GetFreeSpace();
  // storage + index, index counted from the end when negative and held in [0, length].
  virtual std::uint8_t* GetDataAt(std::int32_t index);
  virtual std::uint8_t* GetDataEnd();
  virtual bool IsAttached();
  virtual std::int32_t GetMaxSize();
  virtual bool HasData();
  // Replaces the content by at most the maximum size of bytes from `source`, which may lie
  // inside this buffer's content. Needs a larger block only when `count` passes the
  // capacity; the old content is then dropped before the new block is asked for.
  virtual void Assign(const std::uint8_t* source, std::int32_t count);
  // Appends `count` bytes, first dropping as many of the oldest bytes as the maximum size
  // requires. A block larger than the maximum size keeps its newest maximum-size bytes.
  // `source` may lie inside this buffer's content (an address from GetData or GetDataAt).
  // When growing fails, std::bad_alloc passes out and the content is as it was after the
  // drop.
  virtual void Append(const std::uint8_t* source, std::int32_t count);
  // Appends the low `count` (0 to 4) bytes of `value`, low-order byte first.
  virtual void AppendValue(std::uint32_t value, std::int32_t count);
  // Attaches to `other`'s content: its length becomes this buffer's capacity and length.
  virtual void AttachBuffer(CByteBuffer& other);
  virtual void Attach(std::uint8_t* block, std::int32_t size);
  virtual void Discard(std::int32_t count);
  // Moves up to `count` bytes from the front into `dest`; answers how many, or `count`
  // itself when it is 0 or below.
  virtual std::int32_t Take(std::uint8_t* dest, std::int32_t count);
  // As Take, but the content stays.
  virtual std::int32_t Peek(std::uint8_t* dest, std::int32_t count);
  // -1, 0 or 1 as the `count` bytes at `index` compare with `bytes` (first differing byte,
  // unsigned); -2 when the content from `index` holds fewer than `count` bytes.
  virtual std::int32_t Compare(std::int32_t index, const std::uint8_t* bytes, std::int32_t count);
  virtual void Free();
  // Drops the storage and obtains an empty block of min(size, maximum size) bytes; answers
  // the new capacity (0, without storage, for a size of 0 or below, or when the allocation
  // failed and std::bad_alloc passes out).
  virtual std::int32_t Allocate(std::int32_t size);
  // length = min(newLength, capacity); the bytes are not touched.
  virtual void SetLength(std::int32_t newLength);
  // Ignored for 0 or below. The content is trimmed to a lower maximum at the next Append.
  virtual void SetMaxSize(std::int32_t newMax);
  // Moves `other`'s storage into this buffer; `other` is left without storage.
  virtual void TakeOver(CByteBuffer& other);
  // Attach and Adopt ignore a block that lies inside this buffer's own (owned) storage:
  // taking it would release it while it is held.
  // Takes ownership of `block` (from ::operator new) as content of `size` bytes.
  virtual void Adopt(std::uint8_t* block, std::int32_t size);
  // Hands out the owned block, beginning with the content, and its length; the caller
  // releases it with ::operator delete. Null and 0 for attached storage or none.
  virtual std::uint8_t* Detach(std::int32_t& length);
  virtual bool IsValid();

  std::uint8_t* GetData();
  // The byte at the (normalised) index, held inside the content. On an empty buffer it is a
  // spare byte of the buffer itself, so that no access reaches outside the storage.
  std::uint8_t& operator[](std::int32_t index);
  // Exchanges storage, capacity and length; the maximum sizes stay.
  void Swap(CByteBuffer& other);

  // Reserve and commit: bytes written into the free space behind the content become content
  // without being copied again. Reserve makes room for `count` bytes behind the content
  // without dropping any, growing the block as Append does, and answers it in `room`; the
  // writer fills it from the front while other operations go on. Commit appends what was
  // written and ends the reservation.
  //
  // While a reservation is open: Take, Peek, Discard, Compare, SetLength, SetMaxSize and the
  // length and size queries may be used as always; they never touch the room. Append moves
  // the content to a new block, so that its bytes cannot meet the writer's, and keeps the
  // reserved block until Commit. Nothing else may be called.
  //
  // Reserve answers false, reserving nothing, when `count` is below 1, when the room would
  // need older bytes dropped (the content is too close to the maximum size), or while another
  // reservation is open. When growing fails, std::bad_alloc passes out and nothing changed.
  bool Reserve(std::int32_t count, Reservation& room);
  // Appends the first `count` bytes of the room (clamped to the room; 0 or below: nothing)
  // and ends the reservation; without one it does nothing. Where the content moved meanwhile
  // (an Append), the bytes are appended from where they were written, which needs memory
  // like any Append: std::bad_alloc then passes out, with the reservation ended.
  void Commit(std::int32_t count);
  bool IsReserved() const { return reserved_.size > 0; }

  // Taking without the copy under the owner's lock. BeginTake answers up to `count` bytes
  // from the front of the content in up to two runs (`runs`, laid out as a Reservation), and
  // how many; 0 when empty. Until EndTake nothing writes over those bytes or releases their
  // block (a block given up meanwhile, by a growth, is kept until EndTake), so the taker may
  // copy them out with no lock held while appends and reservations go on. EndTake then
  // removes them from the front, as far as they are still there: a SetLength, a Discard or
  // a drop of the oldest bytes meanwhile may have taken them already.
  //
  // One take at a time. While it is open, the operations a reservation allows (see Reserve)
  // and Reserve and Commit may be used; nothing else. Append moves the content to a new
  // block where its bytes would meet the take's, and Reserve answers false where its room
  // would.
  std::int32_t BeginTake(std::int32_t count, Reservation& runs);
  void EndTake();
  bool IsTaking() const { return taking_.size > 0; }
  // index + length when index is below 0, index otherwise.
  std::int32_t NormalizeIndex(std::int32_t index) const;

 private:
  // Rotates the content to the start of the block. Moves bytes only when it does not begin
  // there already.
  void MakeContiguous();
  // Whether `address` lies in the block (owned or attached).
  bool InStorage(const std::uint8_t* address) const;
  // Offset of the byte `offset` bytes after the front of the content.
  std::int32_t RingOffset(std::int32_t offset) const;
  // Copies `count` (<= length) bytes from the front of the content into `dest`.
  void CopyOut(std::uint8_t* dest, std::int32_t count) const;
  // Hints that the `count` content bytes from `offset` on are read soon.
  // Requires: 0 <= offset, offset + count <= length.
  void ReadAhead(std::int32_t offset, std::int32_t count) const;
  // Requires: length + count <= capacity. With `streaming`, the stores bypass the caches.
  void CopyIn(const std::uint8_t* source, std::int32_t count, bool streaming);
  // Frees, then holds `block` (null or a negative size: nothing) as full content.
  void HoldWhole(std::uint8_t* block, std::int32_t size, bool attached);

  std::uint8_t* storage_ = nullptr;
  std::int32_t capacity_ = 0;
  std::int32_t length_ = 0;
  std::int32_t maxSize_ = kDefaultMaxSize;
  bool attached_ = false;
  // Offset of the first content byte in the block; 0 whenever the buffer is empty.
  std::int32_t head_ = 0;
  std::uint8_t spare_ = 0;

  // The open reservation: where in which block, and the block's size then (the room wraps at
  // its end). Size 0: none open.
  struct OpenReservation {
    std::uint8_t* block = nullptr;
    std::int32_t capacity = 0;
    std::int32_t offset = 0;
    std::int32_t size = 0;
  };
  struct BlockRelease {
    void operator()(std::uint8_t* block) const { ::operator delete(block); }
  };
  OpenReservation reserved_;
  // The open take: where its bytes lie (the block's size as for a reservation), and how many
  // of them are still the front of the content. Size 0: none open.
  struct OpenTake {
    std::uint8_t* block = nullptr;
    std::int32_t capacity = 0;
    std::int32_t offset = 0;
    std::int32_t size = 0;
    std::int32_t left = 0;
  };
  OpenTake taking_;
  // Blocks the content left while a reservation is still written into them or a take still
  // copies out of them: each goes once neither uses it (at Commit, at EndTake). At most one
  // each.
  std::unique_ptr<std::uint8_t, BlockRelease> retired_[2];

  bool InUse(const std::uint8_t* block) const {
    return block != nullptr && (block == reserved_.block || block == taking_.block);
  }
  // Releases `block` (owned), or keeps it among the retired while it is in use.
  void Release(std::uint8_t* block);
  // Releases the retired blocks that are no longer in use.
  void ReleaseRetired();
  // Whether `count` bytes written from ring offset `pos` of the current block would meet the
  // bytes of the open take.
  bool MeetsTake(std::int32_t pos, std::int32_t count) const;
};

#endif  // PORT_COMMON_CBYTEBUFFER_H
