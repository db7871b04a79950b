#include "Port/Platform/Socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <iterator>
#include <thread>
#include <vector>

#include "Port/Platform/LastError.h"
#include "tests/LoopbackPeer.h"

// sockets::ReceiveBatch: several datagrams per system call, each with its own length, real
// size and sender, and the same answers for a cut datagram and a shut-down socket as the
// single receive gives; and ReceiveQueued, the same without waiting.

namespace {

using namespace std::chrono_literals;
namespace sockets = port::platform::sockets;
using Bytes = std::vector<std::uint8_t>;

constexpr std::int32_t kSlotSize = 100;

struct Bound {
  sockets::Descriptor fd;
  int port;
};

// 127.0.0.1 as the socket layer's calls take it.
std::uint32_t Loopback() {
  std::uint32_t address = 0;
  EXPECT_TRUE(sockets::TextToAddress("127.0.0.1", address));
  return address;
}

Bound BindLoopback() {
  const sockets::Descriptor fd = sockets::CreateUdp();
  EXPECT_TRUE(sockets::Bind(fd, sockets::MakeAddress(Loopback(), 0)));
  port::platform::SocketAddress bound{};
  EXPECT_TRUE(sockets::GetBoundAddress(fd, bound));
  return {fd, sockets::PortOf(bound)};
}

class ReceiveBatchTest : public ::testing::Test {
 protected:
  ReceiveBatchTest() : receiver_(BindLoopback()), first_(BindLoopback()), second_(BindLoopback()) {
    for (std::size_t i = 0; i < areas_.size(); ++i) {
      slots_[i].area = areas_[i].data();
      slots_[i].size = kSlotSize;
    }
  }
  ~ReceiveBatchTest() override {
    sockets::Close(receiver_.fd);
    sockets::Close(first_.fd);
    sockets::Close(second_.fd);
  }

  void Send(const Bound& from, const Bytes& data) {
    ASSERT_EQ(static_cast<std::int32_t>(data.size()),
              sockets::SendTo(from.fd, data.data(), static_cast<std::int32_t>(data.size()),
                              sockets::MakeAddress(Loopback(), receiver_.port)));
  }

  void ExpectCasesReceived(std::int32_t perCall);

  Bound receiver_;
  Bound first_;
  Bound second_;
  std::vector<Bytes> areas_ = std::vector<Bytes>(8, Bytes(kSlotSize));
  sockets::ReceiveSlot slots_[8] = {};
};

// The cases of the two tests below: what each datagram is, and what lands in its slot.
struct SlotCase {
  int from;  // 0: first_, 1: second_
  std::size_t size;
  std::int32_t count;
};
constexpr SlotCase kSlotCases[] = {{0, 5, 5}, {1, 150, kSlotSize}, {0, 0, 0}, {1, 100, 100}};

// Receives the cases' datagrams into slots_ with calls of at most `perCall` slots, one
// receive that waits and one that does not by turns, and checks each slot.
void ReceiveBatchTest::ExpectCasesReceived(std::int32_t perCall) {
  for (const SlotCase& c : kSlotCases) {
    Send(c.from == 0 ? first_ : second_, Bytes(c.size, static_cast<std::uint8_t>(c.size)));
  }
  // Loopback queues each datagram before its send returns, but take them in as many calls as
  // it needs, bounded.
  std::size_t filled = 0;
  for (int call = 0; call < 16 && filled < std::size(kSlotCases); ++call) {
    const std::int32_t room = std::min(perCall, 8 - static_cast<std::int32_t>(filled));
    const std::int32_t n = call % 2 == 0
                               ? sockets::ReceiveBatch(receiver_.fd, slots_ + filled, room)
                               : sockets::ReceiveQueued(receiver_.fd, slots_ + filled, room);
    ASSERT_GE(n, call % 2 == 0 ? 1 : 0);
    filled += static_cast<std::size_t>(n);
  }
  ASSERT_EQ(std::size(kSlotCases), filled);
  for (std::size_t i = 0; i < filled; ++i) {
    SCOPED_TRACE(i);
    const SlotCase& c = kSlotCases[i];
    EXPECT_EQ(c.count, slots_[i].count);
    const auto size = static_cast<std::int32_t>(c.size);
    // A cut datagram's size is only known to be larger where the system tells no more.
    if (size > c.count && !loopback::TellsCutDatagramSize()) {
      EXPECT_GT(slots_[i].datagramSize, slots_[i].count);
    } else {
      EXPECT_EQ(size, slots_[i].datagramSize);
    }
    EXPECT_EQ((c.from == 0 ? first_ : second_).port, sockets::PortOf(slots_[i].sender));
    for (std::int32_t b = 0; b < slots_[i].count; ++b) {
      ASSERT_EQ(static_cast<std::uint8_t>(c.size), areas_[i][static_cast<std::size_t>(b)]);
    }
  }
}

TEST_F(ReceiveBatchTest, FillsOneSlotPerDatagramWithItsSizeAndSender) { ExpectCasesReceived(8); }

// A receive of one slot takes a shorter way through the system; it must fill the slot alike.
TEST_F(ReceiveBatchTest, OneSlotAtATimeFillsItAsABatchDoes) { ExpectCasesReceived(1); }

// A ring buffer's free space may be split at the end of its block: the datagram fills the
// first run, then the second, and a datagram larger than both together is reported cut.
TEST_F(ReceiveBatchTest, FillsASplitAreaInOrderAndReportsWhatPassesBoth) {
  Bytes ring(12, 0xEE);
  sockets::ReceiveSlot slot = {};
  slot.area = ring.data() + 8;
  slot.size = 4;
  slot.more = ring.data();
  slot.moreSize = 3;
  const Bytes fits = {1, 2, 3, 4, 5, 6};
  const Bytes passes = {9, 9, 9, 9, 9, 9, 9, 9};
  Send(first_, fits);
  Send(first_, passes);

  ASSERT_EQ(1, sockets::ReceiveBatch(receiver_.fd, &slot, 1));
  EXPECT_EQ(6, slot.count);
  EXPECT_EQ(6, slot.datagramSize);
  EXPECT_EQ((Bytes{5, 6, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 1, 2, 3, 4}), ring);

  ASSERT_EQ(1, sockets::ReceiveBatch(receiver_.fd, &slot, 1));
  EXPECT_EQ(7, slot.count);
  if (loopback::TellsCutDatagramSize()) {
    EXPECT_EQ(8, slot.datagramSize);
  } else {
    EXPECT_GT(slot.datagramSize, 7);
  }
  EXPECT_EQ(0xEE, ring[3]);  // nothing lands outside the two runs
  EXPECT_EQ(0xEE, ring[7]);
}

TEST_F(ReceiveBatchTest, NoSlotsAnswersZeroWithoutWaiting) {
  EXPECT_EQ(0, sockets::ReceiveBatch(receiver_.fd, slots_, 0));
}

// The receiver thread is woken by a shutdown: the blocked batch receive must return, with
// empty slots, like the single receive's 0.
TEST_F(ReceiveBatchTest, ShutdownWakesABlockedBatchWithEmptySlots) {
  auto blocked = std::async(std::launch::async,
                            [this] { return sockets::ReceiveBatch(receiver_.fd, slots_, 8); });
  std::this_thread::sleep_for(50ms);
  sockets::Shutdown(receiver_.fd);
  ASSERT_EQ(std::future_status::ready, blocked.wait_for(5s));
  const std::int32_t n = blocked.get();
  ASSERT_GE(n, 1);
  for (std::int32_t i = 0; i < n; ++i) EXPECT_EQ(0, slots_[i].count);
}

// The receiver thread looks without waiting before it blocks: an empty socket must answer 0
// at once (a look that waited would hang here), and what is queued must come as from the
// batch receive.
TEST_F(ReceiveBatchTest, LookWithoutWaitingAnswersZeroWhenEmptyAndTakesWhatIsQueued) {
  auto look = std::async(std::launch::async,
                         [this] { return sockets::ReceiveQueued(receiver_.fd, slots_, 8); });
  ASSERT_EQ(std::future_status::ready, look.wait_for(5s));
  EXPECT_EQ(0, look.get());

  Send(first_, Bytes(3, 7));
  Send(second_, Bytes(150, 8));
  // Queued before the send returns on loopback here, not everywhere: looked for, bounded.
  std::size_t filled = 0;
  for (int call = 0; call < 5000 && filled < 2; ++call) {
    const std::int32_t n = sockets::ReceiveQueued(receiver_.fd, slots_ + filled,
                                                  8 - static_cast<std::int32_t>(filled));
    ASSERT_GE(n, 0);
    filled += static_cast<std::size_t>(n);
    if (n == 0) std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(2U, filled);
  EXPECT_EQ(3, slots_[0].count);
  EXPECT_EQ(3, slots_[0].datagramSize);
  EXPECT_EQ(first_.port, sockets::PortOf(slots_[0].sender));
  EXPECT_EQ(7, areas_[0][2]);
  EXPECT_EQ(kSlotSize, slots_[1].count);  // cut, and reported so
  EXPECT_GT(slots_[1].datagramSize, kSlotSize);
  EXPECT_EQ(second_.port, sockets::PortOf(slots_[1].sender));
  EXPECT_EQ(0, sockets::ReceiveQueued(receiver_.fd, slots_, 8));
}

// A receiver that looks again and again must meet the shutdown as a blocked one does: an
// empty slot, on every system (the socket owner's look answers it).
TEST(ReceiveQueuedTest, ShutDownSocketAnswersAnEmptySlot) {
  port::platform::Socket socket;
  ASSERT_TRUE(socket.Open());
  ASSERT_TRUE(socket.Bind(sockets::MakeAddress(Loopback(), 0)));
  std::vector<Bytes> areas(2, Bytes(kSlotSize));
  sockets::ReceiveSlot slots[2] = {};
  for (std::size_t i = 0; i < 2; ++i) {
    slots[i].area = areas[i].data();
    slots[i].size = kSlotSize;
  }
  EXPECT_EQ(0, socket.ReceiveQueued(slots, 2));
  socket.ShutDown();
  ASSERT_EQ(1, socket.ReceiveQueued(slots, 2));
  EXPECT_EQ(0, slots[0].count);
  EXPECT_EQ(0, slots[0].datagramSize);
}

TEST_F(ReceiveBatchTest, NoDescriptorFailsWithItsError) {
  EXPECT_EQ(-1, sockets::ReceiveBatch(sockets::kInvalidDescriptor, slots_, 8));
  EXPECT_TRUE(sockets::IsSocketGone(port::platform::LastSocketError()));
  EXPECT_EQ(-1, sockets::ReceiveQueued(sockets::kInvalidDescriptor, slots_, 8));
  EXPECT_TRUE(sockets::IsSocketGone(port::platform::LastSocketError()));
}

}  // namespace
