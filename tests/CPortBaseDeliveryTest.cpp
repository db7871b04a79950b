#include "Port/Common/CPortBase.h"

#include <UDP/CPortDataHandler.h>
#include <gtest/gtest.h>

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
