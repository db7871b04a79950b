#include "Port/UDP/CUdpPort.h"

#include <gtest/gtest.h>

#include <UDP/CPortConfig.h>
#include <UDP/CPortDataHandler.h>
#include <UDP/CPortSink.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Port/Platform/Socket.h"
#include "tests/LoopbackPeer.h"

#if defined(__linux__)
#include <arpa/inet.h> /* inet_addr(), ntohl() */
#endif

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// How long a test waits for what must come: only a fault uses it up, so it is generous for a
// crowded machine.
constexpr int kWaitMs = 10000;

Bytes Pattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

using PeerSocket = loopback::Peer;
using loopback::FreePort;

// Collects OnData calls; optionally throws instead of taking the first few blocks.
class RecordingHandler final : public CPortDataHandler {
 public:
  enum class Fault { kNone, kRuntimeError, kBadAlloc };

  explicit RecordingHandler(Fault fault = Fault::kNone, int faults = 0)
      : fault_(fault), faultsLeft_(faults) {}

  void OnData(std::uint8_t* block, std::int32_t count) override {
    std::unique_ptr<std::uint8_t, void (*)(std::uint8_t*)> owned(
        block, [](std::uint8_t* p) { ::operator delete(p); });
    const std::lock_guard<std::mutex> lock(mutex_);
    if (faultsLeft_ > 0) {
      --faultsLeft_;
      if (fault_ == Fault::kRuntimeError) throw std::runtime_error("handler fault");
      if (fault_ == Fault::kBadAlloc) throw std::bad_alloc();
    }
    terminatedByZero_ = terminatedByZero_ && block[count] == 0;
    blocks_.emplace_back(block, block + count);
    changed_.notify_all();
  }

  bool WaitForBlocks(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                             [&] { return blocks_.size() >= n; });
  }
  std::vector<Bytes> Blocks() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return blocks_;
  }
  bool TerminatedByZero() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return terminatedByZero_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Fault fault_;
  int faultsLeft_;
  std::vector<Bytes> blocks_;
  bool terminatedByZero_ = true;
};

class CountingSink final : public CPortSink {
 public:
  void OnMessage(const std::string& text) override {
    messages_.fetch_add(1);
    lastLength_.store(static_cast<int>(text.size()));
  }
  int Messages() const { return messages_.load(); }
  int LastLength() const { return lastLength_.load(); }

 private:
  std::atomic<int> messages_{0};
  std::atomic<int> lastLength_{0};
};

class MapConfig final : public CPortConfig {
 public:
  std::map<std::string, std::int32_t> ints;
  std::map<std::string, std::string> strings;

  std::int32_t GetInt(const char* key, std::int32_t def) override {
    const auto it = ints.find(key);
    return it == ints.end() ? def : it->second;
  }
  std::string GetString(const char* key, const char* def) override {
    const auto it = strings.find(key);
    return it == strings.end() ? std::string(def) : it->second;
  }
};

// Reads from the port until `want` bytes arrived or the time is up.
Bytes ReadBytes(CUdpPort& port, std::size_t want) {
  Bytes got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  std::uint8_t buffer[70000];
  while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
    const std::int32_t n = port.Read(buffer, static_cast<std::int32_t>(sizeof buffer), 200);
    got.insert(got.end(), buffer, buffer + n);
  }
  return got;
}

// A port whose target is the peer, and the peer.
class PortWithPeer : public ::testing::Test {
 protected:
  PortWithPeer()
      : receivePort_(FreePort()),
        port_(std::make_unique<CUdpPort>("127.0.0.1", peer_.Port(), receivePort_)) {}

  PeerSocket peer_;
  int receivePort_;
  std::unique_ptr<CUdpPort> port_;
};

// The main path: a datagram in, Read, and an answer that reaches the target at the send port
// from the bound receive port.
TEST_F(PortWithPeer, RoadOfOneDatagram) {
  EXPECT_FALSE(port_->IsOpen());
  ASSERT_TRUE(port_->Open());
  EXPECT_TRUE(port_->IsOpen());
  EXPECT_TRUE(port_->IsActive());
  EXPECT_STREQ("0.0.0.0", port_->GetPeerAddress());

  const Bytes ten = Pattern(10, 1);
  ASSERT_TRUE(peer_.SendTo(receivePort_, ten));
  EXPECT_EQ(ten, ReadBytes(*port_, ten.size()));
  EXPECT_STREQ("127.0.0.1", port_->GetPeerAddress());

  const Bytes five = Pattern(5, 9);
  ASSERT_TRUE(port_->Send(five.data(), 5));
  const auto answer = peer_.Receive(kWaitMs);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(five, answer->data);
  EXPECT_EQ(receivePort_, answer->sourcePort);

  // Open on an open port answers true and changes nothing.
  EXPECT_TRUE(port_->Open());
  ASSERT_TRUE(peer_.SendTo(receivePort_, ten));
  EXPECT_EQ(ten, ReadBytes(*port_, ten.size()));
}

// GetPeerAddress answers the same text block on every call, and hosts read it without a
// lock, on any thread (a data handler and a host thread, say). While the sender stays the
// same, no reader may ever see that text cleared or half written by another call.
TEST_F(PortWithPeer, PeerAddressTextStaysWholeForConcurrentCallers) {
  ASSERT_TRUE(port_->Open());
  ASSERT_TRUE(peer_.SendTo(receivePort_, Pattern(4, 0)));
  ASSERT_EQ(4U, ReadBytes(*port_, 4).size());
  std::atomic<int> wrong{0};
  const auto ask = [&] {
    for (int i = 0; i < 100000; ++i) {
      if (std::strcmp(port_->GetPeerAddress(), "127.0.0.1") != 0) wrong.fetch_add(1);
    }
  };
  std::thread other(ask);
  ask();
  other.join();
  EXPECT_EQ(0, wrong.load());
}

TEST_F(PortWithPeer, DataHandlerTakesOneOwnedBlockPerDatagram) {
  RecordingHandler handler;
  port_->SetDataHandler(&handler);
  ASSERT_TRUE(port_->Open());
  const std::vector<Bytes> sent = {Pattern(1, 3), Pattern(100, 4),
                                   Pattern(CUdpPort::kMaxDatagram, 5)};
  for (const Bytes& datagram : sent) {
    ASSERT_TRUE(peer_.SendTo(receivePort_, datagram));
    // One at a time, so that each is its own delivery.
    ASSERT_TRUE(handler.WaitForBlocks(&datagram - sent.data() + 1U));
  }
  EXPECT_EQ(sent, handler.Blocks());
  EXPECT_TRUE(handler.TerminatedByZero());
  std::uint8_t byte = 0;
  EXPECT_EQ(0, port_->Read(&byte, 1, 0));
  port_.reset();  // Stops the receiver thread before the handler goes.
}

TEST_F(PortWithPeer, SendRefusesBadInputAndAClosedSocket) {
  const Bytes data = Pattern(5, 0);
  struct Case {
    const char* name;
    const std::uint8_t* data;
    std::int32_t count;
  };
  const Case cases[] = {{"null data", nullptr, 5},
                        {"zero count", data.data(), 0},
                        {"negative count", data.data(), -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(port_->Send(c.data, c.count));
  }
  SCOPED_TRACE("before Open");
  EXPECT_FALSE(port_->Send(data.data(), 5));
  EXPECT_FALSE(peer_.Receive(100).has_value());
}

// The target text is read as the system's inet_addr reads it (no name resolution), from the
// configuration as a host gives it. A text that converts to no address, to 0.0.0.0 or to
// inet_addr's failure value 255.255.255.255 sends nothing. Every text here converts to the
// peer's address or to one of those: nothing may leave this machine.
TEST_F(PortWithPeer, TargetTextsConvertAsInetAddrDoes) {
  constexpr std::uint32_t kLoopback = 0x7F000001U;
  constexpr std::uint32_t kAny = 0;
  constexpr std::uint32_t kNone = 0xFFFFFFFFU;
  struct Case {
    const char* text;
    std::uint32_t inetAddr;  // what inet_addr gives, in host order
    bool delivered;
  };
  const Case cases[] = {
      {"127.0.0.1", kLoopback, true},
      {"127.1", kLoopback, true},
      {"0x7f.0.0.1", kLoopback, true},
      {"0177.0.0.1", kLoopback, true},
      {"2130706433", kLoopback, true},
      {"0x7F000001", kLoopback, true},
      {"127.0.0.01", kLoopback, true},
      {"127.0.0.1 ", kLoopback, true},
      {"127.0.0.1\n", kLoopback, true},
      {"127.0.0.1\t# peer", kLoopback, true},
      {"0.0.0.0", kAny, false},
      {"0", kAny, false},
      {"255.255.255.255", kNone, false},
      {"localhost", kNone, false},
      {"", kNone, false},
      {" 127.0.0.1", kNone, false},
      {"127.0.0.1x", kNone, false},
      {"127.0.0.256", kNone, false},
      {"127.0.0.0.1", kNone, false},
      {"08.0.0.1", kNone, false},
  };
  ASSERT_TRUE(port_->Open());
  MapConfig config;
  std::uint8_t mark = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
#if defined(__linux__)
    // The table's claim about the system, checked before anything is sent to it (against
    // glibc: Winsock's inet_addr reads some of these texts otherwise).
    ASSERT_EQ(c.inetAddr, ntohl(inet_addr(c.text)));
#endif
    config.strings["TargetIP"] = c.text;
    port_->LoadConfig(&config);
    const Bytes data = Pattern(6, ++mark);
    EXPECT_EQ(c.delivered, port_->Send(data.data(), 6));
    const auto received = peer_.Receive(c.delivered ? kWaitMs : 50);
    EXPECT_EQ(c.delivered, received.has_value());
    if (received) {
      EXPECT_EQ(data, received->data);
    }
  }
  EXPECT_EQ(4, port_->SendTo(Pattern(4, 0).data(), 4, peer_.Port(), "127.0.0.1"));
  EXPECT_EQ(0, port_->SendTo(nullptr, 4, peer_.Port(), "127.0.0.1"));
  EXPECT_EQ(0, port_->SendTo(Pattern(4, 0).data(), 0, peer_.Port(), "127.0.0.1"));
}

// With no target, Send answers the last sender, at the send port rather than the port the
// sender used; before any datagram there is nobody (0.0.0.0) and the send fails.
TEST(CUdpPortEmptyTarget, SendGoesBackToLastSenderAtTheSendPort) {
  PeerSocket sender;
  PeerSocket listener;  // Listens at the send port.
  const int receivePort = FreePort();
  CUdpPort port("", listener.Port(), receivePort);
  ASSERT_TRUE(port.Open());
  const Bytes data = Pattern(6, 2);
  EXPECT_FALSE(port.Send(data.data(), 6));

  ASSERT_TRUE(sender.SendTo(receivePort, Pattern(3, 0)));
  ASSERT_EQ(3U, ReadBytes(port, 3).size());
  ASSERT_TRUE(port.Send(data.data(), 6));
  const auto answer = listener.Receive(kWaitMs);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(data, answer->data);
  EXPECT_FALSE(sender.Receive(100).has_value());
}

TEST_F(PortWithPeer, CloseClearsButKeepsReceiving) {
  CountingSink sink;
  port_->SetSink(&sink);
  ASSERT_TRUE(port_->Open());
  // Read half of a datagram, so that the other half is buffered when Close clears.
  ASSERT_TRUE(peer_.SendTo(receivePort_, Pattern(8, 0)));
  std::uint8_t half[4];
  ASSERT_EQ(4, port_->Read(half, 4, kWaitMs));
  EXPECT_TRUE(port_->Close());
  EXPECT_FALSE(port_->IsOpen());
  EXPECT_FALSE(port_->IsActive());
  EXPECT_EQ(1, sink.Messages());
  EXPECT_EQ(18, sink.LastLength());

  // The socket stays: a datagram after Close is delivered, and nothing from before is left.
  const Bytes late = Pattern(12, 7);
  ASSERT_TRUE(peer_.SendTo(receivePort_, late));
  EXPECT_EQ(late, ReadBytes(*port_, late.size()));
  std::uint8_t byte = 0;
  EXPECT_EQ(0, port_->Read(&byte, 1, 0));
  port_->SetSink(nullptr);
}

TEST_F(PortWithPeer, CloseLoadConfigOpenRebindsToTheNewReceivePort) {
  ASSERT_TRUE(port_->Open());
  const int newPort = FreePort();
  MapConfig config;
  config.ints["ReceivePort"] = newPort;
  port_->LoadConfig(&config);
  // The new receive port counts only from the next Open.
  ASSERT_TRUE(peer_.SendTo(receivePort_, Pattern(2, 0)));
  EXPECT_EQ(2U, ReadBytes(*port_, 2).size());

  EXPECT_TRUE(port_->Close());
  ASSERT_TRUE(port_->Open());
  std::int32_t bound = 0;
  port_->GetLocalAddress(nullptr, 0, &bound);
  EXPECT_EQ(newPort, bound);
  const Bytes data = Pattern(9, 1);
  ASSERT_TRUE(peer_.SendTo(newPort, data));
  EXPECT_EQ(data, ReadBytes(*port_, data.size()));
  // The old port was released.
  const loopback::Peer probe(static_cast<std::uint16_t>(receivePort_));
  EXPECT_TRUE(probe.Valid()) << "error " << probe.BindError();
  // Answers leave from the new port, to the unchanged target.
  ASSERT_TRUE(port_->Send(data.data(), 9));
  const auto answer = peer_.Receive(kWaitMs);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(newPort, answer->sourcePort);
}

TEST_F(PortWithPeer, SecondPortOnATakenReceivePortFails) {
  ASSERT_TRUE(port_->Open());
  CUdpPort second("127.0.0.1", peer_.Port(), receivePort_);
  EXPECT_FALSE(second.Open());
  EXPECT_FALSE(second.IsOpen());
  EXPECT_FALSE(second.IsSocketOpen());
  EXPECT_EQ(loopback::AddressInUseError(), second.LastErrorCode());
  const Bytes data = Pattern(3, 0);
  EXPECT_FALSE(second.Send(data.data(), 3));
}

TEST_F(PortWithPeer, OnlyTheLow16BitsOfThePortCount) {
  ASSERT_TRUE(port_->OpenSocket(65536 + receivePort_, "127.0.0.1", nullptr));
  char text[CUdpPort::kPeerTextSize];
  std::int32_t bound = 0;
  port_->GetLocalAddress(text, sizeof text, &bound);
  EXPECT_EQ(receivePort_, bound);
  EXPECT_STREQ("127.0.0.1", text);
  // GetLastSender cuts its text to the area and always terminates it.
  char small[4];
  std::memset(small, 'x', sizeof small);
  std::int32_t senderPort = -1;
  EXPECT_TRUE(port_->GetLastSender(small, sizeof small, &senderPort));
  EXPECT_STREQ("0.0", small);
  EXPECT_EQ(0, senderPort);
}

// Datagrams staged while no hook is set come out joined with the next one, in order.
TEST_F(PortWithPeer, StagedBytesWaitForTheHook) {
  ASSERT_TRUE(port_->OpenSocket(receivePort_, nullptr, nullptr));
  ASSERT_TRUE(peer_.SendTo(receivePort_, Bytes{1, 2}));
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (port_->StagedSize() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(2, port_->StagedSize());
  port_->SetHookContext(port_.get());
  port_->SetReceiveHook(&DeliverStaged);
  ASSERT_TRUE(peer_.SendTo(receivePort_, Bytes{3}));
  EXPECT_EQ((Bytes{1, 2, 3}), ReadBytes(*port_, 3));
}

// Fault: one empty datagram, or one longer than the receive area, ended reception for good
// while IsOpen still answered true. Now both are dropped and the next datagram arrives.
TEST_F(PortWithPeer, EmptyAndOversizedDatagramsDoNotSilenceThePort) {
  ASSERT_TRUE(port_->Open());
  ASSERT_TRUE(peer_.SendTo(receivePort_, Bytes{}));
  ASSERT_TRUE(peer_.SendTo(receivePort_, Pattern(CUdpPort::kMaxDatagram + 1, 0)));
  const Bytes normal = Pattern(10, 3);
  ASSERT_TRUE(peer_.SendTo(receivePort_, normal));
  // Exactly the ten bytes: nothing of the long datagram was staged.
  EXPECT_EQ(normal, ReadBytes(*port_, normal.size()));
  std::uint8_t byte = 0;
  EXPECT_EQ(0, port_->Read(&byte, 1, 100));
  EXPECT_TRUE(port_->IsSocketOpen());
  port_->ShutdownSocket();
  EXPECT_EQ(port_->SystemDropsOversized() ? 0 : loopback::MessageTooLongError(),
            port_->LastErrorCode());
}

// Fault: an exception thrown on the receiver thread (no memory for a block, or the host's
// handler throwing) ended the process. Now it drops that datagram, is recorded, and
// reception goes on.
TEST_F(PortWithPeer, ExceptionsOnTheReceiverThreadDropOneDatagram) {
  struct Case {
    const char* name;
    RecordingHandler::Fault fault;
    std::int32_t code;
  };
  const Case cases[] = {{"bad_alloc", RecordingHandler::Fault::kBadAlloc,
                         port::platform::sockets::OutOfMemoryError()},
                        {"handler exception", RecordingHandler::Fault::kRuntimeError, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHandler handler(c.fault, 1);
    port_->SetDataHandler(&handler);
    ASSERT_TRUE(port_->Open());
    ASSERT_TRUE(peer_.SendTo(receivePort_, Pattern(4, 0)));
    const Bytes second = Pattern(6, 1);
    ASSERT_TRUE(peer_.SendTo(receivePort_, second));
    ASSERT_TRUE(handler.WaitForBlocks(1));
    port_->ShutdownSocket();
    EXPECT_EQ(std::vector<Bytes>{second}, handler.Blocks());
    EXPECT_EQ(c.code, port_->LastErrorCode());
    port_->SetDataHandler(nullptr);
    port_->Close();
  }
}

// Fault: a Send that overlapped a shutdown could write to the descriptor number after it was
// closed, which by then may belong to another socket of the process. Decoy sockets keep
// taking free numbers; a datagram sent through one would reach the peer from a foreign port.
TEST_F(PortWithPeer, SendsBesideCloseAndOpenUseOnlyThePortsSocket) {
  ASSERT_TRUE(port_->Open());
  std::atomic<bool> stop{false};
  std::atomic<int> sentOk{0};
  std::atomic<int> sending{3};

  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      const Bytes data = Pattern(16, static_cast<std::uint8_t>(t));
      // For as long as the cycling goes on, and bounded in count: a send that finds the port
      // between two sockets fails at once, so a count alone could be used up in one gap.
      for (int i = 0; i < 100000 && !stop.load(); ++i) {
        if (port_->Send(data.data(), 16)) sentOk.fetch_add(1);
      }
      sending.fetch_sub(1);
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        // A decoy needs only a number of its own, which it holds though it cannot bind. It
        // asks for the peer's port, which it cannot take: a port the system picked could be
        // the receive port, free for a moment between Close and Open.
        const loopback::Peer decoy(peer_.Port());
        std::this_thread::sleep_for(100us);
      }
    });
  }
  // Cycles while the senders run, bounded in count and time.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (int i = 0; i < 200 && std::chrono::steady_clock::now() < deadline; ++i) {
    port_->Close();
    EXPECT_TRUE(port_->Open());
    // Open spends most of its time between two sockets; a moment with a socket lets the
    // senders through too, and while they send it lasts until one of them was, however they
    // are scheduled.
    const int before = sentOk.load();
    std::this_thread::sleep_for(200us);
    while (sentOk.load() == before && sending.load() > 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50us);
    }
  }
  stop.store(true);
  for (std::thread& thread : threads) thread.join();

  int received = 0;
  while (const auto datagram = peer_.Receive(200)) {
    ++received;
    ASSERT_EQ(receivePort_, datagram->sourcePort);
    ASSERT_EQ(16U, datagram->data.size());
  }
  EXPECT_GT(sentOk.load(), 0);
  EXPECT_GT(received, 0);
}

// Destroying an open port while a stream of datagrams arrives returns promptly: the
// shutdown wakes the receiver thread, which is then joined.
TEST(CUdpPortDestruction, DestroyWhileAStreamArrives) {
  for (const bool withHandler : {false, true}) {
    SCOPED_TRACE(withHandler ? "with a data handler" : "into the receive buffer");
    PeerSocket peer;
    const int receivePort = FreePort();
    auto port = std::make_unique<CUdpPort>("127.0.0.1", peer.Port(), receivePort);
    RecordingHandler handler;
    if (withHandler) port->SetDataHandler(&handler);
    ASSERT_TRUE(port->Open());
    std::atomic<bool> stop{false};
    std::thread flood([&] {
      const Bytes data = Pattern(512, 0);
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      for (int i = 0; i < 200000 && !stop.load() && std::chrono::steady_clock::now() < deadline;
           ++i) {
        peer.SendTo(receivePort, data);
      }
    });
    std::this_thread::sleep_for(50ms);
    auto destroyed = std::async(std::launch::async, [&] { port.reset(); });
    EXPECT_EQ(std::future_status::ready, destroyed.wait_for(10s));
    stop.store(true);
    flood.join();
  }
}

// The group join, for real: in a network namespace of its own (joined by one thread only)
// with multicast on loopback, so that nothing leaves the machine. Where the system has no
// such namespace, the test is skipped; the failure path below runs everywhere.
TEST(CUdpPortMulticast, JoinsAGroupAndReceivesWhatIsSentToIt) {
  std::string skipReason;
  std::thread inNamespace([&] {
    if (!loopback::EnterMulticastNamespace(skipReason)) return;
    const int receivePort = FreePort();
    CUdpPort port("239.1.2.3", receivePort, receivePort);
    ASSERT_TRUE(port.OpenSocket(receivePort, "127.0.0.1", "239.1.2.3"));
    port.SetHookContext(&port);
    port.SetReceiveHook(&DeliverStaged);
    const Bytes data = Pattern(20, 5);
    // Sends leave through the separate send socket, from a free port; the group's datagram
    // comes back to the joined main socket over loopback.
    ASSERT_EQ(20, port.SendTo(data.data(), 20, receivePort, "239.1.2.3"));
    EXPECT_EQ(data, ReadBytes(port, data.size()));
    std::int32_t senderPort = 0;
    char sender[CUdpPort::kPeerTextSize];
    port.GetLastSender(sender, sizeof sender, &senderPort);
    EXPECT_NE(receivePort, senderPort);
    EXPECT_STREQ("127.0.0.1", sender);
  });
  inNamespace.join();
  if (!skipReason.empty()) GTEST_SKIP() << skipReason;
}

TEST(CUdpPortMulticast, AJoinThatFailsLeavesNoSocket) {
  const int receivePort = FreePort();
  CUdpPort port("127.0.0.1", receivePort, receivePort);
  EXPECT_FALSE(port.OpenSocket(receivePort, nullptr, "10.1.2.3"));
  EXPECT_EQ(loopback::InvalidArgumentError(), port.LastErrorCode());
  EXPECT_FALSE(port.IsSocketOpen());
  // The port number was released again.
  ASSERT_TRUE(port.OpenSocket(receivePort, nullptr, nullptr));
  EXPECT_TRUE(port.IsSocketOpen());
}

TEST(CUdpPortConfig, LoadConfigReadsEachKeyWithTheCurrentValue) {
  PeerSocket first;
  PeerSocket second;
  const int receivePort = FreePort();
  CUdpPort port("127.0.0.1", first.Port(), receivePort);
  ASSERT_TRUE(port.Open());
  MapConfig empty;  // Answers every default: nothing changes.
  port.LoadConfig(&empty);
  port.LoadConfig(nullptr);
  const Bytes data = Pattern(3, 0);
  ASSERT_TRUE(port.Send(data.data(), 3));
  EXPECT_TRUE(first.Receive(kWaitMs).has_value());

  MapConfig config;
  config.ints["SendPort"] = second.Port();
  port.LoadConfig(&config);  // Counts from the next Send, without reopening.
  ASSERT_TRUE(port.Send(data.data(), 3));
  EXPECT_TRUE(second.Receive(kWaitMs).has_value());
  EXPECT_FALSE(first.Receive(100).has_value());
}

}  // namespace
