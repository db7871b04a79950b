// Load on real loopback sockets: several senders into one port, read by several readers or
// taken by a data handler that comes and goes; Close, LoadConfig and Open cycles and the
// port's destruction while datagrams stream in; many ports in one process.
//
// Every datagram says who sent it and in which order (LoadSupport.h), so the tests account
// for every byte: in order per sender, none repeated, none corrupted. The senders pace
// themselves against what has been read (a small window per sender), which keeps the
// kernel's drop counter at zero; the drops are read from /proc/net/udp and counted apart.
#include "Port/UDP/CUdpPort.h"

#include <gtest/gtest.h>

#include <UDP/CPortDataHandler.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "tests/LoadSupport.h"

namespace {

using load::Clock;
using load::kScale;
using namespace std::chrono_literals;

constexpr std::uint32_t kSenders = 4;
constexpr std::uint32_t kReaders = 3;
constexpr std::uint32_t kPerSender = 5000 / kScale;
// Datagrams a sender may have in flight beyond what was read. With 4 senders and at most
// 1400 bytes each, this stays far below the default socket buffer (about 208 KiB of
// kernel memory, which counts each datagram with its overhead).
constexpr std::uint64_t kWindow = 12;

std::uint16_t BoundPort(CUdpPort& port) {
  std::int32_t bound = 0;
  port.GetLocalAddress(nullptr, 0, &bound);
  return static_cast<std::uint16_t>(bound);
}

// Takes every block on the receiver thread and checks it holds whole datagrams only.
class CheckingHandler final : public CPortDataHandler {
 public:
  explicit CheckingHandler(std::uint32_t senders) : senders_(senders), checker_(senders) {}

  void OnData(std::uint8_t* block, std::int32_t count) override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      checker_.Feed(block, static_cast<std::size_t>(count));
      if (checker_.Pending() != 0 && error_.empty()) error_ = "a block ended inside a datagram";
      for (std::uint32_t s = 0; s < senders_; ++s) {
        seen_[s].store(checker_.SeenFrom(s), std::memory_order_relaxed);
      }
      blocks_.fetch_add(1, std::memory_order_relaxed);
    }
    ::operator delete(block);
  }

  std::string Error() {
    std::lock_guard<std::mutex> hold(mutex_);
    return error_.empty() ? checker_.Error() : error_;
  }
  load::StreamChecker Checker() {
    std::lock_guard<std::mutex> hold(mutex_);
    return checker_;
  }
  std::uint64_t SeenFrom(std::uint32_t sender) const {
    return seen_[sender].load(std::memory_order_relaxed);
  }
  std::uint64_t Blocks() const { return blocks_.load(std::memory_order_relaxed); }

 private:
  const std::uint32_t senders_;
  std::mutex mutex_;
  load::StreamChecker checker_;
  std::string error_;
  std::array<std::atomic<std::uint64_t>, kSenders> seen_{};
  std::atomic<std::uint64_t> blocks_{0};
};

// One port on a free port, fed by kSenders paced senders and read by kReaders readers that
// share one stream checker (a reader holds the checker's lock across its Read, so the
// stream is checked in the order in which the port handed the bytes out).
class FloodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = std::make_unique<CUdpPort>("127.0.0.1", 9, 0);
    ASSERT_TRUE(port_->Open());
    receivePort_ = BoundPort(*port_);
    ASSERT_NE(receivePort_, 0);
  }

  std::uint64_t Accounted(std::uint32_t sender) const {
    return readSeen_[sender].load(std::memory_order_relaxed) + handler_.SeenFrom(sender);
  }

  void Sender(std::uint32_t id) {
    load::PeerSocket socket;
    std::mt19937 random(id * 7919u + 1);
    std::uniform_int_distribution<std::size_t> size(load::kHeaderSize, 1400);
    for (std::uint32_t seq = 0; seq < kPerSender; ++seq) {
      // Pace against what was read; a datagram the kernel dropped never comes, so a stall
      // ends after a while and the drop counter tells. The while is long enough for readers
      // that a crowded machine keeps from running.
      const auto stallEnd = Clock::now() + 2s;
      while (paced_ && seq >= Accounted(id) + kWindow && Clock::now() < stallEnd) {
        std::this_thread::sleep_for(100us);
      }
      if (beforeSend_) beforeSend_(seq);
      const auto d = load::MakeDatagram(id, seq, size(random));
      if (socket.SendTo(receivePort_, d.data(), d.size())) sent_.fetch_add(1);
    }
  }

  void Reader(std::uint32_t id) {
    std::mt19937 random(id + 100);
    std::uniform_int_distribution<std::int32_t> count(1, 5000);
    std::uniform_int_distribution<std::int32_t> timeout(-1, 25);
    std::vector<std::uint8_t> area(5000);
    while (!stopReaders_.load()) {
      std::lock_guard<std::mutex> hold(streamMutex_);
      const std::int32_t n = port_->Read(area.data(), count(random), timeout(random));
      if (n > 0) {
        stream_.Feed(area.data(), static_cast<std::size_t>(n));
        for (std::uint32_t s = 0; s < kSenders; ++s) readSeen_[s].store(stream_.SeenFrom(s));
      }
    }
  }

  // Runs the senders and readers, and `during` beside them, until everything sent was
  // accounted for or nothing moved for 3 s.
  template <typename During>
  void RunFlood(During during) {
    std::vector<std::thread> readers;
    for (std::uint32_t r = 0; r < kReaders; ++r) readers.emplace_back(&FloodTest::Reader, this, r);
    std::vector<std::thread> senders;
    for (std::uint32_t s = 0; s < kSenders; ++s) senders.emplace_back(&FloodTest::Sender, this, s);
    std::atomic<bool> sending{true};
    std::thread side([&] { during(sending); });
    for (auto& t : senders) t.join();
    const auto total = [&] {
      std::uint64_t sum = 0;
      for (std::uint32_t s = 0; s < kSenders; ++s) sum += Accounted(s);
      return sum;
    };
    std::uint64_t last = total();
    auto lastMove = Clock::now();
    // Unpaced, the kernel's losses never come: stop soon after the stream dries up, once
    // the readers have had their turn at what the socket kept.
    const auto quiet = [&] {
      return paced_ || last == 0 ? std::chrono::milliseconds(3000) : std::chrono::milliseconds(300);
    };
    while (total() < sent_.load() && Clock::now() - lastMove < quiet()) {
      std::this_thread::sleep_for(2ms);
      if (total() != last) {
        last = total();
        lastMove = Clock::now();
      }
    }
    sending = false;
    side.join();
    stopReaders_ = true;
    for (auto& t : readers) t.join();
  }

  std::uint16_t receivePort_ = 0;
  bool paced_ = true;
  // Called by each sender before each datagram, with its sequence number, when set.
  std::function<void(std::uint32_t)> beforeSend_;
  std::atomic<std::uint64_t> sent_{0};
  std::array<std::atomic<std::uint64_t>, kSenders> readSeen_{};
  std::atomic<bool> stopReaders_{false};
  std::mutex streamMutex_;
  load::StreamChecker stream_{kSenders};
  CheckingHandler handler_{kSenders};
  // Last, so that it goes first: its receiver thread may be inside the handler.
  std::unique_ptr<CUdpPort> port_;
};

TEST_F(FloodTest, SeveralSendersIntoOnePortReadBySeveralReadersLoseNothing) {
  const auto start = Clock::now();
  RunFlood([](std::atomic<bool>&) {});
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  const long drops = facts::UdpDrops(receivePort_);
  std::printf("paced flood: %llu datagrams read in %lld ms, kernel drops %ld\n",
              static_cast<unsigned long long>(stream_.Datagrams()),
              static_cast<long long>(elapsed.count()), drops);
  EXPECT_EQ(stream_.Error(), "");
  EXPECT_EQ(drops, 0) << "the kernel dropped datagrams: the pacing did not hold";
  EXPECT_EQ(sent_.load(), std::uint64_t{kSenders} * kPerSender);
  // Everything the port accepted is read, whole, in order per sender.
  EXPECT_EQ(stream_.Datagrams() + static_cast<std::uint64_t>(std::max(drops, 0L)), sent_.load());
  EXPECT_EQ(stream_.Gaps(), static_cast<std::uint64_t>(std::max(drops, 0L)));
  EXPECT_EQ(stream_.Pending(), 0u);
}

// Without pacing the senders outrun the readers and the kernel drops datagrams at the
// socket (or before it, on the loopback queue). Whatever the port accepted must still come
// out whole and in order per sender; the losses are the kernel's and show as gaps.
TEST_F(FloodTest, UnpacedFloodKeepsWhatItAcceptedWholeAndInOrder) {
  paced_ = false;
  RunFlood([](std::atomic<bool>&) {});
  const long drops = facts::UdpDrops(receivePort_);
  std::printf("unpaced flood: %llu of %llu datagrams read, %llu missing, kernel socket drops %ld\n",
              static_cast<unsigned long long>(stream_.Datagrams()),
              static_cast<unsigned long long>(sent_.load()),
              static_cast<unsigned long long>(sent_.load() - stream_.Datagrams()), drops);
  EXPECT_EQ(stream_.Error(), "");
  EXPECT_GT(stream_.Datagrams(), 0u);
  // Every datagram is read or was dropped by the kernel (at the socket, counted, or on the
  // loopback queue before it, not counted there).
  EXPECT_LE(stream_.Datagrams() + static_cast<std::uint64_t>(std::max(drops, 0L)), sent_.load());
  EXPECT_EQ(stream_.Pending(), 0u);
}

// Both ways are taken whatever the scheduler does: the handler is registered before the
// first datagram and stays until it has taken a block, and each sender holds its last
// datagram back until the handler has come and gone a few times.
TEST_F(FloodTest, DataHandlerRegisteredAndUnregisteredDuringTheFlood) {
  std::atomic<std::uint64_t> toggles{0};
  beforeSend_ = [&](std::uint32_t seq) {
    if (seq + 1 == kPerSender) {
      static_cast<void>(load::WaitUntil([&] { return toggles > 2; }, 5000));
    }
  };
  port_->SetDataHandler(&handler_);
  RunFlood([&](std::atomic<bool>& sending) {
    std::mt19937 random(5);
    std::uniform_int_distribution<int> pause(50, 1500);
    bool registered = true;
    static_cast<void>(
        load::WaitUntil([&] { return handler_.Blocks() > 0 || !sending.load(); }, 5000));
    while (sending.load()) {
      registered = !registered;
      port_->SetDataHandler(registered ? &handler_ : nullptr);
      toggles.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
    }
    port_->SetDataHandler(nullptr);
  });
  const long drops = facts::UdpDrops(receivePort_);
  const load::StreamChecker handled = handler_.Checker();
  EXPECT_EQ(stream_.Error(), "");
  EXPECT_EQ(handler_.Error(), "");
  EXPECT_EQ(drops, 0);
  EXPECT_GT(toggles.load(), 2u);
  EXPECT_GT(handler_.Blocks(), 0u) << "the handler never took a block";
  // Each datagram went to exactly one of the two ways, and together they hold every one.
  for (std::uint32_t s = 0; s < kSenders; ++s) {
    SCOPED_TRACE(s);
    std::vector<int> count(kPerSender, 0);
    for (const auto seq : stream_.SequencesFrom(s)) ++count.at(seq);
    for (const auto seq : handled.SequencesFrom(s)) ++count.at(seq);
    for (std::uint32_t seq = 0; seq < kPerSender; ++seq) {
      ASSERT_EQ(count[seq], 1) << "sequence " << seq;
    }
  }
  EXPECT_EQ(stream_.Pending(), 0u);
}

// Senders 0 and 1 send to the first receive port, 2 and 3 to the second, unpaced (data is
// lost while the port is between sockets, and Close clears what was buffered). The host
// thread closes, switches the receive port with LoadConfig and opens again, again and again,
// while a data handler checks that whatever arrives is whole and in order per sender.
TEST(PortCycleTest, CloseLoadConfigOpenCyclesDuringTheFlood) {
  // Each cycle leaves one of the two free for a while, and another test's socket may take it
  // meanwhile: the cycle then moves to a new one.
  std::array<std::atomic<std::uint16_t>, 2> ports{};
  ports[0] = load::FreePort();
  ports[1] = load::FreePort();
  // Before the port: unregistering does not wait for a call in progress, so the handler must
  // outlive the port's receiver thread.
  CheckingHandler handler(kSenders);
  CUdpPort port("127.0.0.1", 9, ports[0]);
  port.SetDataHandler(&handler);
  ASSERT_TRUE(port.Open());

  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (std::uint32_t s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      load::PeerSocket socket;
      for (std::uint32_t seq = 0; seq < 20000 && !stop.load(); ++seq) {
        const auto d = load::MakeDatagram(s, seq, 64 + seq % 900);
        socket.SendTo(ports[s / 2].load(), d.data(), d.size());
        std::this_thread::sleep_for(200us);
      }
    });
  }
  load::TableConfig config;
  const int cycles = 60 / kScale;
  int opened = 0;
  for (int c = 1; c <= cycles; ++c) {
    std::atomic<std::uint16_t>& receivePort = ports[static_cast<std::size_t>(c % 2)];
    for (int attempt = 0; attempt < 3; ++attempt) {
      config.ints["ReceivePort"] = receivePort.load();
      port.LoadConfig(&config);
      EXPECT_TRUE(port.Close());
      EXPECT_FALSE(port.IsOpen());
      if (port.Open()) {
        ++opened;
        break;
      }
      if (port.LastErrorCode() != loopback::AddressInUseError()) break;
      receivePort = load::FreePort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2 + c % 7));
  }
  stop = true;
  for (auto& t : senders) t.join();

  EXPECT_EQ(opened, cycles);
  EXPECT_EQ(handler.Error(), "");
  // How much arrived between the cycles is the scheduler's to say.
  std::printf("cycles: %llu blocks taken by the handler\n",
              static_cast<unsigned long long>(handler.Blocks()));
  // Still working: one more datagram arrives on the current receive port.
  const std::uint64_t before = handler.Checker().Datagrams();
  load::PeerSocket peer;
  const auto last = load::MakeDatagram(0, 1u << 30, 100);
  ASSERT_TRUE(
      peer.SendTo(ports[static_cast<std::size_t>(cycles % 2)].load(), last.data(), last.size()));
  EXPECT_TRUE(load::WaitUntil([&] { return handler.Checker().Datagrams() > before; }, 5000));
  port.SetDataHandler(nullptr);
}

// The port is destroyed while datagrams stream in, with and without a data handler and
// with readers that stopped just before; each destruction must return, and the sanitizers
// check that nothing is touched afterwards.
TEST(PortCycleTest, DestructionDuringTheFlood) {
  const int rounds = 16 / kScale;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    auto port = std::make_unique<CUdpPort>("127.0.0.1", 9, 0);
    ASSERT_TRUE(port->Open());
    const std::uint16_t target = BoundPort(*port);
    CheckingHandler handler(1);
    if (round % 2 == 1) port->SetDataHandler(&handler);

    std::atomic<bool> stop{false};
    std::thread sender([&] {
      load::PeerSocket socket;
      for (std::uint32_t seq = 0; seq < 50000 && !stop.load(); ++seq) {
        const auto d = load::MakeDatagram(0, seq, 32 + seq % 3000);
        socket.SendTo(target, d.data(), d.size());
        if (seq % 16 == 0) std::this_thread::sleep_for(50us);
      }
    });
    std::thread reader([&] {
      std::array<std::uint8_t, 4096> area{};
      for (int k = 0; k < 10 + round; ++k) port->Read(area.data(), 4096, 1);
    });
    reader.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
    auto destroyed = std::async(std::launch::async, [&] { port.reset(); });
    const bool returned = destroyed.wait_for(10s) == std::future_status::ready;
    stop = true;
    sender.join();
    if (!returned) {
      ADD_FAILURE() << "destroying the port did not return";
      std::abort();  // The port's thread may still run; nothing else can be trusted.
    }
    EXPECT_EQ(handler.Error(), "");
  }
}

TEST(ManyPortsTest, ManyPortsInOneProcessEachReceiveAndSendTheirOwn) {
  const int portCount = 64 / kScale;
  load::PeerSocket peer;
  ASSERT_TRUE(peer.Valid());
  const std::optional<int> descriptorsBefore = facts::OpenHandleCount();
  {
    std::vector<std::unique_ptr<CUdpPort>> ports;
    std::vector<std::uint16_t> bound;
    for (int i = 0; i < portCount; ++i) {
      ports.push_back(std::make_unique<CUdpPort>("127.0.0.1", peer.Port(), 0));
      ASSERT_TRUE(ports.back()->Open()) << "port " << i;
      bound.push_back(BoundPort(*ports.back()));
    }
    for (int i = 0; i < portCount; ++i) {
      const auto d = load::MakeDatagram(0, static_cast<std::uint32_t>(i), 40 + i);
      ASSERT_TRUE(peer.SendTo(bound[static_cast<std::size_t>(i)], d.data(), d.size()));
    }
    // Each port holds exactly its own datagram and answers to the peer from its bound port.
    for (int i = 0; i < portCount; ++i) {
      SCOPED_TRACE(i);
      const auto want = load::MakeDatagram(0, static_cast<std::uint32_t>(i), 40 + i);
      std::vector<std::uint8_t> got(want.size() + 8);
      ASSERT_EQ(ports[static_cast<std::size_t>(i)]->Read(
                    got.data(), static_cast<std::int32_t>(got.size()), 5000),
                static_cast<std::int32_t>(want.size()));
      got.resize(want.size());
      EXPECT_EQ(got, want);
      const std::uint8_t reply[] = {static_cast<std::uint8_t>(i)};
      ASSERT_TRUE(ports[static_cast<std::size_t>(i)]->Send(reply, 1));
      std::uint8_t answer = 0xFF;
      std::uint16_t from = 0;
      ASSERT_EQ(peer.Receive(&answer, 1, 5000, &from), 1);
      EXPECT_EQ(answer, static_cast<std::uint8_t>(i));
      EXPECT_EQ(from, bound[static_cast<std::size_t>(i)]);
    }
  }
  // Every socket of every port was closed with it.
  if (descriptorsBefore.has_value()) {
    EXPECT_EQ(facts::OpenHandleCount(), descriptorsBefore);
  } else {
    std::printf("this system does not count the process's handles: not checked\n");
  }
}

}  // namespace
