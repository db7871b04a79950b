#include "Port/Common/CByteBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <iterator>
#include <limits>
#include <new>
#include <random>
#include <vector>

#include "tests/FailingAllocation.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Bytes first, first + 1, ... (wrapping at 256), so that order and position show in content.
Bytes Sequence(std::int32_t count, std::uint8_t first = 0) {
  Bytes bytes(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(first + i);
  }
  return bytes;
}

// The content as Peek sees it, which must not change it.
Bytes Content(CByteBuffer& buffer) {
  Bytes bytes(static_cast<std::size_t>(buffer.GetLength()));
  EXPECT_EQ(buffer.Peek(bytes.data(), buffer.GetLength()), buffer.GetLength());
  return bytes;
}

void AppendBytes(CByteBuffer& buffer, const Bytes& bytes) {
  buffer.Append(bytes.data(), static_cast<std::int32_t>(bytes.size()));
}

// A buffer whose content wraps around the end of its block: capacity 16, content of 12
// bytes 100..111 starting at offset 10.
void MakeWrapped(CByteBuffer& buffer) {
  ASSERT_EQ(buffer.Allocate(16), 16);
  AppendBytes(buffer, Sequence(16, 90));
  buffer.Discard(10);
  AppendBytes(buffer, Sequence(6, 106));
  ASSERT_EQ(buffer.GetCapacity(), 16);
}

TEST(CByteBufferTest, NewBufferHasNoStorage) {
  CByteBuffer buffer;
  EXPECT_EQ(buffer.GetLength(), 0);
  EXPECT_EQ(buffer.GetCapacity(), 0);
  EXPECT_EQ(buffer.GetFreeSpace(), 0);
  EXPECT_FALSE(buffer.HasData());
  EXPECT_FALSE(buffer.IsAttached());
  EXPECT_TRUE(buffer.IsValid());
  EXPECT_EQ(buffer.GetMaxSize(), 104857600);
  EXPECT_EQ(buffer.GetData(), nullptr);
}

TEST(CByteBufferTest, AllocateClampsToMaximumAndDropsOldContent) {
  struct Case {
    std::int32_t size;
    std::int32_t expected;
  };
  constexpr Case kCases[] = {{64, 64}, {0, 0}, {-5, 0}, {1000, 100}, {100, 100}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.size);
    CByteBuffer buffer;
    buffer.SetMaxSize(100);
    AppendBytes(buffer, Sequence(10));
    EXPECT_EQ(buffer.Allocate(c.size), c.expected);
    EXPECT_EQ(buffer.GetCapacity(), c.expected);
    EXPECT_EQ(buffer.GetLength(), 0);
    EXPECT_EQ(buffer.GetData() == nullptr, c.expected == 0);
  }
}

TEST(CByteBufferTest, AppendGrowsAndKeepsOrder) {
  CByteBuffer buffer;
  ASSERT_EQ(buffer.Allocate(64), 64);
  AppendBytes(buffer, Sequence(100));
  EXPECT_EQ(buffer.GetLength(), 100);
  EXPECT_GE(buffer.GetCapacity(), 100);
  AppendBytes(buffer, Sequence(10, 100));
  EXPECT_EQ(buffer.GetLength(), 110);
  EXPECT_GE(buffer.GetCapacity(), 110);
  EXPECT_EQ(Content(buffer), Sequence(110));
}

// Appending so that the content reaches the maximum drops nothing; k bytes more drop exactly
// the k oldest, leaving the newest maximum-size bytes in order.
TEST(CByteBufferTest, AppendDropsOldestBeyondMaximum) {
  constexpr std::int32_t kMax = 64;
  struct Case {
    std::int32_t initial;
    std::int32_t appended;
  };
  constexpr Case kCases[] = {{40, 24}, {40, 25}, {40, 63}, {64, 1}, {64, 64}, {10, 64}, {0, 64}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.initial << " + " << c.appended);
    CByteBuffer buffer;
    buffer.SetMaxSize(kMax);
    AppendBytes(buffer, Sequence(c.initial));
    AppendBytes(buffer, Sequence(c.appended, static_cast<std::uint8_t>(c.initial)));
    const std::int32_t total = c.initial + c.appended;
    const std::int32_t kept = std::min(total, kMax);
    EXPECT_EQ(buffer.GetLength(), kept);
    EXPECT_LE(buffer.GetCapacity(), kMax);
    EXPECT_EQ(Content(buffer), Sequence(kept, static_cast<std::uint8_t>(total - kept)));
  }
}

TEST(CByteBufferTest, SingleAppendLargerThanMaximumKeepsItsNewestBytes) {
  CByteBuffer buffer;
  buffer.SetMaxSize(16);
  AppendBytes(buffer, Sequence(5, 200));
  AppendBytes(buffer, Sequence(40));
  EXPECT_EQ(buffer.GetLength(), 16);
  EXPECT_EQ(buffer.GetCapacity(), 16);
  EXPECT_EQ(Content(buffer), Sequence(16, 24));
}

TEST(CByteBufferTest, LoweredMaximumTrimsAtNextAppend) {
  CByteBuffer buffer;
  AppendBytes(buffer, Sequence(50));
  buffer.SetMaxSize(20);
  EXPECT_EQ(buffer.GetLength(), 50);
  EXPECT_EQ(buffer.GetMaxSize(), 20);
  buffer.SetMaxSize(0);
  buffer.SetMaxSize(-7);
  EXPECT_EQ(buffer.GetMaxSize(), 20);
  AppendBytes(buffer, Sequence(3, 50));
  EXPECT_EQ(Content(buffer), Sequence(20, 33));
  // An empty append trims as well.
  buffer.SetMaxSize(5);
  buffer.Append(nullptr, 0);
  EXPECT_EQ(Content(buffer), Sequence(5, 48));
}

TEST(CByteBufferTest, TakePeekAndDiscardClampToContent) {
  struct Case {
    const char* name;
    std::int32_t count;
    std::int32_t answer;
    std::int32_t left;
  };
  constexpr Case kCases[] = {
      {"part", 4, 4, 6},  {"all", 10, 10, 0},       {"more", 25, 10, 0},
      {"zero", 0, 0, 10}, {"negative", -3, -3, 10},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CByteBuffer buffer;
    AppendBytes(buffer, Sequence(10));
    const std::int32_t capacity = buffer.GetCapacity();
    Bytes out(32, 0xEE);
    EXPECT_EQ(buffer.Peek(out.data(), c.count), c.answer);
    EXPECT_EQ(buffer.GetLength(), 10);
    EXPECT_EQ(buffer.Take(out.data(), c.count), c.answer);
    EXPECT_EQ(buffer.GetLength(), c.left);
    EXPECT_EQ(buffer.GetCapacity(), capacity);
    const auto copied = static_cast<std::size_t>(std::max(c.answer, 0));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(copied)),
              Sequence(static_cast<std::int32_t>(copied)));
    EXPECT_EQ(out[copied], 0xEE);

    CByteBuffer dropped;
    AppendBytes(dropped, Sequence(10));
    dropped.Discard(c.count);
    EXPECT_EQ(dropped.GetLength(), c.left);
    EXPECT_EQ(Content(dropped), Sequence(c.left, static_cast<std::uint8_t>(10 - c.left)));
  }
  CByteBuffer empty;
  std::uint8_t byte = 0;
  EXPECT_EQ(empty.Take(&byte, 5), 0);
}

TEST(CByteBufferTest, SetLengthClampsAndKeepsStorage) {
  CByteBuffer buffer;
  ASSERT_EQ(buffer.Allocate(64), 64);
  AppendBytes(buffer, Sequence(10));
  buffer.SetLength(0);
  EXPECT_EQ(buffer.GetLength(), 0);
  EXPECT_EQ(buffer.GetCapacity(), 64);
  buffer.SetLength(64 + 10);
  EXPECT_EQ(buffer.GetLength(), 64);
  buffer.SetLength(-4);
  EXPECT_EQ(buffer.GetLength(), 0);
  EXPECT_EQ(buffer.GetCapacity(), 64);
}

TEST(CByteBufferTest, AddressesAndSubscriptSeeContentFromIndexZero) {
  CByteBuffer buffer;
  MakeWrapped(buffer);
  EXPECT_EQ(buffer[0], 100);
  EXPECT_EQ(buffer[-1], 111);
  std::uint8_t* const data = buffer.GetData();
  EXPECT_EQ(Bytes(data, data + 12), Sequence(12, 100));
  EXPECT_EQ(buffer.GetDataAt(-1), data + 11);
  EXPECT_EQ(buffer.GetDataAt(3), data + 3);
  EXPECT_EQ(buffer.GetDataEnd(), data + 12);
  // The free space after the content is usable for writing and then taking in.
  EXPECT_EQ(buffer.GetFreeSpace(), 4);
  buffer.GetDataEnd()[0] = 112;
  buffer.SetLength(13);
  EXPECT_EQ(Content(buffer), Sequence(13, 100));
}

TEST(CByteBufferTest, IndicesOutsideContentStayInsideStorage) {
  CByteBuffer buffer;
  AppendBytes(buffer, Sequence(8));
  std::uint8_t* const data = buffer.GetData();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t kMaxInt = std::numeric_limits<std::int32_t>::max();
  EXPECT_EQ(buffer.GetDataAt(-9), data);
  EXPECT_EQ(buffer.GetDataAt(kMin), data);
  EXPECT_EQ(buffer.GetDataAt(100), data + 8);
  EXPECT_EQ(buffer.GetDataAt(kMaxInt), data + 8);
  EXPECT_EQ(buffer[100], 7);
  EXPECT_EQ(buffer[kMin], 0);
  CByteBuffer empty;
  empty[5] = 1;  // must not touch memory outside the buffer
  EXPECT_EQ(empty.GetLength(), 0);
}

TEST(CByteBufferTest, CompareTable) {
  struct Case {
    const char* name;
    std::int32_t index;
    Bytes bytes;
    std::int32_t count;
    std::int32_t expected;
  };
  const Case kCases[] = {
      {"equal", 0, {0, 1, 2}, 3, 0},
      {"past the end", 8, {8, 9, 10}, 3, -2},
      {"count zero", 3, {}, 0, 0},
      {"last two", -2, {8, 9}, 2, 0},
      {"index beyond", 11, {}, 0, -2},
      {"index far beyond", std::numeric_limits<std::int32_t>::max(), {}, 1, -2},
      {"still negative", -11, {0}, 1, -2},
      {"below", 2, {2, 4}, 2, -1},
      // A difference of exactly 2 must not read as "too short".
      {"above by two", 4, {2}, 1, 1},
      {"unsigned bytes", 0, {0x80}, 1, -1},
      {"negative count", 0, {}, -4, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CByteBuffer buffer;
    AppendBytes(buffer, Sequence(10));
    EXPECT_EQ(buffer.Compare(c.index, c.bytes.data(), c.count), c.expected);
  }
  CByteBuffer wrapped;
  MakeWrapped(wrapped);
  const Bytes across = Sequence(8, 102);
  EXPECT_EQ(wrapped.Compare(2, across.data(), 8), 0);
}

TEST(CByteBufferTest, AppendValueWritesLowByteFirst) {
  struct Case {
    std::int32_t count;
    Bytes expected;
  };
  const Case kCases[] = {
      {2, {0x01, 0x02}},
      {1, {0x01}},
      {0, {}},
      {4, {0x01, 0x02, 0x00, 0x00}},
      {7, {0x01, 0x02, 0x00, 0x00}},
      {-1, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.count);
    CByteBuffer buffer;
    buffer.AppendValue(0x201, c.count);
    EXPECT_EQ(Content(buffer), c.expected);
  }
}

TEST(CByteBufferTest, AttachedBlockIsUsedButNeverReleased) {
  // A stack block: releasing it would be reported by AddressSanitizer.
  std::uint8_t block[10];
  for (std::uint8_t i = 0; i < 10; ++i) {
    block[i] = i;
  }
  {
    CByteBuffer buffer;
    buffer.Attach(block, 10);
    EXPECT_EQ(buffer.GetCapacity(), 10);
    EXPECT_EQ(buffer.GetLength(), 10);
    EXPECT_TRUE(buffer.IsAttached());
    std::int32_t length = 99;
    EXPECT_EQ(buffer.Detach(length), nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_TRUE(buffer.IsAttached());
    const std::uint8_t extra = 10;
    buffer.Append(&extra, 1);
    EXPECT_FALSE(buffer.IsAttached());
    EXPECT_GE(buffer.GetCapacity(), 11);
    EXPECT_NE(buffer.GetData(), block);
    EXPECT_EQ(Content(buffer), Sequence(11));
  }
  {
    CByteBuffer buffer;
    buffer.Attach(block, 10);
    buffer.Free();
    EXPECT_FALSE(buffer.IsAttached());
    EXPECT_EQ(buffer.GetData(), nullptr);
    buffer.Attach(block, 10);
  }
  CByteBuffer nothing;
  nothing.Attach(nullptr, 5);
  nothing.Attach(block, -3);
  EXPECT_EQ(nothing.GetCapacity(), 0);
  EXPECT_EQ(nothing.GetLength(), 0);
}

TEST(CByteBufferTest, AttachBufferTakesTheOthersContent) {
  CByteBuffer other;
  ASSERT_EQ(other.Allocate(64), 64);
  AppendBytes(other, Sequence(10));
  CByteBuffer buffer;
  buffer.AttachBuffer(other);
  EXPECT_EQ(buffer.GetData(), other.GetData());
  EXPECT_EQ(buffer.GetCapacity(), 10);
  EXPECT_EQ(buffer.GetLength(), 10);
  EXPECT_TRUE(buffer.IsAttached());
  EXPECT_EQ(other.GetCapacity(), 64);
  EXPECT_EQ(other.GetLength(), 10);
  EXPECT_FALSE(other.IsAttached());

  CByteBuffer wrapped;
  MakeWrapped(wrapped);
  buffer.AttachBuffer(wrapped);
  EXPECT_EQ(Content(buffer), Sequence(12, 100));
  // Attaching to itself changes nothing and releases nothing.
  wrapped.AttachBuffer(wrapped);
  EXPECT_FALSE(wrapped.IsAttached());
  EXPECT_EQ(Content(wrapped), Sequence(12, 100));
}

// Attaching or adopting a block that lies in the buffer's own storage, reached through
// another buffer attached to it, would release that block while both still use it.
TEST(CByteBufferTest, ItsOwnBlockComingBackThroughAnotherBufferIsIgnored) {
  CByteBuffer owner;
  AppendBytes(owner, Sequence(4, 1));
  CByteBuffer view;
  view.AttachBuffer(owner);
  owner.AttachBuffer(view);
  owner.Adopt(view.GetDataAt(1), 3);
  EXPECT_FALSE(owner.IsAttached());
  EXPECT_EQ(Content(owner), Sequence(4, 1));
  EXPECT_EQ(Content(view), Sequence(4, 1));
}

// Appending the buffer's own content: through a growth (the source is in the block being
// replaced), with the oldest bytes dropped at the maximum (the source is in the bytes being
// overwritten), and into free space.
TEST(CByteBufferTest, AppendOfItsOwnContentAppendsThoseBytes) {
  struct Case {
    const char* name;
    std::int32_t capacity;
    std::int32_t maxSize;
    std::int32_t from;
    std::int32_t count;
    Bytes expected;
  };
  const Bytes eight = Sequence(8, 1);
  const auto joined = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"growth", 8, 1000, 0, 8, joined(eight, eight)},
      {"growth after a drop", 8, 12, 2, 6, joined(Sequence(6, 3), Sequence(6, 3))},
      {"drop at the maximum, overlapping", 8, 8, 2, 6, joined(Sequence(2, 7), Sequence(6, 3))},
      {"whole content at the maximum", 8, 8, 0, 8, eight},
      {"free space", 64, 1000, 5, 3, joined(eight, Sequence(3, 6))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CByteBuffer buffer;
    ASSERT_EQ(buffer.Allocate(c.capacity), c.capacity);
    buffer.SetMaxSize(c.maxSize);
    AppendBytes(buffer, eight);
    buffer.Append(buffer.GetDataAt(c.from), c.count);
    EXPECT_EQ(Content(buffer), c.expected);
  }
}

TEST(CByteBufferTest, AssignReplacesContent) {
  struct Case {
    std::int32_t count;
    std::int32_t length;
    std::int32_t capacity;
  };
  constexpr Case kCases[] = {
      {10, 10, 64}, {100, 100, 100}, {300, 200, 200}, {0, 0, 64}, {-5, 0, 64}};
  const Bytes source = Sequence(300, 7);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.count);
    CByteBuffer buffer;
    buffer.SetMaxSize(200);
    ASSERT_EQ(buffer.Allocate(64), 64);
    AppendBytes(buffer, Sequence(30, 90));
    buffer.Assign(source.data(), c.count);
    EXPECT_EQ(buffer.GetLength(), c.length);
    EXPECT_EQ(buffer.GetCapacity(), c.capacity);
    EXPECT_EQ(Content(buffer), Sequence(c.length, 7));
  }
  // The source may be the buffer's own content.
  CByteBuffer buffer;
  MakeWrapped(buffer);
  buffer.Assign(buffer.GetDataAt(4), 6);
  EXPECT_EQ(Content(buffer), Sequence(6, 104));
}

TEST(CByteBufferTest, DetachHandsOutTheContentAsABlock) {
  CByteBuffer buffer;
  MakeWrapped(buffer);
  std::int32_t length = 0;
  std::uint8_t* const block = buffer.Detach(length);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(length, 12);
  EXPECT_EQ(Bytes(block, block + 12), Sequence(12, 100));
  ::operator delete(block);
  EXPECT_EQ(buffer.GetData(), nullptr);
  EXPECT_EQ(buffer.GetCapacity(), 0);
  EXPECT_EQ(buffer.GetLength(), 0);
  EXPECT_EQ(buffer.Detach(length), nullptr);
  EXPECT_EQ(length, 0);
}

TEST(CByteBufferTest, AdoptOwnsTheBlock) {
  CByteBuffer buffer;
  auto* block = static_cast<std::uint8_t*>(::operator new(6));
  for (std::uint8_t i = 0; i < 6; ++i) {
    block[i] = i;
  }
  buffer.Adopt(block, 6);
  EXPECT_FALSE(buffer.IsAttached());
  EXPECT_EQ(Content(buffer), Sequence(6));
  // A zero-size block is released as well (LeakSanitizer would report it otherwise).
  buffer.Adopt(static_cast<std::uint8_t*>(::operator new(4)), 0);
  EXPECT_EQ(buffer.GetLength(), 0);
}

TEST(CByteBufferTest, TakeOverAndSwapMoveStorage) {
  CByteBuffer source;
  MakeWrapped(source);
  source.SetMaxSize(50);
  CByteBuffer target;
  AppendBytes(target, Sequence(3));
  target.TakeOver(source);
  EXPECT_EQ(source.GetData(), nullptr);
  EXPECT_EQ(source.GetCapacity(), 0);
  EXPECT_EQ(source.GetLength(), 0);
  EXPECT_EQ(target.GetCapacity(), 16);
  EXPECT_FALSE(target.IsAttached());
  EXPECT_EQ(Content(target), Sequence(12, 100));
  EXPECT_EQ(target.GetMaxSize(), 104857600);
  EXPECT_EQ(source.GetMaxSize(), 50);

  CByteBuffer other;
  other.SetMaxSize(77);
  AppendBytes(other, Sequence(5, 1));
  const std::int32_t otherCapacity = other.GetCapacity();
  target.Swap(other);
  EXPECT_EQ(Content(target), Sequence(5, 1));
  EXPECT_EQ(target.GetCapacity(), otherCapacity);
  EXPECT_EQ(Content(other), Sequence(12, 100));
  EXPECT_EQ(other.GetCapacity(), 16);
  EXPECT_EQ(target.GetMaxSize(), 104857600);
  EXPECT_EQ(other.GetMaxSize(), 77);
  target.Swap(target);
  EXPECT_EQ(Content(target), Sequence(5, 1));
}

// An attached source stays attached in its new buffer, so the stack block below is never
// released by either buffer.
TEST(CByteBufferTest, TakeOverOfAttachedStorageNeverReleasesIt) {
  std::uint8_t block[4] = {1, 2, 3, 4};
  CByteBuffer target;
  {
    CByteBuffer source;
    source.Attach(block, 4);
    target.TakeOver(source);
    EXPECT_FALSE(source.IsAttached());
  }
  EXPECT_TRUE(target.IsAttached());
  EXPECT_EQ(Content(target), (Bytes{1, 2, 3, 4}));
  CByteBuffer owned;
  AppendBytes(owned, Sequence(2));
  owned.Swap(target);
  EXPECT_TRUE(owned.IsAttached());
  EXPECT_FALSE(target.IsAttached());
}

TEST(CByteBufferTest, FailedGrowthKeepsContent) {
  CByteBuffer buffer;
  ASSERT_EQ(buffer.Allocate(16), 16);
  AppendBytes(buffer, Sequence(16));
  buffer.Discard(5);
  AppendBytes(buffer, Sequence(5, 16));  // wraps
  const Bytes more = Sequence(20, 21);
  {
    testing_alloc::ScopedAllocationFailure failure;
    EXPECT_THROW(buffer.Append(more.data(), 20), std::bad_alloc);
  }
  EXPECT_EQ(buffer.GetCapacity(), 16);
  EXPECT_EQ(Content(buffer), Sequence(16, 5));
  AppendBytes(buffer, more);
  EXPECT_EQ(Content(buffer), Sequence(36, 5));
}

TEST(CByteBufferTest, FailedAllocateLeavesNoStorage) {
  CByteBuffer buffer;
  AppendBytes(buffer, Sequence(8));
  {
    testing_alloc::ScopedAllocationFailure failure;
    EXPECT_THROW(buffer.Allocate(64), std::bad_alloc);
  }
  EXPECT_EQ(buffer.GetData(), nullptr);
  EXPECT_EQ(buffer.GetCapacity(), 0);
  EXPECT_EQ(buffer.GetLength(), 0);
}

// Writes `bytes` into a reservation's room as a receive would, first run first.
void WriteRoom(const CByteBuffer::Reservation& room, const Bytes& bytes) {
  const auto first = std::min(bytes.size(), static_cast<std::size_t>(room.firstSize));
  std::copy_n(bytes.begin(), first, room.first);
  std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(first), bytes.end(), room.second);
}

// Reserve and commit: the room lies right behind the content, split where the ring wraps, and
// what is committed reads back as if it had been appended.
TEST(CByteBufferTest, ReservedRoomFollowsTheContentAndCommitsInPlace) {
  struct Case {
    const char* name;
    std::int32_t count;
    std::int32_t written;
    std::int32_t firstSize;  // of the room
  };
  // The wrapped buffer (capacity 16, content at 10..5) has 4 free bytes, in one run 6..9.
  // Unwrapped (content 12 bytes at 2..13) it has 2 free bytes at the end and 2 at the start.
  for (const bool wrapped : {true, false}) {
    for (const Case& c :
         {Case{"whole room", 4, 4, 4}, Case{"part", 4, 1, 4}, Case{"nothing", 3, 0, 3}}) {
      SCOPED_TRACE(testing::Message() << c.name << (wrapped ? ", wrapped" : ", unwrapped"));
      CByteBuffer buffer;
      Bytes expected;
      if (wrapped) {
        MakeWrapped(buffer);
        expected = Sequence(12, 100);
      } else {
        ASSERT_EQ(buffer.Allocate(16), 16);
        AppendBytes(buffer, Sequence(14, 98));
        buffer.Discard(2);
        expected = Sequence(12, 100);
      }
      CByteBuffer::Reservation room;
      ASSERT_TRUE(buffer.Reserve(c.count, room));
      EXPECT_EQ(buffer.GetCapacity(), 16) << "the room fits without growing";
      const std::int32_t firstSize = wrapped ? c.firstSize : std::min(c.count, 2);
      EXPECT_EQ(room.firstSize, firstSize);
      EXPECT_EQ(room.secondSize, c.count - firstSize);
      EXPECT_EQ(room.second != nullptr, room.secondSize > 0);
      const Bytes written = Sequence(c.written, 200);
      WriteRoom(room, written);
      buffer.Commit(c.written);
      EXPECT_FALSE(buffer.IsReserved());
      expected.insert(expected.end(), written.begin(), written.end());
      EXPECT_EQ(Content(buffer), expected);
    }
  }
}

// Readers and clearing go on while the room is written; an emptied buffer takes the room's
// bytes where they stand; an append meanwhile moves the content to a block of its own and
// the committed bytes still follow it; the room grows the block, and is refused only when it
// would need older bytes dropped.
TEST(CByteBufferTest, ReservationHoldsAgainstUseOfTheBufferMeanwhile) {
  {
    SCOPED_TRACE("take and clear meanwhile");
    CByteBuffer buffer;
    MakeWrapped(buffer);
    CByteBuffer::Reservation room;
    ASSERT_TRUE(buffer.Reserve(4, room));
    Bytes taken(5);
    EXPECT_EQ(buffer.Take(taken.data(), 5), 5);
    buffer.SetLength(0);
    WriteRoom(room, Sequence(3, 7));
    buffer.Commit(3);
    EXPECT_EQ(Content(buffer), Sequence(3, 7));
    AppendBytes(buffer, Sequence(14, 10));  // grows behind the committed bytes
    EXPECT_EQ(Content(buffer), Sequence(17, 7));
  }
  {
    SCOPED_TRACE("append meanwhile");
    CByteBuffer buffer;
    MakeWrapped(buffer);
    CByteBuffer::Reservation room;
    ASSERT_TRUE(buffer.Reserve(4, room));
    std::uint8_t* const reservedBlock = room.first;
    AppendBytes(buffer, Sequence(2, 112));
    EXPECT_EQ(buffer.GetCapacity(), 16) << "moved, not grown";
    WriteRoom(room, Sequence(4, 114));  // the old block is still there to be written
    EXPECT_NE(buffer.GetDataEnd() - 2, reservedBlock);
    buffer.Commit(4);
    EXPECT_EQ(Content(buffer), Sequence(18, 100));
  }
  {
    SCOPED_TRACE("growth and the maximum");
    CByteBuffer buffer;
    buffer.SetMaxSize(40);
    ASSERT_EQ(buffer.Allocate(16), 16);
    AppendBytes(buffer, Sequence(10));
    CByteBuffer::Reservation room;
    EXPECT_FALSE(buffer.Reserve(0, room));
    EXPECT_FALSE(buffer.Reserve(31, room)) << "would drop the oldest bytes";
    ASSERT_TRUE(buffer.Reserve(30, room));
    EXPECT_EQ(buffer.GetCapacity(), 40);
    EXPECT_FALSE(buffer.Reserve(1, room)) << "one room at a time";
    WriteRoom(room, Sequence(30, 10));
    buffer.Commit(99);  // clamped to the room
    EXPECT_EQ(Content(buffer), Sequence(40));
    buffer.Commit(5);  // no reservation: nothing
    EXPECT_EQ(buffer.GetLength(), 40);
  }
  {
    SCOPED_TRACE("failed growth");
    CByteBuffer buffer;
    ASSERT_EQ(buffer.Allocate(16), 16);
    AppendBytes(buffer, Sequence(12));
    CByteBuffer::Reservation room;
    {
      testing_alloc::ScopedAllocationFailure failure;
      EXPECT_THROW(static_cast<void>(buffer.Reserve(8, room)), std::bad_alloc);
    }
    EXPECT_FALSE(buffer.IsReserved());
    EXPECT_EQ(Content(buffer), Sequence(12));
    EXPECT_TRUE(buffer.Reserve(8, room));
  }
}

// A take copied out with no lock: its bytes stay as they were, in their block, whatever
// happens to the buffer before it ends, and it ends by removing what is left of them.
TEST(CByteBufferTest, OpenTakeKeepsItsBytesWhateverHappensMeanwhile) {
  struct Case {
    const char* name;
    void (*meanwhile)(CByteBuffer&);
    Bytes after;  // the content once the take has ended
  };
  const auto join = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"nothing", [](CByteBuffer&) {}, Sequence(7, 105)},
      {"growth", [](CByteBuffer& b) { AppendBytes(b, Sequence(20, 112)); }, Sequence(27, 105)},
      {"cleared and filled again",
       [](CByteBuffer& b) {
         b.SetLength(0);
         AppendBytes(b, Sequence(16, 50));
       },
       Sequence(16, 50)},
      {"its bytes dropped at the maximum",
       [](CByteBuffer& b) {
         b.SetMaxSize(16);
         AppendBytes(b, Sequence(8, 112));
       },
       Sequence(15, 105)},
      {"part discarded", [](CByteBuffer& b) { b.Discard(2); }, Sequence(7, 105)},
      {"cleared, a room refused where it would meet the take",
       [](CByteBuffer& b) {
         b.SetLength(0);
         CByteBuffer::Reservation room;
         EXPECT_FALSE(b.Reserve(12, room));
         ASSERT_TRUE(b.Reserve(4, room));
         WriteRoom(room, Sequence(4, 60));
         b.Commit(4);
       },
       Sequence(4, 60)},
      {"a room committed behind it",
       [](CByteBuffer& b) {
         CByteBuffer::Reservation room;
         ASSERT_TRUE(b.Reserve(4, room));
         WriteRoom(room, Sequence(4, 112));
         b.Commit(4);
       },
       join(Sequence(7, 105), Sequence(4, 112))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CByteBuffer buffer;
    MakeWrapped(buffer);
    CByteBuffer::Reservation runs;
    ASSERT_EQ(buffer.BeginTake(5, runs), 5);
    EXPECT_TRUE(buffer.IsTaking());
    CByteBuffer::Reservation refused;
    EXPECT_EQ(buffer.BeginTake(5, refused), 0) << "one take at a time";
    c.meanwhile(buffer);
    ASSERT_EQ(runs.firstSize, 5);
    EXPECT_EQ(Bytes(runs.first, runs.first + 5), Sequence(5, 100));
    buffer.EndTake();
    EXPECT_FALSE(buffer.IsTaking());
    EXPECT_EQ(Content(buffer), c.after);
  }
}

// A buffer at a small maximum beside a plain model of its content, for the tests of random
// use: the content wraps, grows and hits the bound often.
struct ModelledBuffer {
  static constexpr std::int32_t kMax = 300;
  CByteBuffer buffer;
  std::deque<std::uint8_t> model;
  std::uint8_t next = 0;

  ModelledBuffer() { buffer.SetMaxSize(kMax); }
  // The next `count` bytes of the stream.
  Bytes NextBlock(std::int32_t count) {
    Bytes block = Sequence(count, next);
    next = static_cast<std::uint8_t>(next + count);
    return block;
  }
  // Adds `block` to the model as an append does; answers how many of the oldest bytes the
  // maximum dropped.
  std::size_t Model(const Bytes& block) {
    model.insert(model.end(), block.begin(), block.end());
    const std::size_t over =
        model.size() > static_cast<std::size_t>(kMax) ? model.size() - kMax : 0;
    model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(over));
    return over;
  }
  // Appends the next `count` bytes to the buffer and the model.
  std::size_t Append(std::int32_t count) {
    const Bytes block = NextBlock(count);
    AppendBytes(buffer, block);
    return Model(block);
  }
};

// Takes held open across appends, drops, discards, clears and rooms, against a plain model:
// the bytes a take was given never change before it ends (under the address sanitizer, its
// block is never released early either), and the content follows the model throughout.
TEST(CByteBufferTest, OpenTakesMatchModelUnderRandomUse) {
  std::mt19937 random(4242);
  ModelledBuffer m;
  CByteBuffer& buffer = m.buffer;
  std::deque<std::uint8_t>& model = m.model;
  ASSERT_EQ(buffer.Allocate(16), 16);
  CByteBuffer::Reservation runs;
  Bytes given;           // what the open take was given
  std::size_t left = 0;  // how many of them are still the model's front
  CByteBuffer::Reservation room;
  std::int32_t roomSize = 0;
  const auto dropFront = [&](std::size_t n) {
    for (std::size_t i = 0; i < n && !model.empty(); ++i) {
      model.pop_front();
    }
    left -= std::min(left, n);
  };
  // The maximum's drops take the oldest bytes, the take's first.
  const auto dropped = [&](std::size_t n) { left -= std::min(left, n); };
  for (int step = 0; step < 20000; ++step) {
    SCOPED_TRACE(step);
    const auto count = static_cast<std::int32_t>(random() % 120);
    switch (random() % 8) {
      case 0:
      case 1:
      case 2:
        dropped(m.Append(count));
        break;
      case 3:
        if (!buffer.IsTaking()) {
          const std::int32_t n = buffer.BeginTake(count, runs);
          ASSERT_EQ(n, std::min(count, static_cast<std::int32_t>(model.size())));
          given.assign(model.begin(), model.begin() + n);
          left = given.size();
        } else {
          buffer.EndTake();
          dropFront(left);
          given.clear();
        }
        break;
      case 4:
        buffer.Discard(count);
        dropFront(static_cast<std::size_t>(count));
        break;
      case 5:
        if (count < 10) {
          buffer.SetLength(0);
          model.clear();
          left = 0;
        }
        break;
      case 6:
        if (roomSize == 0) {
          if (buffer.Reserve(count, room)) {
            roomSize = count;
          }
        } else {
          const Bytes block = m.NextBlock(roomSize);
          WriteRoom(room, block);
          buffer.Commit(roomSize);
          roomSize = 0;
          dropped(m.Model(block));
        }
        break;
      default:
        ASSERT_EQ(Content(buffer), Bytes(model.begin(), model.end()));
        break;
    }
    if (buffer.IsTaking()) {
      Bytes now(runs.first, runs.first + runs.firstSize);
      now.insert(now.end(), runs.second, runs.second + runs.secondSize);
      ASSERT_EQ(now, given);
    }
  }
}

// Random appends, takes, drops and clears against a plain model, at a small maximum so that
// the content wraps, grows and hits the bound often.
TEST(CByteBufferTest, MatchesModelUnderRandomUse) {
  constexpr std::int32_t kMax = ModelledBuffer::kMax;
  std::mt19937 random(12345);
  ModelledBuffer m;
  CByteBuffer& buffer = m.buffer;
  std::deque<std::uint8_t>& model = m.model;
  ASSERT_EQ(buffer.Allocate(64), 64);
  for (int step = 0; step < 20000; ++step) {
    SCOPED_TRACE(step);
    const auto count = static_cast<std::int32_t>(random() % 120);
    switch (random() % 10) {
      case 0:
      case 1:
      case 2:
      case 3:
        m.Append(count);
        break;
      case 4:
      case 5:
      case 6: {
        Bytes out(static_cast<std::size_t>(count));
        const std::int32_t n = buffer.Take(out.data(), count);
        ASSERT_EQ(n, std::min(count, static_cast<std::int32_t>(model.size())));
        for (std::int32_t i = 0; i < n; ++i) {
          ASSERT_EQ(out[static_cast<std::size_t>(i)], model.front());
          model.pop_front();
        }
        break;
      }
      case 7: {
        buffer.Discard(count);
        for (std::int32_t i = 0; i < count && !model.empty(); ++i) {
          model.pop_front();
        }
        break;
      }
      case 8: {
        if (!model.empty()) {
          const auto index = static_cast<std::int32_t>(random() % model.size());
          ASSERT_EQ(buffer[index], model[static_cast<std::size_t>(index)]);
          const std::uint8_t probe = model[static_cast<std::size_t>(index)];
          ASSERT_EQ(buffer.Compare(index, &probe, 1), 0);
        }
        break;
      }
      default:
        if (count < 3) {
          buffer.SetLength(0);
          model.clear();
        }
        break;
    }
    ASSERT_EQ(buffer.GetLength(), static_cast<std::int32_t>(model.size()));
    ASSERT_LE(buffer.GetCapacity(), kMax);
  }
  EXPECT_EQ(Content(buffer), Bytes(model.begin(), model.end()));
}

// A content of tens of MiB takes other copy paths than a small one: appends into space that
// is not in the caches bypass them, takes read ahead of the front, and the block is asked to
// sit on huge pages. The bytes must come out exactly as they went in all the same. The stream
// is a random pattern with a prime period, so that a byte out of place shows at once.
class FarContentTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kPeriod = 1000003;
  static constexpr std::int32_t kLongest = 65507;

  FarContentTest() : pattern_(static_cast<std::size_t>(kPeriod + kLongest)) {
    std::mt19937 random(4711);
    for (std::size_t i = 0; i < static_cast<std::size_t>(kPeriod); ++i) {
      pattern_[i] = static_cast<std::uint8_t>(random());
    }
    std::copy_n(pattern_.begin(), kLongest, pattern_.begin() + kPeriod);
  }

  const std::uint8_t* StreamAt(std::int64_t position) const {
    return pattern_.data() + position % kPeriod;
  }

  void AppendNext(CByteBuffer& buffer, std::int32_t count) {
    ASSERT_LE(count, kLongest);
    buffer.Append(StreamAt(written_), count);
    written_ += count;
  }

  // Whether the `count` bytes are those of the stream from `position` on.
  bool MatchesStream(const std::uint8_t* bytes, std::int64_t count, std::int64_t position) const {
    for (std::int64_t done = 0; done < count;) {
      const std::int64_t piece = std::min<std::int64_t>(count - done, kLongest);
      if (!std::equal(bytes + done, bytes + done + piece, StreamAt(position + done))) {
        return false;
      }
      done += piece;
    }
    return true;
  }

  // Takes `count` bytes and checks that they are the oldest of the stream still unread.
  void TakeNext(CByteBuffer& buffer, std::int32_t count) {
    const std::int64_t front = written_ - buffer.GetLength();
    Bytes taken(static_cast<std::size_t>(count));
    ASSERT_EQ(buffer.Take(taken.data(), count), count);
    ASSERT_TRUE(MatchesStream(taken.data(), count, front)) << "at " << front;
  }

  // Takes the whole content, in slices of both the small and the large kind.
  void ExpectNewestBytes(CByteBuffer& buffer) {
    constexpr std::int32_t kSlices[] = {1024, 65507, 3, 4096};
    for (std::size_t i = 0; buffer.GetLength() > 0; ++i) {
      TakeNext(buffer, std::min(kSlices[i % 4], buffer.GetLength()));
      if (HasFatalFailure()) {
        return;
      }
    }
  }

  // Odd sizes, on both sides of the size from which appends may bypass the caches, so that
  // copies start at every alignment and cross the end of the block.
  static constexpr std::int32_t kBlocks[] = {65507, 8192, 8191, 40000, 1024, 3, 16385};

  Bytes pattern_;
  std::int64_t written_ = 0;
};

// Nobody reads: every append drops the oldest bytes and writes over them, round the block
// more than twice.
TEST_F(FarContentTest, DropOldestKeepsTheNewestBytes) {
  constexpr std::int32_t kMax = (20 << 20) + 4321;
  CByteBuffer buffer;
  buffer.SetMaxSize(kMax);
  for (std::size_t i = 0; written_ < 5 * std::int64_t{kMax} / 2; ++i) {
    AppendNext(buffer, kBlocks[i % std::size(kBlocks)]);
  }
  ASSERT_EQ(buffer.GetLength(), kMax);
  ASSERT_EQ(buffer.GetCapacity(), kMax);
  ExpectNewestBytes(buffer);
}

// A reader keeps up with a backlog of 18 MiB in a block twice that size, so that appends fill
// space freed long ago and takes read far behind the appends, round the block more than once.
TEST_F(FarContentTest, ReaderBehindABacklogGetsEveryByte) {
  constexpr std::int32_t kMax = (36 << 20) + 4321;
  constexpr std::int32_t kBacklog = 18 << 20;
  CByteBuffer buffer;
  buffer.SetMaxSize(kMax);
  ASSERT_EQ(buffer.Allocate(kMax), kMax);
  while (written_ < kBacklog) {
    AppendNext(buffer, kLongest);
  }
  for (std::size_t i = 0; written_ < 3 * std::int64_t{kMax} / 2; ++i) {
    const std::int32_t block = kBlocks[i % std::size(kBlocks)];
    AppendNext(buffer, block);
    TakeNext(buffer, block);
    if (HasFatalFailure()) {
      return;
    }
  }
  ASSERT_EQ(buffer.GetCapacity(), kMax);
  // The content also survives the rotation that hands out its address.
  const std::int64_t front = written_ - buffer.GetLength();
  ASSERT_TRUE(MatchesStream(buffer.GetData(), buffer.GetLength(), front));
  ExpectNewestBytes(buffer);
}

}  // namespace
