#include "Port/UDP/CUdpPort.h"

#include <gtest/gtest.h>

#include <UDP/CPortDataHandler.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/LoopbackPeer.h"

// The receive loop takes datagrams off the socket in batches and delivers them past the
// staging queue. Whatever a batch holds, the host must see what it would see with one
// datagram at a time: one OnData per datagram, with that datagram's sender as the last
// sender while OnData runs, every byte in order for Read, empty and oversized datagrams
// dropped. To make sure a batch forms, the first datagram's handler call is held until a
// burst has queued up behind it in the socket.

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kBound = 5s;

using Peer = loopback::Peer;

// Records each block and the port's last sender at the moment of the call. The first call
// waits until Release, so that later datagrams queue up in the socket meanwhile.
class GatedHandler final : public CPortDataHandler {
 public:
  GatedHandler() = default;
  GatedHandler(const GatedHandler&) = delete;
  GatedHandler& operator=(const GatedHandler&) = delete;
  ~GatedHandler() = default;

  void OnData(std::uint8_t* block, std::int32_t count) override {
    std::int32_t sender = 0;
    port_->GetLastSender(nullptr, 0, &sender);
    std::unique_lock<std::mutex> lock(mutex_);
    blocks_.emplace_back(block, block + count);
    terminated_ = terminated_ && block[count] == 0;
    senders_.push_back(sender);
    ::operator delete(block);
    changed_.notify_all();
    // Bounded: a test that fails before releasing must not hang here.
    changed_.wait_for(lock, kBound, [this] { return released_; });
  }

  // Before the port opens.
  void SetPort(CUdpPort* port) { port_ = port; }
  bool WaitForBlocks(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return blocks_.size() >= n; });
  }
  void Release() {
    const std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<Bytes> Blocks() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return blocks_;
  }
  std::vector<std::int32_t> Senders() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return senders_;
  }
  bool Terminated() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return terminated_;
  }

 private:
  CUdpPort* port_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  bool terminated_ = true;
  std::vector<Bytes> blocks_;
  std::vector<std::int32_t> senders_;
};

struct Sent {
  Bytes data;
  int sender;
};

class UdpReceivePath : public ::testing::Test {
 protected:
  UdpReceivePath() {
    Peer probe;
    receivePort_ = probe.Port();
    port_ = std::make_unique<CUdpPort>("127.0.0.1", 9, receivePort_);
    handler_.SetPort(port_.get());
  }
  ~UdpReceivePath() override {
    // Also after a failed assertion: the receiver thread leaves the handler, then ends.
    handler_.Release();
    port_.reset();
  }

  // Opens the port with the handler and holds its receiver thread in the first call.
  void OpenAndHold() {
    port_->SetDataHandler(&handler_);
    ASSERT_TRUE(port_->Open());
    ASSERT_TRUE(peers_[0].SendTo(receivePort_, Bytes{0xEE}));
    ASSERT_TRUE(handler_.WaitForBlocks(1));
  }

  // Thirty datagrams of 1 to 400 bytes with an empty one and one too long among them: far
  // below what the socket's default queue holds, so the kernel keeps them all.
  static std::vector<Bytes> Burst() {
    std::vector<Bytes> burst;
    for (int i = 0; i < 30; ++i) {
      burst.emplace_back(static_cast<std::size_t>(1 + (i * 37) % 400),
                         static_cast<std::uint8_t>(i));
    }
    burst.insert(burst.begin() + 7, Bytes{});
    burst.insert(burst.begin() + 19, Bytes(CUdpPort::kMaxDatagram + 1, 0x77));
    return burst;
  }

  static bool Delivered(const Bytes& datagram) {
    return !datagram.empty() && datagram.size() <= CUdpPort::kMaxDatagram;
  }

  Peer peers_[3];
  int receivePort_ = 0;
  // Before the port, so that it outlives the port's receiver thread.
  GatedHandler handler_;
  std::unique_ptr<CUdpPort> port_;
};

TEST_F(UdpReceivePath, HandlerGetsOneBlockPerDatagramWithItsOwnSender) {
  OpenAndHold();
  if (HasFatalFailure()) return;
  std::vector<Sent> sent;
  const std::vector<Bytes> burst = Burst();
  for (std::size_t i = 0; i < burst.size(); ++i) {
    const Peer& peer = peers_[i % 3];
    ASSERT_TRUE(peer.SendTo(receivePort_, burst[i]));
    if (Delivered(burst[i])) sent.push_back({burst[i], peer.Port()});
  }
  handler_.Release();
  ASSERT_TRUE(handler_.WaitForBlocks(sent.size() + 1));
  port_->ShutdownSocket();

  const auto blocks = handler_.Blocks();
  const auto senders = handler_.Senders();
  ASSERT_EQ(sent.size() + 1, blocks.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].data, blocks[i + 1]);
    EXPECT_EQ(sent[i].sender, senders[i + 1]);
  }
  EXPECT_TRUE(handler_.Terminated());
  EXPECT_EQ(loopback::MessageTooLongError(), port_->LastErrorCode());
}

// The handler goes while a batch waits behind its first call: the rest of that batch, and
// everything after it, reaches Read, every byte in order; the last sender is the burst's.
TEST_F(UdpReceivePath, HandlerUnregisteredMidBatchLeavesTheRestToRead) {
  OpenAndHold();
  if (HasFatalFailure()) return;
  Bytes expected;
  int lastSender = 0;
  const std::vector<Bytes> burst = Burst();
  for (std::size_t i = 0; i < burst.size(); ++i) {
    const Peer& peer = peers_[i % 3];
    ASSERT_TRUE(peer.SendTo(receivePort_, burst[i]));
    if (Delivered(burst[i])) {
      expected.insert(expected.end(), burst[i].begin(), burst[i].end());
      lastSender = peer.Port();
    }
  }
  port_->SetDataHandler(nullptr);
  handler_.Release();

  Bytes received;
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  std::uint8_t area[1024];
  while (received.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
    const std::int32_t n = port_->Read(area, sizeof area, 100);
    received.insert(received.end(), area, area + (n > 0 ? n : 0));
  }
  EXPECT_EQ(expected, received);
  std::int32_t sender = 0;
  port_->GetLastSender(nullptr, 0, &sender);
  EXPECT_EQ(lastSender, sender);
  EXPECT_EQ(1U, handler_.Blocks().size());
}

}  // namespace
