/*
 * Runs the socket wrapper against the real network stack, with its traffic kept on 127.0.0.1.
 * Sockets bind to a port the system picks, datagrams go out through a Lease and come back through
 * ReceiveFrom, and results are compared with what the system itself reports. Where a call should
 * fail, LastSocketError is checked straight after it, before another call can replace the error.
 * Calls that may block run on a second thread and are watched with bounded waits.
 */
#include "Port/Platform/Socket.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "Port/Platform/LastError.h"

namespace {

namespace sockets = port::platform::sockets;
using port::platform::Socket;
using port::platform::SocketAddress;
using namespace std::chrono_literals;

// In network byte order, the form MakeAddress takes.
std::uint32_t LoopbackAddress() { return htonl(INADDR_LOOPBACK); }

// A bound socket on 127.0.0.1 and its port.
struct BoundSocket {
  Socket socket;
  std::int32_t port = 0;

  // Port 0 lets the system choose a free port, so tests running side by side don't collide; the
  // real number is known only after the bind and is read back. The checks are EXPECT because
  // ASSERT returns from the function, which a constructor doesn't allow.
  BoundSocket() {
    EXPECT_TRUE(socket.Open());
    EXPECT_TRUE(socket.Bind(sockets::MakeAddress(LoopbackAddress(), 0)));
    SocketAddress bound{};
    EXPECT_TRUE(socket.BoundAddress(bound));
    port = sockets::PortOf(bound);
  }
};

// The forms the system's inet_addr reads, and no other: its answer is the reference. Only
// 255.255.255.255, which inet_addr cannot tell from its failure, is refused beside them.
TEST(SocketAddressText, ConvertsAsInetAddrDoes) {
  const char* const texts[] = {"127.0.0.1",  "127.1",      "0x7f.0.0.1",      "0177.0.0.1",
                               "2130706433", "1.2.3",      "127.0.0.1 ",      "127.0.0.1\n",
                               "0.0.0.0",    "0",          "255.255.255.255", "1.2.3.4.5",
                               "localhost",  "127.0.0.1x", " 1.2.3.4",        "08.0.0.1",
                               "",           "127.0.0.256"};
  for (const char* text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    const in_addr_t expected = ::inet_addr(text);
    std::uint32_t address = 0x5A5A5A5AU;
    const bool converted = sockets::TextToAddress(text, address);
    EXPECT_EQ(expected != htonl(INADDR_NONE), converted);
    if (converted) {
      EXPECT_EQ(expected, address);
    }
  }
  std::uint32_t unused = 0;
  EXPECT_FALSE(sockets::TextToAddress(nullptr, unused));
}

TEST(SocketAddressText, TextIsZeroFilledCutAndTerminated) {
  // A port keeps its low 16 bits: 65616 becomes 80.
  const SocketAddress address = sockets::MakeAddress(htonl(0xC0A864C8U), 65536 + 80);
  EXPECT_EQ(80, sockets::PortOf(address));
  struct Case {
    std::int32_t size;
    const char* expected;
  };
  // The size counts the closing zero. The text has 15 characters, so 16 just holds it, 8 leaves
  // seven characters and 1 leaves only the zero.
  const Case cases[] = {{32, "192.168.100.200"}, {16, "192.168.100.200"}, {8, "192.168"}, {1, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    char text[32];
    // Filled with a visible character, so that a byte the call should have zeroed and didn't shows
    // up below.
    std::memset(text, 'x', sizeof text);
    ASSERT_TRUE(sockets::AddressToText(address, text, c.size));
    EXPECT_STREQ(c.expected, text);
    for (std::int32_t i = static_cast<std::int32_t>(std::strlen(c.expected)); i < c.size; ++i) {
      EXPECT_EQ('\0', text[i]);
    }
  }
  char text[4];
  // With size 0 there is no room even for the closing zero, so the call must fail rather than cut.
  EXPECT_FALSE(sockets::AddressToText(address, text, 0));
  EXPECT_FALSE(sockets::AddressToText(address, nullptr, 4));
}

// The system cuts a datagram longer than the area without a word; the real size tells.
TEST(SocketReceive, ReportsTheRealSizeOfADatagramThatWasCut) {
  BoundSocket receiver;
  BoundSocket sender;
  const SocketAddress to = sockets::MakeAddress(LoopbackAddress(), receiver.port);
  const std::vector<std::uint8_t> data(100, 0x5A);
  struct Case {
    std::int32_t count;
    std::int32_t area;
    std::int32_t placed;
  };
  const Case cases[] = {{100, 100, 100}, {100, 99, 99}, {100, 200, 100}, {0, 10, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " bytes into " << c.area);
    port::platform::Socket::Lease lease(sender.socket);
    ASSERT_EQ(c.count, lease.SendTo(data.data(), c.count, to));
    std::vector<std::uint8_t> area(static_cast<std::size_t>(c.area));
    SocketAddress from{};
    // Starts at a value no datagram can have, so that the 0 expected for the empty datagram proves
    // it was written.
    std::int32_t size = -1;
    EXPECT_EQ(c.placed, receiver.socket.ReceiveFrom(area.data(), c.area, from, size));
    EXPECT_EQ(c.count, size);
    EXPECT_EQ(sender.port, sockets::PortOf(from));
  }
}

// What the system keeps queued for the socket, as it answers: twice what it was asked for.
int QueueSize(const Socket& socket) {
  int size = 0;
  socklen_t length = sizeof(size);
  EXPECT_EQ(0, ::getsockopt(static_cast<int>(socket.Get()), SOL_SOCKET, SO_RCVBUF, &size, &length));
  return size;
}

// The system gives at most what net.core.rmem_max allows, whoever asks; 0 when unknown.
long LargestQueueAsked() {
  long largest = 0;
  // Where the file can't be opened the answer stays 0, and the caller then skips its check against
  // the limit.
  if (FILE* file = std::fopen("/proc/sys/net/core/rmem_max", "r")) {
    if (std::fscanf(file, "%ld", &largest) != 1) largest = 0;
    std::fclose(file);
  }
  return largest;
}

TEST(SocketReceiveQueue, GrowsAsFarAsTheSystemAllowsAndNeverShrinks) {
  BoundSocket receiver;
  const int before = QueueSize(receiver.socket);
  constexpr std::int32_t kAsked = 1 << 20;
  ASSERT_TRUE(receiver.socket.SetReceiveQueueSize(kAsked));
  const int grown = QueueSize(receiver.socket);
  EXPECT_GE(grown, before);
  const long allowed = LargestQueueAsked();
  if (allowed > 0) {
    // The system caps the request first and doubles it afterwards: with a limit of 212992 the
    // queue must be at least 425984, with one of 4 MiB at least 2097152.
    EXPECT_GE(grown, 2 * std::min<long>(kAsked, allowed));
  }
  // Asking for less than it has keeps what it has.
  ASSERT_TRUE(receiver.socket.SetReceiveQueueSize(1024));
  EXPECT_EQ(grown, QueueSize(receiver.socket));

  Socket closed;
  EXPECT_FALSE(closed.SetReceiveQueueSize(kAsked));
  EXPECT_EQ(EBADF, port::platform::LastSocketError());
}

// Told before the bind, the system queues of a burst around the limit only the datagrams
// that fit, in order; the others are never seen. A closed socket answers the error.
TEST(SocketOversized, TheSystemDropsDatagramsLongerThanTheLimitBeforeQueuing) {
  // Not a BoundSocket, whose constructor already binds: the limit must be in place before a
  // datagram can arrive.
  Socket receiver;
  ASSERT_TRUE(receiver.Open());
  ASSERT_TRUE(receiver.DropDatagramsLongerThan(1000));
  ASSERT_TRUE(receiver.Bind(sockets::MakeAddress(LoopbackAddress(), 0)));
  SocketAddress bound{};
  ASSERT_TRUE(receiver.BoundAddress(bound));
  const SocketAddress to = sockets::MakeAddress(LoopbackAddress(), sockets::PortOf(bound));
  BoundSocket sender;
  // 65507 is the largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8 of UDP
  // header.
  const std::vector<std::uint8_t> data(65507, 0x3C);
  port::platform::Socket::Lease lease(sender.socket);
  // Sending succeeds even for 1001 and 65507, since the drop happens on the receiving side. 1000
  // equals the limit and passes.
  for (const std::int32_t count : {1000, 1001, 0, 65507, 999, 1}) {
    ASSERT_EQ(count, lease.SendTo(data.data(), count, to));
  }
  std::vector<std::uint8_t> area(65536);
  for (const std::int32_t expected : {1000, 0, 999, 1}) {
    // Asked first, so that a datagram wrongly dropped fails here rather than block.
    ASSERT_EQ(expected, sockets::QueuedDatagramSize(receiver.Get()));
    SocketAddress from{};
    std::int32_t size = -1;
    EXPECT_EQ(expected, receiver.ReceiveFrom(area.data(), 65536, from, size));
    EXPECT_EQ(expected, size);
  }
  // Asked instead of received, because a receive on an empty queue would block. An empty datagram
  // answers 0 above, so this value must differ from 0.
  EXPECT_EQ(sockets::kNothingQueued, sockets::QueuedDatagramSize(receiver.Get()));

  Socket closed;
  EXPECT_FALSE(closed.DropDatagramsLongerThan(1000));
  EXPECT_EQ(EBADF, port::platform::LastSocketError());
}

TEST(SocketSend, ZeroAddressAndClosedSocketFailWithTheirError) {
  BoundSocket sender;
  const std::uint8_t byte = 1;
  port::platform::Socket::Lease lease(sender.socket);
  EXPECT_EQ(-1, lease.SendTo(&byte, 1, sockets::MakeAddress(sockets::AnyAddress(), 9)));
  EXPECT_EQ(EADDRNOTAVAIL, port::platform::LastSocketError());
  // The lease is still held and the descriptor still open, so the send meets a shut-down socket
  // and gives EPIPE, not the EBADF of a closed one.
  sender.socket.ShutDown();
  EXPECT_EQ(-1, lease.SendTo(&byte, 1, sockets::MakeAddress(LoopbackAddress(), sender.port)));
  EXPECT_EQ(EPIPE, port::platform::LastSocketError());
}

TEST(SocketShutdown, WakesABlockedReceive) {
  BoundSocket receiver;
  auto woken = std::async(std::launch::async, [&] {
    std::uint8_t area[16];
    SocketAddress from{};
    std::int32_t size = 0;
    return receiver.socket.ReceiveFrom(area, sizeof area, from, size);
  });
  // Makes it likely, not certain, that the receive is already blocked; the expected answer is 0 in
  // either order.
  std::this_thread::sleep_for(20ms);
  receiver.socket.ShutDown();
  ASSERT_EQ(std::future_status::ready, woken.wait_for(5s));
  EXPECT_EQ(0, woken.get());
}

// The descriptor must stay open while a sender holds a lease: WaitUntilUnused returns only
// after the last lease is given back.
TEST(SocketLease, WaitUntilUnusedWaitsForEveryLease) {
  BoundSocket held;
  auto first = std::make_unique<Socket::Lease>(held.socket);
  Socket::Lease second(held.socket);
  // Moving hands the lease over without adding one: two are now out, first and moved.
  Socket::Lease moved(std::move(second));
  EXPECT_FALSE(second);  // NOLINT(bugprone-use-after-move): a moved-from lease is empty.
  EXPECT_TRUE(moved);

  std::atomic<bool> returned{false};
  auto waiter = std::async(std::launch::async, [&] {
    held.socket.WaitUntilUnused();
    returned.store(true);
  });
  // Time-outs are the expected result while a lease is out: here two are, after the reset one.
  EXPECT_EQ(std::future_status::timeout, waiter.wait_for(50ms));
  first.reset();
  EXPECT_EQ(std::future_status::timeout, waiter.wait_for(50ms));
  EXPECT_FALSE(returned.load());
  // Assigning an empty lease gives back the one held, the last, which lets the waiter finish.
  moved = Socket::Lease();
  EXPECT_EQ(std::future_status::ready, waiter.wait_for(5s));
}

TEST(SocketGroup, JoinFailsForAnAddressThatIsNoGroup) {
  BoundSocket socket;
  EXPECT_FALSE(socket.socket.JoinGroup(LoopbackAddress(), sockets::AnyAddress()));
  EXPECT_EQ(EINVAL, port::platform::LastSocketError());
  EXPECT_TRUE(sockets::IsMulticast(htonl(0xEF010203U)));
  EXPECT_FALSE(sockets::IsMulticast(htonl(0x0A010203U)));
}

TEST(SocketErrors, OnlyALostDescriptorCountsAsGone) {
  for (const int code : {EBADF, ENOTSOCK}) EXPECT_TRUE(sockets::IsSocketGone(code));
  // These pass or concern a single datagram; ECONNREFUSED, for one, can report an earlier send
  // that found no listener. Counting them as gone would give up a socket that still works.
  for (const int code : {EINTR, ENOBUFS, ENOMEM, ECONNREFUSED, ECONNRESET, EMSGSIZE}) {
    SCOPED_TRACE(code);
    EXPECT_FALSE(sockets::IsSocketGone(code));
  }
}

}  // namespace
