#include "Port/UDP/CByteQueue.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <limits>
#include <new>
#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/FailingAllocation.h"

namespace {

constexpr std::int32_t kSlack = CByteQueue::kGrowthSlack;

std::vector<std::uint8_t> Bytes(std::int32_t count, std::uint8_t first = 0) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

void Push(CByteQueue& queue, const std::vector<std::uint8_t>& bytes) {
  queue.Push(bytes.data(), static_cast<std::int32_t>(bytes.size()));
}

TEST(CByteQueueTest, InvalidPushChangesNothing) {
  const std::uint8_t byte = 7;
  struct Case {
    const char* label;
    const std::uint8_t* data;
    std::int32_t len;
  };
  const Case kCases[] = {
      {"null data", nullptr, 5},
      {"null data, no length", nullptr, 0},
      {"zero length", &byte, 0},
      {"negative length", &byte, -3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    CByteQueue queue;
    queue.Push(c.data, c.len);
    EXPECT_EQ(0, queue.Size());
    EXPECT_EQ(0, queue.Capacity());
  }
}

// The block grows to what is needed plus the slack, and only when the bytes do not fit.
TEST(CByteQueueTest, GrowsBySlackBeyondTheNeed) {
  CByteQueue queue;
  Push(queue, Bytes(10));
  EXPECT_EQ(10, queue.Size());
  EXPECT_EQ(10 + kSlack, queue.Capacity());

  CByteQueue exact;
  Push(exact, Bytes(100));
  ASSERT_EQ(100 + kSlack, exact.Capacity());
  Push(exact, Bytes(kSlack, 100));  // Fills the block exactly: no new block.
  EXPECT_EQ(100 + kSlack, exact.Size());
  EXPECT_EQ(100 + kSlack, exact.Capacity());
  Push(exact, Bytes(1, 42));
  EXPECT_EQ(100 + kSlack + 1, exact.Size());
  EXPECT_EQ(100 + kSlack + 1 + kSlack, exact.Capacity());

  // Growing keeps every byte, in order.
  const std::int32_t size = exact.Size();
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
  ASSERT_EQ(size, exact.Pop(out.data(), size));
  std::vector<std::uint8_t> expected = Bytes(100);
  const std::vector<std::uint8_t> second = Bytes(kSlack, 100);
  expected.insert(expected.end(), second.begin(), second.end());
  expected.push_back(42);
  EXPECT_EQ(expected, out);
}

TEST(CByteQueueTest, PartialPopKeepsTheRestAndTheBlock) {
  CByteQueue queue;
  const std::uint8_t abcde[] = {'A', 'B', 'C', 'D', 'E'};
  queue.Push(abcde, 5);
  const std::int32_t capacity = queue.Capacity();

  std::uint8_t dst[3] = {0xFF, 0xFF, 0xFF};
  EXPECT_EQ(3, queue.Pop(dst, 3));
  EXPECT_EQ('A', dst[0]);
  EXPECT_EQ('B', dst[1]);
  EXPECT_EQ('C', dst[2]);
  EXPECT_EQ(2, queue.Size());
  EXPECT_EQ(capacity, queue.Capacity());

  // Appends after a partial take join the remaining bytes in arrival order.
  const std::uint8_t fg[] = {'F', 'G'};
  queue.Push(fg, 2);
  std::uint8_t rest[4] = {};
  EXPECT_EQ(4, queue.Pop(rest, 4));
  EXPECT_EQ((std::vector<std::uint8_t>{'D', 'E', 'F', 'G'}),
            std::vector<std::uint8_t>(rest, rest + 4));
}

// Taking everything (n equal to or beyond the length) empties the queue and releases the
// block; bytes of the destination beyond the length are zero.
TEST(CByteQueueTest, WholePopReleasesTheBlock) {
  struct Case {
    const char* label;
    std::int32_t stored;
    std::int32_t asked;
  };
  constexpr Case kCases[] = {
      {"exactly the length", 5, 5},
      {"more than the length", 5, 9},
      {"one byte", 1, 64},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    CByteQueue queue;
    Push(queue, Bytes(c.stored, 1));
    std::vector<std::uint8_t> dst(static_cast<std::size_t>(c.asked), 0xEE);
    EXPECT_EQ(c.stored, queue.Pop(dst.data(), c.asked));
    EXPECT_EQ(0, queue.Size());
    EXPECT_EQ(0, queue.Capacity());
    std::vector<std::uint8_t> expected = Bytes(c.stored, 1);
    expected.resize(dst.size(), 0);
    EXPECT_EQ(expected, dst);
  }
}

TEST(CByteQueueTest, PopOnEmptyOrForNothing) {
  CByteQueue queue;
  std::uint8_t dst[4] = {9, 9, 9, 9};
  EXPECT_EQ(0, queue.Pop(dst, 4));
  EXPECT_EQ((std::vector<std::uint8_t>(4, 0)), std::vector<std::uint8_t>(dst, dst + 4))
      << "not zero-filled";

  Push(queue, Bytes(3));
  std::uint8_t untouched = 9;
  EXPECT_EQ(0, queue.Pop(&untouched, 0));
  EXPECT_EQ(0, queue.Pop(&untouched, -1));
  EXPECT_EQ(0, queue.Pop(nullptr, 3));
  EXPECT_EQ(9, untouched);
  EXPECT_EQ(3, queue.Size());
}

TEST(CByteQueueTest, ClearReleasesTheBlock) {
  CByteQueue queue;
  queue.Clear();
  EXPECT_EQ(0, queue.Size());
  Push(queue, Bytes(10));
  queue.Clear();
  EXPECT_EQ(0, queue.Size());
  EXPECT_EQ(0, queue.Capacity());
  Push(queue, Bytes(2));
  EXPECT_EQ(2, queue.Size());
  EXPECT_EQ(2 + kSlack, queue.Capacity());
}

// A push whose new block size would pass the 32-bit limit must not wrap into a short
// block and write beyond it; it changes nothing. Only the length is looked at before the
// size check, so a small buffer stands in for the huge one.
TEST(CByteQueueTest, PushWhoseGrowthOverflowsChangesNothing) {
  CByteQueue queue;
  const std::vector<std::uint8_t> stored = Bytes(100);
  Push(queue, stored);
  const std::uint8_t small[1] = {1};
  const std::int32_t kLengths[] = {std::numeric_limits<std::int32_t>::max(),
                                   std::numeric_limits<std::int32_t>::max() - kSlack - 50};
  for (const std::int32_t len : kLengths) {
    SCOPED_TRACE(len);
    queue.Push(small, len);
    EXPECT_EQ(100, queue.Size());
    EXPECT_EQ(100 + kSlack, queue.Capacity());
  }
  std::vector<std::uint8_t> out(100);
  EXPECT_EQ(100, queue.Pop(out.data(), 100));
  EXPECT_EQ(stored, out);
}

// The larger block cannot be obtained: bad_alloc reaches the caller, the queue keeps its
// block, bytes and capacity, and its mutex is free for another thread.
TEST(CByteQueueTest, FailedGrowthLeavesTheQueueAsItWas) {
  CByteQueue queue;
  const std::vector<std::uint8_t> stored = Bytes(10);
  Push(queue, stored);
  const std::vector<std::uint8_t> big = Bytes(kSlack + 1);
  {
    testing_alloc::ScopedAllocationFailure failing;
    EXPECT_THROW(Push(queue, big), std::bad_alloc);
  }
  EXPECT_EQ(10, queue.Size());
  EXPECT_EQ(10 + kSlack, queue.Capacity());

  std::future<void> other = std::async(std::launch::async, [&] { Push(queue, Bytes(5, 10)); });
  ASSERT_EQ(std::future_status::ready, other.wait_for(std::chrono::seconds(5)))
      << "the mutex stayed held after the failed push";
  other.get();
  std::vector<std::uint8_t> out(15);
  EXPECT_EQ(15, queue.Pop(out.data(), 15));
  EXPECT_EQ(Bytes(15), out);
}

// One thread pushes numbered bytes while another pops: every byte arrives once, in order.
TEST(CByteQueueTest, ConcurrentPushAndPopKeepOrder) {
  constexpr int kBlocks = 2000;
  constexpr int kBlockSize = 7;
  constexpr int kTotal = kBlocks * kBlockSize;
  CByteQueue queue;
  std::thread producer([&] {
    std::uint8_t next = 0;
    for (int b = 0; b < kBlocks; ++b) {
      std::uint8_t block[kBlockSize];
      for (std::uint8_t& byte : block) byte = next++;
      queue.Push(block, kBlockSize);
    }
  });
  std::vector<std::uint8_t> received;
  std::uint8_t buffer[64];
  // Bounded in rounds as well, so that a lost byte ends the loop instead of hanging it.
  for (int round = 0; round < 50'000'000 && static_cast<int>(received.size()) < kTotal; ++round) {
    const std::int32_t got = queue.Pop(buffer, sizeof buffer);
    received.insert(received.end(), buffer, buffer + got);
    if (got == 0) std::this_thread::yield();
  }
  producer.join();
  ASSERT_EQ(static_cast<std::size_t>(kTotal), received.size());
  for (int i = 0; i < kTotal; ++i) {
    ASSERT_EQ(static_cast<std::uint8_t>(i), received[static_cast<std::size_t>(i)]) << "at " << i;
  }
}

}  // namespace
