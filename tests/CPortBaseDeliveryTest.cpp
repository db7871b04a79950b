#include "Port/Common/CPortBase.h"

#include <UDP/CPortDataHandler.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/FailingAllocation.h"
#include "tests/TestPort.h"

// The port base's internal delivery entries, which the receive loop uses in place of one
// OnDataReceived per datagram: the host must see exactly what it would see then.

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

using port_test::kBound;
using port_test::kLongTimeoutMs;
using port_test::TestPort;

// Keeps every block it is given; throws for the first `throwing` of them, as a faulty host
// may, after it has taken the block.
class KeepingHandler final : public CPortDataHandler {
 public:
  explicit KeepingHandler(int throwing = 0) : throwing_(throwing) {}
  KeepingHandler(const KeepingHandler&) = delete;
  KeepingHandler& operator=(const KeepingHandler&) = delete;
  ~KeepingHandler() {
    for (std::uint8_t* block : blocks_) ::operator delete(block);
  }

  void OnData(std::uint8_t* block, std::int32_t count) override {
    blocks_.push_back(block);
    counts_.push_back(count);
    if (throwing_ > 0) {
      --throwing_;
      throw std::runtime_error("host fault");
    }
  }

  std::vector<std::uint8_t*> blocks_;
  std::vector<std::int32_t> counts_;

 private:
  int throwing_;
};

TestPort::Block MakeBlock(const Bytes& bytes) {
  TestPort::Block block(static_cast<std::uint8_t*>(::operator new(bytes.size() + 1)));
  std::memcpy(block.get(), bytes.data(), bytes.size());
  block.get()[bytes.size()] = 0;
  return block;
}

Bytes ReadAll(TestPort& port) {
  Bytes all(256);
  const std::int32_t n = port.Read(all.data(), static_cast<std::int32_t>(all.size()), 0);
  all.resize(static_cast<std::size_t>(n > 0 ? n : 0));
  return all;
}

TEST(CPortBaseDelivery, AppendDatagramsBuffersThemInOrder) {
  TestPort port;
  const Bytes a = {1, 2, 3}, b = {4}, c = {5, 6};
  const TestPort::Datagram datagrams[] = {{a.data(), 3}, {b.data(), 1}, {c.data(), 2}};
  ASSERT_TRUE(port.AppendDatagrams(datagrams, 3));
  EXPECT_EQ((Bytes{1, 2, 3, 4, 5, 6}), ReadAll(port));
}

TEST(CPortBaseDelivery, AppendDatagramsLeavesEverythingToARegisteredHandler) {
  TestPort port;
  KeepingHandler handler;
  port.SetDataHandler(&handler);
  const Bytes a = {1, 2, 3};
  const TestPort::Datagram datagrams[] = {{a.data(), 3}};
  EXPECT_FALSE(port.AppendDatagrams(datagrams, 1));
  EXPECT_TRUE(handler.blocks_.empty());
  port.SetDataHandler(nullptr);
  EXPECT_TRUE(ReadAll(port).empty());
}

// A reader's own batch comes out as if it had been appended and the reader had taken its
// count: the bytes in order, a datagram cut where the count ends, the rest read next.
TEST(CPortBaseDelivery, HandToReaderFillsTheCountAndLeavesTheRestInOrder) {
  struct Case {
    const char* what;
    std::vector<Bytes> batch;
    std::int32_t count;
  };
  const Case cases[] = {
      {"room to spare", {{1, 2, 3}}, 5},
      {"exactly the count", {{1, 2, 3}, {4, 5}}, 5},
      {"cut inside a datagram", {{1, 2, 3}, {4, 5, 6, 7}, {8, 9}}, 5},
      {"cut between two", {{1, 2, 3}, {4, 5}, {6, 7, 8, 9}}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestPort port;
    std::vector<TestPort::Datagram> datagrams;
    Bytes all;
    for (const Bytes& d : c.batch) {
      datagrams.push_back({d.data(), static_cast<std::int32_t>(d.size())});
      all.insert(all.end(), d.begin(), d.end());
    }
    Bytes dest(static_cast<std::size_t>(c.count), 0xEE);
    bool lost = true;
    const std::int32_t n = port.HandToReader(
        datagrams.data(), static_cast<std::int32_t>(datagrams.size()), dest.data(), c.count, lost);
    EXPECT_FALSE(lost);
    const auto expected = std::min(static_cast<std::int32_t>(all.size()), c.count);
    ASSERT_EQ(expected, n);
    dest.resize(static_cast<std::size_t>(n));
    const Bytes rest = ReadAll(port);
    dest.insert(dest.end(), rest.begin(), rest.end());
    EXPECT_EQ(all, dest);
  }
}

// The batch is the readers' from the receive on: a handler registered meanwhile gets none
// of it. Where the rest finds no memory, the reader keeps its bytes and is told of the loss.
TEST(CPortBaseDelivery, HandToReaderKeepsTheRestForReadersAlone) {
  TestPort port;
  KeepingHandler handler;
  port.SetDataHandler(&handler);
  const Bytes a = {1, 2, 3}, b(1000, 4);  // b needs a larger block than the initial 64 bytes
  const TestPort::Datagram datagrams[] = {{a.data(), 3}, {b.data(), 1000}};
  Bytes dest(4);
  bool lost = true;
  ASSERT_EQ(4, port.HandToReader(datagrams, 2, dest.data(), 4, lost));
  EXPECT_FALSE(lost);
  EXPECT_TRUE(handler.blocks_.empty());
  EXPECT_EQ(999, port.BufferedLength());

  TestPort starved;
  {
    const testing_alloc::ScopedAllocationFailure noMemory;
    ASSERT_EQ(4, starved.HandToReader(datagrams, 2, dest.data(), 4, lost));
  }
  EXPECT_TRUE(lost);
  EXPECT_EQ((Bytes{1, 2, 3, 4}), dest);
}

// A batch of datagrams must wake as many waiting readers as the same datagrams delivered one
// by one would: one each. A single wake-up per batch would leave the second reader asleep
// until its time-out although bytes wait for it.
TEST(CPortBaseDelivery, EachDatagramOfABatchWakesOneWaitingReader) {
  TestPort port;
  auto read = [&port] {
    std::uint8_t byte = 0;
    return port.Read(&byte, 1, kLongTimeoutMs);
  };
  auto first = std::async(std::launch::async, read);
  auto second = std::async(std::launch::async, read);
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (port.BlockedReaders() != 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(2, port.BlockedReaders());
  const Bytes a = {7}, b = {8};
  const TestPort::Datagram datagrams[] = {{a.data(), 1}, {b.data(), 1}};
  ASSERT_TRUE(port.AppendDatagrams(datagrams, 2));
  ASSERT_EQ(std::future_status::ready, first.wait_for(kBound));
  ASSERT_EQ(std::future_status::ready, second.wait_for(kBound));
  EXPECT_EQ(1, first.get());
  EXPECT_EQ(1, second.get());
}

void WriteRoom(const CByteBuffer::Reservation& room, const Bytes& bytes) {
  const auto first = std::min(bytes.size(), static_cast<std::size_t>(room.firstSize));
  std::copy_n(bytes.begin(), first, room.first);
  std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(first), bytes.end(), room.second);
}

// A datagram received into reserved room reaches a reader already waiting, with one
// wake-up, and a room given back empty delivers nothing and wakes nobody.
TEST(CPortBaseDelivery, CommittedRoomWakesAWaitingReader) {
  TestPort port;
  auto reader = std::async(std::launch::async, [&port] {
    Bytes dest(16);
    const std::int32_t n = port.Read(dest.data(), 16, kLongTimeoutMs);
    dest.resize(static_cast<std::size_t>(n > 0 ? n : 0));
    return dest;
  });
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (port.BlockedReaders() != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(1, port.BlockedReaders());
  CByteBuffer::Reservation room;
  ASSERT_TRUE(port.ReserveReceive(1000, room));
  port.CommitReceive(0);
  EXPECT_EQ(1, port.BlockedReaders()) << "an empty commit woke the reader";
  ASSERT_TRUE(port.ReserveReceive(1000, room));
  WriteRoom(room, {4, 5, 6});
  port.CommitReceive(3);
  ASSERT_EQ(std::future_status::ready, reader.wait_for(kBound));
  EXPECT_EQ((Bytes{4, 5, 6}), reader.get());
}

// A handler registered while the datagram was being received takes it, and the buffer does
// not: it reaches exactly one of them. With a handler registered no room is reserved.
TEST(CPortBaseDelivery, HandlerRegisteredDuringTheReceiveTakesTheDatagramAlone) {
  TestPort port;
  KeepingHandler handler;
  CByteBuffer::Reservation room;
  ASSERT_TRUE(port.ReserveReceive(1000, room));
  WriteRoom(room, {1, 2, 3, 4});
  port.SetDataHandler(&handler);
  port.CommitReceive(4);
  ASSERT_EQ(1U, handler.blocks_.size());
  EXPECT_EQ(4, handler.counts_[0]);
  EXPECT_EQ(0, std::memcmp(handler.blocks_[0], "\x01\x02\x03\x04", 5));
  EXPECT_EQ(0, port.BufferedLength());
  EXPECT_FALSE(port.ReserveReceive(1000, room));

  port.SetDataHandler(nullptr);
  ASSERT_TRUE(port.ReserveReceive(1000, room)) << "the earlier room was given back";
  port.CommitReceive(0);
}

// Readers and ClearReceiveBuffer go on while a datagram is received into the room: what was
// buffered before is read or cleared, and the datagram follows whole.
TEST(CPortBaseDelivery, ReadAndClearDuringTheReceiveKeepTheDatagramWhole) {
  for (const bool clear : {false, true}) {
    SCOPED_TRACE(clear ? "clear" : "read");
    TestPort port;
    port.Deliver(Bytes(50, 1));
    CByteBuffer::Reservation room;
    ASSERT_TRUE(port.ReserveReceive(65000, room));
    std::thread other([&] {
      if (clear) {
        port.ClearReceiveBuffer();
      } else {
        Bytes dest(50);
        EXPECT_EQ(50, port.Read(dest.data(), 50, 0));
      }
    });
    other.join();
    const Bytes datagram(65000, 7);
    WriteRoom(room, datagram);
    port.CommitReceive(65000);
    Bytes all(70000);
    EXPECT_EQ(65000, port.Read(all.data(), 70000, 0));
    all.resize(65000);
    EXPECT_EQ(datagram, all);
  }
}

TEST(CPortBaseDelivery, HandOverBlockGivesTheHandlerThatVeryBlock) {
  TestPort port;
  KeepingHandler handler;
  port.SetDataHandler(&handler);
  TestPort::Block block = MakeBlock({9, 8, 7});
  std::uint8_t* const raw = block.get();
  ASSERT_TRUE(port.HandOverBlock(block, 3));
  EXPECT_EQ(nullptr, block.get());
  ASSERT_EQ(1U, handler.blocks_.size());
  EXPECT_EQ(raw, handler.blocks_[0]);
  EXPECT_EQ(3, handler.counts_[0]);
  EXPECT_EQ(0, handler.blocks_[0][3]);
}

TEST(CPortBaseDelivery, HandOverBlockWithoutHandlerKeepsTheBlock) {
  TestPort port;
  TestPort::Block block = MakeBlock({1});
  EXPECT_FALSE(port.HandOverBlock(block, 1));
  EXPECT_NE(nullptr, block.get());
  EXPECT_TRUE(ReadAll(port).empty());
}

// A handler that throws has taken the block already; the caller must not release it again
// (ASan reports the double release this test would otherwise cause).
TEST(CPortBaseDelivery, HandlerThatThrowsStillOwnsTheBlock) {
  TestPort port;
  KeepingHandler handler(1);
  port.SetDataHandler(&handler);
  TestPort::Block block = MakeBlock({1, 2});
  EXPECT_THROW(port.HandOverBlock(block, 2), std::runtime_error);
  EXPECT_EQ(nullptr, block.get());
  EXPECT_EQ(1U, handler.blocks_.size());
}

// Fault: a batch appended under one lock stopped at the first datagram that found no memory.
// The datagrams before it woke nobody, so a waiting reader slept through its time-out with
// bytes buffered, and those after it were lost, although delivered one by one each would
// have been kept. Now only the datagram without memory is dropped.
TEST(CPortBaseDeliveryTest, BatchWithAFailedAppendKeepsTheOthersAndWakesTheReader) {
  TestPort port;
  std::atomic<std::int32_t> readerGot{-1};
  std::thread reader([&] {
    std::uint8_t dest[64] = {};
    readerGot.store(port.Read(dest, sizeof dest, kLongTimeoutMs));
  });
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (port.BlockedReaders() < 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(1, port.BlockedReaders());

  const Bytes first(4, 1);
  const Bytes large(1000, 2);  // Needs a larger block than the initial 64 bytes.
  const Bytes last(4, 3);
  const TestPort::Datagram datagrams[] = {
      {first.data(), 4}, {large.data(), 1000}, {last.data(), 4}};
  {
    const testing_alloc::ScopedAllocationFailure noMemory;
    EXPECT_THROW(static_cast<void>(port.AppendDatagrams(datagrams, 3)), std::bad_alloc);
  }
  reader.join();
  EXPECT_GT(readerGot.load(), 0) << "the reader was not woken";
  EXPECT_EQ(8, readerGot.load() + port.BufferedLength())
      << "the datagram after the failed one was lost";
}

}  // namespace
