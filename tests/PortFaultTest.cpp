// Faults around a working port, on real loopback sockets: its receive port taken, no
// memory at Open, ICMP port-unreachable answers to its own sends, empty, oversized and
// maximum-size datagrams in a stream, a data handler that throws, and allocations that fail
// on the receive path. In each the port keeps working or fails with its stated result, loses
// nothing it accepted, and never crashes or hangs. The faults that only POSIX systems can
// make are in PortPosixFaultTest.cpp.
#include "Port/UDP/CUdpPort.h"

#include <gtest/gtest.h>

#include <UDP/CPortDataHandler.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Port/Platform/Socket.h"
#include "tests/FailingAllocation.h"
#include "tests/LoadSupport.h"
#include "tests/PortFaultSupport.h"

namespace {

using fault::BoundPort;
using fault::ReadInto;
using fault::RecordingHandler;
using load::kScale;
using namespace std::chrono_literals;

TEST(PortFaultTest, ReceivePortTakenFailsOpenWithAddressInUseAndRecoversWhenFreed) {
  auto holder = std::make_unique<load::PeerSocket>();
  ASSERT_TRUE(holder->Valid());
  const std::uint16_t taken = holder->Port();
  const std::optional<int> descriptorsBefore = facts::OpenHandleCount();

  CUdpPort port("127.0.0.1", taken, taken);
  EXPECT_FALSE(port.Open());
  EXPECT_FALSE(port.IsOpen());
  EXPECT_EQ(port.LastErrorCode(), loopback::AddressInUseError());
  const std::uint8_t byte = 1;
  EXPECT_FALSE(port.Send(&byte, 1));
  EXPECT_EQ(facts::OpenHandleCount(), descriptorsBefore) << "a socket stayed open";
  EXPECT_FALSE(port.Open()) << "a second try while still taken";

  holder.reset();
  ASSERT_TRUE(port.Open());
  load::PeerSocket peer;
  const auto d = load::MakeDatagram(0, 0, 100);
  ASSERT_TRUE(peer.SendTo(taken, d.data(), d.size()));
  std::vector<std::uint8_t> got(200);
  EXPECT_EQ(port.Read(got.data(), 200, 5000), 100);
}

// Open needs memory for its sockets, its thread object and the thread's start. Wherever the
// memory runs out, Open answers false with the lack recorded, raises nothing through the
// host's table, and leaves no socket open: one without its receiver thread would take
// datagrams that nobody reads. Once memory is there again, Open works.
TEST(PortFaultTest, AllocationFailureAtOpenFailsOpenAndLeavesNoSocket) {
  load::PeerSocket peer;
  const std::optional<int> descriptorsBefore = facts::OpenHandleCount();
  CUdpPort port("127.0.0.1", peer.Port(), 0);
  CPort& host = port;
  constexpr long kEnough = 64;
  long allowed = 0;
  for (; allowed < kEnough; ++allowed) {
    SCOPED_TRACE("allocations that succeed before the failure: " + std::to_string(allowed));
    bool opened = false;
    try {
      const testing_alloc::ScopedAllocationFailure failing(allowed);
      opened = host.Open();
    } catch (...) {
      ADD_FAILURE() << "Open raised an exception";
    }
    if (opened) break;
    EXPECT_FALSE(port.IsOpen());
    EXPECT_FALSE(port.IsSocketOpen());
    EXPECT_EQ(port.LastErrorCode(), port::platform::sockets::OutOfMemoryError());
    EXPECT_EQ(facts::OpenHandleCount(), descriptorsBefore) << "a socket stayed open";
  }
  ASSERT_LT(allowed, kEnough) << "Open never succeeded";
  EXPECT_GE(allowed, 3) << "fewer allocations than the socket, the thread and its start";

  const std::uint8_t byte = 5;
  ASSERT_TRUE(peer.SendTo(BoundPort(port), &byte, 1));
  std::uint8_t got = 0;
  EXPECT_EQ(port.Read(&got, 1, 5000), 1);
  EXPECT_EQ(got, byte);
  EXPECT_TRUE(port.Send(&byte, 1));
  EXPECT_EQ(peer.Receive(&got, 1, 5000), 1);
}

// The port sends to a port where nothing listens; each send draws an ICMP port-unreachable
// answer, which the system may report to the socket as a connection refusal. Reception and
// sending go on.
TEST(PortFaultTest, IcmpPortUnreachableAnswersToOwnSendsDoNotStopReception) {
  // The discard port, which no test binds. A port that was merely free a moment ago could be
  // given by the system to a test running beside this one, which would then receive these
  // sends as datagrams of its own.
  const std::uint16_t closed = 9;
  CUdpPort port("127.0.0.1", closed, 0);
  ASSERT_TRUE(port.Open());
  const std::uint16_t target = BoundPort(port);
  load::PeerSocket peer;
  load::StreamChecker checker(1);
  const std::uint32_t count = 400 / kScale;
  int sendsTaken = 0;
  for (std::uint32_t seq = 0; seq < count; ++seq) {
    const std::uint8_t ping[] = {1, 2, 3};
    if (port.Send(ping, 3)) ++sendsTaken;
    const auto d = load::MakeDatagram(0, seq, 50);
    ASSERT_TRUE(peer.SendTo(target, d.data(), d.size()));
    ReadInto(port, checker, seq + 1, 3000);
  }
  EXPECT_EQ(checker.Error(), "");
  EXPECT_EQ(checker.Datagrams(), count);
  // A refusal reported on a send fails that send alone; most sends are taken.
  EXPECT_GT(sendsTaken, static_cast<int>(count) / 2);
  EXPECT_TRUE(port.IsSocketOpen());
}

struct SizeCase {
  std::size_t size;
  bool delivered;
};

// Empty and oversized datagrams are dropped whole; the largest legal one (65000 bytes) and
// everything around them arrive intact and in order. The last case is oversized, so the
// last error recorded is the message-size error.
constexpr SizeCase kMixedSizes[] = {
    {100, true},   {0, false}, {1, true},      {65001, false}, {65000, true},
    {0, false},    {2, true},  {65507, false}, {64999, true},  {70, true},
    {65000, true}, {0, false}, {3, true},      {65100, false},
};

class MixedSizesTest : public ::testing::TestWithParam<bool> {};

TEST_P(MixedSizesTest, EmptyOversizedAndMaximumSizeDatagramsMixedIntoAStream) {
  const bool withHandler = GetParam();
  CUdpPort port("127.0.0.1", 9, 0);
  RecordingHandler handler;
  if (withHandler) port.SetDataHandler(&handler);
  ASSERT_TRUE(port.Open());
  const std::uint16_t target = BoundPort(port);
  load::PeerSocket peer;

  std::vector<std::uint8_t> expected;
  std::vector<std::size_t> expectedBlocks;
  std::vector<std::uint8_t> received;
  std::vector<std::uint8_t> area(70000);
  for (std::size_t i = 0; i < std::size(kMixedSizes); ++i) {
    const SizeCase& c = kMixedSizes[i];
    SCOPED_TRACE(c.size);
    std::vector<std::uint8_t> d(c.size);
    for (std::size_t k = 0; k < d.size(); ++k)
      d[k] = load::PayloadByte(1, static_cast<std::uint32_t>(i), k);
    ASSERT_TRUE(peer.SendTo(target, d.data(), d.size())) << "the test could not send it";
    if (c.delivered) {
      expected.insert(expected.end(), d.begin(), d.end());
      expectedBlocks.push_back(d.size());
    }
    // Wait until everything expected so far is in, one datagram in flight at a time.
    const bool in = load::WaitUntil(
        [&] {
          if (withHandler) return handler.Count() >= expectedBlocks.size();
          const std::int32_t n = port.Read(area.data(), static_cast<std::int32_t>(area.size()), 5);
          if (n > 0) received.insert(received.end(), area.begin(), area.begin() + n);
          return received.size() >= expected.size();
        },
        5000);
    EXPECT_TRUE(in);
    // A dropped datagram leaves nothing behind to be read with the next one.
    if (!c.delivered) std::this_thread::sleep_for(5ms);
  }
  if (withHandler) {
    const auto blocks = handler.Blocks();
    ASSERT_EQ(blocks.size(), expectedBlocks.size());
    std::vector<std::uint8_t> joined;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      EXPECT_EQ(blocks[b].size(), expectedBlocks[b]) << "block " << b;
      joined.insert(joined.end(), blocks[b].begin(), blocks[b].end());
    }
    EXPECT_TRUE(joined == expected) << "the blocks differ from the datagrams sent";
    EXPECT_FALSE(handler.BadTerminator());
  } else {
    EXPECT_EQ(port.Read(area.data(), 10, 0), 0) << "bytes beyond the datagrams sent";
    ASSERT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "the stream differs from the datagrams sent";
  }
  EXPECT_TRUE(port.IsSocketOpen());
  port.ShutdownSocket();  // So that the error record may be read.
  EXPECT_EQ(port.LastErrorCode(),
            port.SystemDropsOversized() ? 0 : loopback::MessageTooLongError());
  port.SetDataHandler(nullptr);
}

INSTANTIATE_TEST_SUITE_P(BufferAndHandler, MixedSizesTest, ::testing::Bool());

TEST(PortFaultTest, ThrowingDataHandlerDoesNotStopReception) {
  CUdpPort port("127.0.0.1", 9, 0);
  RecordingHandler handler(3);  // Every third block throws.
  port.SetDataHandler(&handler);
  ASSERT_TRUE(port.Open());
  const std::uint16_t target = BoundPort(port);
  load::PeerSocket peer;
  const std::uint32_t count = 60;
  for (std::uint32_t seq = 0; seq < count; ++seq) {
    const auto d = load::MakeDatagram(0, seq, 30 + seq);
    ASSERT_TRUE(peer.SendTo(target, d.data(), d.size()));
    ASSERT_TRUE(load::WaitUntil([&] { return handler.Count() > seq; }, 5000)) << seq;
  }
  load::StreamChecker checker(1);
  for (const auto& block : handler.Blocks()) checker.CheckDatagram(block.data(), block.size());
  EXPECT_EQ(checker.Error(), "");
  EXPECT_EQ(checker.Datagrams(), count);
  EXPECT_FALSE(handler.BadTerminator());

  // The base lock was released on the way out: reading and the buffer path still work.
  port.SetDataHandler(nullptr);
  const auto d = load::MakeDatagram(0, count, 64);
  ASSERT_TRUE(peer.SendTo(target, d.data(), d.size()));
  std::vector<std::uint8_t> got(100);
  ASSERT_EQ(port.Read(got.data(), 100, 5000), 64);
  got.resize(64);
  EXPECT_EQ(got, d);
}

// Arms `failures` failing allocations on the receiver thread, sends `count` datagrams one
// at a time, and checks that what arrives is a whole, ordered subset with at most one
// datagram lost per failed allocation, and that everything after the failures arrives.
class AllocationFailureTest : public ::testing::TestWithParam<std::tuple<bool, long>> {};

TEST_P(AllocationFailureTest, FailedAllocationsOnTheReceivePathDropOnlyTheirDatagrams) {
  const bool withHandler = std::get<0>(GetParam());
  const long failures = std::get<1>(GetParam());
  CUdpPort port("127.0.0.1", 9, 0);
  RecordingHandler handler;
  if (withHandler) port.SetDataHandler(&handler);
  ASSERT_TRUE(port.Open());
  const std::uint16_t target = BoundPort(port);
  load::PeerSocket peer;
  load::StreamChecker checker(1);
  std::vector<std::uint8_t> area(70000);

  const auto collect = [&] {
    if (withHandler) {
      load::StreamChecker fresh(1);
      for (const auto& block : handler.Blocks()) fresh.Feed(block.data(), block.size());
      checker = fresh;
      return;
    }
    std::int32_t n = 0;
    while ((n = port.Read(area.data(), static_cast<std::int32_t>(area.size()), 0)) > 0) {
      checker.Feed(area.data(), static_cast<std::size_t>(n));
    }
  };

  // The library's code is linked into this program, so the receiver thread's allocations
  // come to the test's operator new, which fails the next `failures` of them.
  testing_alloc::FailOtherThreads(failures);
  const std::uint32_t faulty = 12;
  for (std::uint32_t seq = 0; seq < faulty; ++seq) {
    // Sizes that make the staging block and the receive buffer grow now and then.
    const auto d = load::MakeDatagram(0, seq, seq % 3 == 0 ? 60000 : 40 + seq * 10);
    ASSERT_TRUE(peer.SendTo(target, d.data(), d.size()));
    std::this_thread::sleep_for(10ms);  // Received, staged and delivered, or dropped.
    collect();
  }
  const bool used =
      load::WaitUntil([] { return testing_alloc::OtherThreadFailuresLeft() <= 0; }, 5000);
  testing_alloc::StopFailingOtherThreads();
  EXPECT_TRUE(used) << "the receive path made fewer allocations than armed to fail";

  // After the failures every datagram arrives again.
  const std::uint32_t total = faulty + 10;
  for (std::uint32_t seq = faulty; seq < total; ++seq) {
    const auto d = load::MakeDatagram(0, seq, 100);
    ASSERT_TRUE(peer.SendTo(target, d.data(), d.size()));
  }
  ASSERT_TRUE(load::WaitUntil(
      [&] {
        collect();
        return checker.Datagrams() + checker.Gaps() >= total || !checker.Error().empty();
      },
      5000));
  EXPECT_EQ(checker.Error(), "");
  EXPECT_EQ(checker.Pending(), 0u);
  EXPECT_LE(checker.Gaps(), static_cast<std::uint64_t>(testing_alloc::OtherThreadFailures()));
  const auto& seqs = checker.SequencesFrom(0);
  ASSERT_FALSE(seqs.empty());
  EXPECT_EQ(seqs.back(), total - 1);
  // The ten sent after the failures all came.
  EXPECT_GE(seqs.size(), 10u);
  for (std::size_t k = seqs.size() - 10; k < seqs.size(); ++k) {
    EXPECT_EQ(seqs[k], faulty + (k - (seqs.size() - 10)));
  }
  EXPECT_TRUE(port.IsSocketOpen());
  port.SetDataHandler(nullptr);
}

INSTANTIATE_TEST_SUITE_P(FailureCounts, AllocationFailureTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(1L, 2L, 5L)));

}  // namespace
