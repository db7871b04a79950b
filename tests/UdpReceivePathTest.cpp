#include "Port/UDP/CUdpPort.h"

#include <gtest/gtest.h>

#include <UDP/CPortDataHandler.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/LoopbackPeer.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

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
    threads_.push_back(std::this_thread::get_id());
#ifdef __GLIBC__
    capacities_.push_back(malloc_usable_size(block));
#endif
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
  std::vector<std::thread::id> Threads() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }
  // What each block could hold, as the allocator tells it; empty where it cannot.
  std::vector<std::size_t> Capacities() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return capacities_;
  }

 private:
  CUdpPort* port_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  bool terminated_ = true;
  std::vector<Bytes> blocks_;
  std::vector<std::int32_t> senders_;
  std::vector<std::thread::id> threads_;
  std::vector<std::size_t> capacities_;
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

  // Opens the port with the handler and holds its receiver thread in the call for `first`.
  void OpenAndHold(const Bytes& first = Bytes{0xEE}) {
    port_->SetDataHandler(&handler_);
    ASSERT_TRUE(port_->Open());
    ASSERT_TRUE(peers_[0].SendTo(receivePort_, first));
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
  EXPECT_EQ(port_->SystemDropsOversized() ? 0 : loopback::MessageTooLongError(),
            port_->LastErrorCode());
}

// Queued behind a 3000-byte datagram, a batch is received into 4 KiB blocks, that stream's
// size. Whether a datagram fills its block, runs past it, is far smaller than it or larger
// than half a receive area, it reaches the handler whole, with its zero, in order, in a
// block that holds at most about twice its bytes (a host may keep every block).
TEST_F(UdpReceivePath, HandlerBlocksHoldEachDatagramWholeInAtMostTwiceItsSize) {
  OpenAndHold(Bytes(3000, 0xEE));
  if (HasFatalFailure()) return;
  const std::size_t sizes[] = {3000, 4095, 4096, 100, 9000, 65000, 2047, 2048, 1, 33000, 8192};
  std::vector<Bytes> sent;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    Bytes datagram(sizes[i]);
    for (std::size_t j = 0; j < datagram.size(); ++j) {
      datagram[j] = static_cast<std::uint8_t>(i * 7 + j);
    }
    ASSERT_TRUE(peers_[0].SendTo(receivePort_, datagram));
    sent.push_back(std::move(datagram));
  }
  handler_.Release();
  ASSERT_TRUE(handler_.WaitForBlocks(sent.size() + 1));
  port_->ShutdownSocket();

  const auto blocks = handler_.Blocks();
  ASSERT_EQ(sent.size() + 1, blocks.size());
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), blocks.begin() + 1));
  EXPECT_TRUE(handler_.Terminated());
  const auto capacities = handler_.Capacities();
  for (std::size_t i = 0; i < capacities.size() && i < blocks.size(); ++i) {
    SCOPED_TRACE(blocks[i].size());
    EXPECT_LE(capacities[i], 2 * (blocks[i].size() + 1) + 32);
  }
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

// Large datagrams take their own roads: straight into the receive buffer's free space for
// Read, and to a handler in the very block they were received into. Each is sent only once
// the one before it has arrived (the socket's default queue holds only a few of them), with
// an empty and an oversized one among them, which are dropped as ever.
std::vector<Bytes> LargeStream() {
  std::vector<Bytes> stream;
  const std::size_t sizes[] = {5000, 65000, 0, 30000, 65001, 40000, 100, 32500, 65000, 8192};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    Bytes datagram(sizes[i]);
    for (std::size_t b = 0; b < datagram.size(); ++b) {
      datagram[b] = static_cast<std::uint8_t>(i * 31 + b * 7);
    }
    stream.push_back(std::move(datagram));
  }
  return stream;
}

TEST_F(UdpReceivePath, LargeDatagramsReachReadWholeAndInOrder) {
  ASSERT_TRUE(port_->Open());
  Bytes expected;
  Bytes received;
  std::vector<std::uint8_t> area(70000);
  int lastSender = 0;
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  for (const Bytes& datagram : LargeStream()) {
    const Peer& peer = peers_[expected.size() % 3];
    ASSERT_TRUE(peer.SendTo(receivePort_, datagram));
    if (!Delivered(datagram)) continue;
    expected.insert(expected.end(), datagram.begin(), datagram.end());
    lastSender = peer.Port();
    while (received.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
      const std::int32_t n = port_->Read(area.data(), static_cast<std::int32_t>(area.size()), 100);
      received.insert(received.end(), area.begin(), area.begin() + (n > 0 ? n : 0));
    }
  }
  EXPECT_EQ(expected, received);
  std::int32_t sender = 0;
  port_->GetLastSender(nullptr, 0, &sender);
  EXPECT_EQ(lastSender, sender);
  port_->ShutdownSocket();
  EXPECT_EQ(port_->SystemDropsOversized() ? 0 : loopback::MessageTooLongError(),
            port_->LastErrorCode());
}

// Without a handler a batch is received straight into the receive buffer, in slots as large
// as the largest datagram of the batch before. Whatever sizes the next batch brings (smaller
// ones, which leave gaps to close up; larger ones, which run past their slot; empty and
// oversized ones, which are dropped), Read must see every byte in order. The gate is held
// while each burst is sent, so that the receiver thread takes it as one batch; no reader
// takes the socket.
TEST_F(UdpReceivePath, BatchesIntoTheBufferKeepEverySizeWholeAndInOrder) {
  port_->ReceiveGate().ForceForTest(CReceiveGate::Policy::kReceiver);
  ASSERT_TRUE(port_->Open());
  struct Case {
    const char* name;
    std::size_t before;  // the datagram whose batch sets the slot size
    std::vector<std::size_t> burst;
  };
  // Each burst stays far below what the socket's default queue holds.
  const Case cases[] = {
      {"slots of 8 KiB", 8192, {8192, 8192, 100, 8192, 0, 8192, 8192}},
      {"one runs past its slot", 8192, {8192, 100, 20000, 8192, 1, 8192}},
      {"the first runs past", 100, {9000, 100, 100, 50}},
      {"an oversized one", 8192, {8192, CUdpPort::kMaxDatagram + 1, 8192, 3}},
      {"largest slots", CUdpPort::kMaxDatagram, {CUdpPort::kMaxDatagram, 7, 8192}},
      {"slots of one byte", 1, {1, 1, 2, 1, 300, 1}},
  };
  std::vector<std::uint8_t> area(70000);
  const auto readAll = [&](std::size_t bytes) {
    Bytes received;
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (received.size() < bytes && std::chrono::steady_clock::now() < deadline) {
      const std::int32_t n = port_->Read(area.data(), static_cast<std::int32_t>(area.size()), 100);
      received.insert(received.end(), area.begin(), area.begin() + (n > 0 ? n : 0));
    }
    return received;
  };
  std::uint8_t seed = 0;
  const auto make = [&seed](std::size_t size) {
    Bytes datagram(size);
    for (std::size_t b = 0; b < size; ++b) datagram[b] = static_cast<std::uint8_t>(seed + b * 7);
    ++seed;
    return datagram;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes before = make(c.before);
    ASSERT_TRUE(peers_[0].SendTo(receivePort_, before));
    ASSERT_EQ(before, readAll(before.size()));
    Bytes expected;
    {
      const auto gate = port_->ReceiveGate().Hold();
      for (std::size_t i = 0; i < c.burst.size(); ++i) {
        const Bytes datagram = make(c.burst[i]);
        ASSERT_TRUE(peers_[i % 3].SendTo(receivePort_, datagram));
        if (Delivered(datagram)) expected.insert(expected.end(), datagram.begin(), datagram.end());
      }
    }
    EXPECT_EQ(expected, readAll(expected.size()));
  }
}

// The same where the buffer's ring wraps: the buffer never runs empty (which would put its
// content back at the start of the block), so that the end of what it holds walks around the
// block, and a room that wraps within its first slot takes one datagram split in two.
TEST_F(UdpReceivePath, BatchesIntoTheBufferAcrossTheRingsEndKeepEveryByte) {
  port_->ReceiveGate().ForceForTest(CReceiveGate::Policy::kReceiver);
  ASSERT_TRUE(port_->Open());
  constexpr std::size_t kSize = CUdpPort::kMaxDatagram;
  // Two datagrams a burst: well inside the socket's default queue.
  constexpr std::size_t kBurst = 2;
  constexpr std::size_t kKept = kSize + kSize / 3;  // left in the buffer after each round
  Bytes expected;
  Bytes received;
  std::vector<std::uint8_t> area(kSize);
  const auto readUntil = [&](std::size_t total, std::size_t part) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (received.size() < total && std::chrono::steady_clock::now() < deadline) {
      const auto ask = static_cast<std::int32_t>(std::min(part, total - received.size()));
      const std::int32_t n = port_->Read(area.data(), ask, 100);
      received.insert(received.end(), area.begin(), area.begin() + (n > 0 ? n : 0));
    }
  };
  for (std::size_t round = 0; round < 60; ++round) {
    {
      const auto gate = port_->ReceiveGate().Hold();
      for (std::size_t i = 0; i < kBurst; ++i) {
        // The largest, which sets the slot size, and one of a changing size, so that the end
        // of the content lands at ever other places in the block.
        Bytes datagram(i == 0 ? kSize : 20000 + (round * 7919) % 45000);
        for (std::size_t b = 0; b < datagram.size(); ++b) {
          datagram[b] = static_cast<std::uint8_t>(round * 131 + i * 17 + b * 7 + b / 251);
        }
        ASSERT_TRUE(peers_[i % 3].SendTo(receivePort_, datagram));
        expected.insert(expected.end(), datagram.begin(), datagram.end());
      }
    }
    // Parts of changing sizes, so that the front and the end move by odd amounts.
    const std::size_t part = 1000 + (round * 7919) % (kSize - 1000);
    if (expected.size() > kKept) readUntil(expected.size() - kKept, part);
  }
  readUntil(expected.size(), kSize);
  ASSERT_EQ(expected.size(), received.size());
  EXPECT_TRUE(expected == received) << "bytes out of order or changed";
}

TEST_F(UdpReceivePath, LargeDatagramsReachTheHandlerOneBlockEach) {
  handler_.Release();
  port_->SetDataHandler(&handler_);
  ASSERT_TRUE(port_->Open());
  std::vector<Bytes> expected;
  for (const Bytes& datagram : LargeStream()) {
    ASSERT_TRUE(peers_[0].SendTo(receivePort_, datagram));
    if (!Delivered(datagram)) continue;
    expected.push_back(datagram);
    ASSERT_TRUE(handler_.WaitForBlocks(expected.size()));
  }
  port_->ShutdownSocket();
  EXPECT_EQ(expected, handler_.Blocks());
  EXPECT_TRUE(handler_.Terminated());
}

// A handler that comes and goes while large datagrams arrive: each datagram reaches the
// handler or Read, never both and never neither, whether or not a Read takes some from the
// socket itself.
class UdpReceivePathReadSize : public UdpReceivePath,
                               public ::testing::WithParamInterface<std::size_t> {};

TEST_P(UdpReceivePathReadSize, HandlerComingAndGoingGetsEachLargeDatagramOrLeavesItToRead) {
  handler_.Release();
  ASSERT_TRUE(port_->Open());
  constexpr int kDatagrams = 120;
  constexpr std::size_t kSize = 20000;
  std::atomic<bool> done{false};
  std::atomic<std::size_t> readCount{0};
  std::vector<int> read;  // sequence numbers that Read got; the main thread looks after join
  std::thread reader([&] {
    std::vector<std::uint8_t> area(GetParam());
    const auto until = std::chrono::steady_clock::now() + 4 * kBound;
    while (!done.load() && std::chrono::steady_clock::now() < until) {
      // The next datagram is sent only once this one is in, so a Read takes exactly one.
      if (port_->Read(area.data(), static_cast<std::int32_t>(area.size()), 10) ==
          static_cast<std::int32_t>(kSize)) {
        read.push_back(area[0] | area[1] << 8);
        readCount.fetch_add(1);
      }
    }
  });
  for (int i = 0; i < kDatagrams; ++i) {
    port_->SetDataHandler(i % 3 == 0 ? nullptr : &handler_);
    Bytes datagram(kSize, static_cast<std::uint8_t>(i));
    datagram[0] = static_cast<std::uint8_t>(i);
    datagram[1] = static_cast<std::uint8_t>(i >> 8);
    ASSERT_TRUE(peers_[0].SendTo(receivePort_, datagram));
    if (i % 3 == 1) {
      port_->SetDataHandler(nullptr);  // perhaps while the datagram is being received
    }
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (handler_.Blocks().size() + readCount.load() < static_cast<std::size_t>(i) + 1 &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(100us);
    }
  }
  done.store(true);
  reader.join();
  port_->SetDataHandler(nullptr);
  port_->ShutdownSocket();
  std::vector<int> seen = read;
  for (const Bytes& block : handler_.Blocks()) seen.push_back(block[0] | block[1] << 8);
  std::sort(seen.begin(), seen.end());
  std::vector<int> all(kDatagrams);
  for (int i = 0; i < kDatagrams; ++i) all[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(all, seen);
}

INSTANTIATE_TEST_SUITE_P(RoomForOneOrAny, UdpReceivePathReadSize,
                         ::testing::Values(std::size_t{20000}, std::size_t{65536}));

// The datagrams of a flood: each one's size follows from its number.
struct FloodCase {
  const char* name;
  std::size_t (*sizeOf)(std::uint32_t number);
  CReceiveGate::Policy policy;
};

std::size_t LargestSize(std::uint32_t) { return CUdpPort::kMaxDatagram; }
std::size_t EightKiB(std::uint32_t) { return 8192; }
// Mostly 8 KiB, so that a reader takes batches sized for them, with larger ones among them
// that leave part of a batch to the buffer, and small ones for which the receiver thread
// takes the socket back.
std::size_t Mixed(std::uint32_t number) {
  constexpr std::size_t kSizes[] = {8192, 12000, 8192, 30000, 9000, 8192, 1000, 8192};
  return kSizes[number % std::size(kSizes)];
}

void PrintTo(const FloodCase& flood, std::ostream* out) { *out << flood.name; }

class UdpReceivePathFlood : public UdpReceivePath,
                            public ::testing::WithParamInterface<FloodCase> {};

// A flood into a reader in a loop: as the machine decides, the reader takes some datagrams
// from the socket itself and finds others in the buffer, where the receiver thread (or its
// own batch) put them; forced, the reader takes all it can. The system drops what nobody
// takes in time; what comes out must be whole datagrams in the order sent. Each datagram
// carries its number and a body made from it, so that the bytes read can be cut back into
// datagrams. Which road each took is the scheduler's affair: UdpReceiveGate forces them.
TEST_P(UdpReceivePathFlood, ReadInALoopComesOutWholeAndInOrderAcrossHandOvers) {
  handler_.Release();
  port_->ReceiveGate().ForceForTest(GetParam().policy);
  ASSERT_TRUE(port_->Open());
  const auto sizeOf = GetParam().sizeOf;
  constexpr std::uint32_t kPerFlood = 3000;
  constexpr std::uint32_t kSenders = 2;
  // The body is checked at a few places only, so that the reader is back in Read at once.
  const auto byteAt = [](std::uint32_t number, std::size_t b) {
    return static_cast<std::uint8_t>(std::size_t{number} * 13 + b * 7 + b % 251);
  };
  const auto fill = [&](Bytes& datagram, std::uint32_t number) {
    datagram.resize(sizeOf(number));
    for (std::size_t b = 0; b < datagram.size(); ++b) datagram[b] = byteAt(number, b);
    std::memcpy(datagram.data(), &number, sizeof number);
  };
  const auto intact = [&](const std::uint8_t* datagram, std::size_t size, std::uint32_t number) {
    for (std::size_t b = sizeof number; b < size; b += 4093) {
      if (datagram[b] != byteAt(number, b)) return false;
    }
    return datagram[size - 1] == byteAt(number, size - 1);
  };
  std::uint32_t next = 0;
  std::vector<std::uint32_t> numbers;
  numbers.reserve(kPerFlood);
  std::size_t broken = 0;
  Bytes pending;  // bytes read and not yet cut into datagrams
  const auto cut = [&] {
    std::size_t at = 0;
    while (pending.size() - at >= sizeof(std::uint32_t)) {
      std::uint32_t number = 0;
      std::memcpy(&number, pending.data() + at, sizeof number);
      const std::size_t size = sizeOf(number);
      if (pending.size() - at < size) break;
      if (!intact(pending.data() + at, size, number)) {
        ++broken;  // the rest cannot be cut any more
        at = pending.size();
        break;
      }
      numbers.push_back(number);
      at += size;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
  };
  {
    // Two senders, the even numbers and the odd ones, so that datagrams queue up at the
    // socket while the reader holds it, and its batches fill.
    std::atomic<int> sending{kSenders};
    std::vector<std::thread> senders;
    for (std::uint32_t k = 0; k < kSenders; ++k) {
      senders.emplace_back([&, first = next + k, k] {
        Bytes datagram;
        for (std::uint32_t number = first; number < first + kPerFlood; number += kSenders) {
          fill(datagram, number);
          static_cast<void>(peers_[k].SendTo(receivePort_, datagram));
        }
        sending.fetch_sub(1);
      });
    }
    Bytes area(65536);
    const auto until = std::chrono::steady_clock::now() + 4 * kBound;
    for (;;) {
      const bool last = sending.load() == 0;
      const std::int32_t n = port_->Read(area.data(), static_cast<std::int32_t>(area.size()), 50);
      if (n > 0) {
        pending.insert(pending.end(), area.begin(), area.begin() + n);
        cut();
      }
      if ((n == 0 && last) || std::chrono::steady_clock::now() >= until) break;
    }
    for (std::thread& sender : senders) sender.join();
    next += kPerFlood;
  }
  EXPECT_EQ(broken, 0u);
  EXPECT_TRUE(pending.empty()) << pending.size() << " bytes of a datagram cut short";
  ASSERT_FALSE(numbers.empty());
  for (std::uint32_t k = 0; k < kSenders; ++k) {
    std::vector<std::uint32_t> sent;
    std::copy_if(numbers.begin(), numbers.end(), std::back_inserter(sent),
                 [k](std::uint32_t number) { return number % kSenders == k; });
    EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end()) &&
                std::adjacent_find(sent.begin(), sent.end()) == sent.end())
        << "datagrams of sender " << k << " out of order or twice";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, UdpReceivePathFlood,
    ::testing::Values(FloodCase{"Largest", &LargestSize, CReceiveGate::Policy::kMeasured},
                      FloodCase{"EightKiB", &EightKiB, CReceiveGate::Policy::kMeasured},
                      FloodCase{"Mixed", &Mixed, CReceiveGate::Policy::kMeasured},
                      FloodCase{"LargestReadersTake", &LargestSize, CReceiveGate::Policy::kReaders},
                      FloodCase{"MixedReadersTake", &Mixed, CReceiveGate::Policy::kReaders}),
    [](const ::testing::TestParamInfo<FloodCase>& param) { return std::string(param.param.name); });

// The hand-over itself, forced through the gate's seam so that it happens on any machine:
// under kReceiver no reader takes the socket, under kReaders the receiver thread leaves it
// to readers wherever one could take, and takes it only where none can (a data handler, a
// hook of its own) or where a reader hands it back. Every datagram must come out whole,
// once and in order, from the buffer first and then from the socket.
class UdpReceiveGate : public UdpReceivePath {
 protected:
  using Policy = CReceiveGate::Policy;

  void SetUp() override {
    if (!port::platform::sockets::PeeksDatagramSize()) {
      GTEST_SKIP() << "readers never take the socket on this system";
    }
    handler_.Release();
  }
  void Force(Policy policy) { port_->ReceiveGate().ForceForTest(policy); }
  // Waits, bounded, until the receiver thread looks at the road again after the readers'
  // road was forced or a data handler left: a take it began before has then ended, and what
  // is sent from now on is left to the reader.
  bool ReceiverStandsAside() {
    const std::int64_t naps = port_->ReceiveGate().Naps();
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (!port_->ReceiveGate().ReceiverLooksAgain(naps)) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // Datagram `number` of `size` bytes: its number, then bytes made from it.
  static Bytes Numbered(std::uint32_t number, std::size_t size) {
    Bytes datagram(size);
    for (std::size_t b = 0; b < size; ++b) {
      datagram[b] = static_cast<std::uint8_t>(std::size_t{number} * 29 + b * 11 + b / 253);
    }
    std::memcpy(datagram.data(), &number, std::min(size, sizeof number));
    return datagram;
  }
  void Send(std::uint32_t first, std::uint32_t count, std::size_t size) {
    for (std::uint32_t n = first; n < first + count; ++n) {
      ASSERT_TRUE(peers_[n % 3].SendTo(receivePort_, Numbered(n, size)));
    }
  }
  // Waits, bounded, until the buffer holds `bytes`.
  bool WaitBuffered(std::int32_t bytes) {
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (port_->BufferedLength() < bytes) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // Reads `count` datagrams of `size` bytes in Reads of `area` bytes and answers their
  // numbers; a datagram that does not come out as sent answers as a number it cannot be.
  std::vector<std::uint32_t> ReadNumbered(std::size_t count, std::size_t size, std::size_t area) {
    Bytes bytes;
    Bytes room(area);
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (bytes.size() < count * size && std::chrono::steady_clock::now() < until) {
      const std::int32_t n = port_->Read(room.data(), static_cast<std::int32_t>(area), 100);
      bytes.insert(bytes.end(), room.begin(), room.begin() + (n > 0 ? n : 0));
    }
    std::vector<std::uint32_t> numbers;
    for (std::size_t at = 0; at + size <= bytes.size(); at += size) {
      std::uint32_t number = 0;
      std::memcpy(&number, bytes.data() + at, sizeof number);
      const Bytes expected = Numbered(number, size);
      const bool whole = std::equal(expected.begin(), expected.end(),
                                    bytes.begin() + static_cast<std::ptrdiff_t>(at));
      numbers.push_back(whole ? number : UINT32_MAX);
    }
    if (bytes.size() % size != 0) numbers.push_back(UINT32_MAX);
    return numbers;
  }
  // One Read into all of `area` that answers something, tried until kBound: its answer.
  std::int32_t ReadSome(Bytes& area) {
    std::int32_t n = 0;
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (n == 0 && std::chrono::steady_clock::now() < until) {
      n = port_->Read(area.data(), static_cast<std::int32_t>(area.size()), 100);
    }
    return n;
  }
  static std::vector<std::uint32_t> Run(std::uint32_t first, std::uint32_t count) {
    std::vector<std::uint32_t> numbers(count);
    for (std::uint32_t i = 0; i < count; ++i) numbers[i] = first + i;
    return numbers;
  }
};

TEST_F(UdpReceiveGate, HandOversKeepEveryDatagramWholeOnceAndInOrder) {
  struct Case {
    const char* road;
    std::size_t size;
    std::size_t area;
    std::uint32_t perPhase;  // within what the socket's default queue holds
  };
  const Case cases[] = {
      {"one datagram straight into the destination", 65000, 65536, 2},
      {"a batch copied out, its rest to the buffer", 8192, 65536, 10},
      {"small ones, one at a time", 300, 300, 20},
  };
  ASSERT_TRUE(port_->Open());
  std::uint32_t next = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.road);
    // Buffered by the receiver thread, then left in the socket for the reader, which must
    // take the buffer's first; then the receiver's again.
    Force(Policy::kReceiver);
    Send(next, c.perPhase, c.size);
    ASSERT_TRUE(WaitBuffered(static_cast<std::int32_t>(c.perPhase * c.size)));
    Force(Policy::kReaders);
    ASSERT_TRUE(ReceiverStandsAside());
    const std::int64_t before = port_->ReaderReceived();
    Send(next + c.perPhase, c.perPhase, c.size);
    EXPECT_EQ(Run(next, 2 * c.perPhase), ReadNumbered(std::size_t{2} * c.perPhase, c.size, c.area));
    EXPECT_GT(port_->ReaderReceived(), before);
    Force(Policy::kReceiver);
    const std::int64_t taken = port_->ReaderReceived();
    Send(next + 2 * c.perPhase, c.perPhase, c.size);
    EXPECT_EQ(Run(next + 2 * c.perPhase, c.perPhase),
              ReadNumbered(std::size_t{c.perPhase}, c.size, c.area));
    EXPECT_EQ(port_->ReaderReceived(), taken);
    next += 3 * c.perPhase;
  }
}

TEST_F(UdpReceiveGate, ClearAndCloseOpenLeaveNothingOfTheOldForTheReader) {
  constexpr std::size_t kSize = 1000;
  ASSERT_TRUE(port_->Open());
  Force(Policy::kReceiver);
  Send(0, 3, kSize);
  ASSERT_TRUE(WaitBuffered(3 * kSize));
  port_->ClearReceiveBuffer();
  Force(Policy::kReaders);
  ASSERT_TRUE(ReceiverStandsAside());
  Send(3, 3, kSize);
  EXPECT_EQ(Run(3, 3), ReadNumbered(3, kSize, kSize));
  // Close empties the buffer; Open takes a new socket, and a reader takes from it.
  Force(Policy::kReceiver);
  Send(6, 2, kSize);
  ASSERT_TRUE(WaitBuffered(2 * kSize));
  ASSERT_TRUE(port_->Close());
  ASSERT_TRUE(port_->Open());
  Force(Policy::kReaders);
  ASSERT_TRUE(ReceiverStandsAside());
  const std::int64_t before = port_->ReaderReceived();
  Send(8, 3, kSize);
  EXPECT_EQ(Run(8, 3), ReadNumbered(3, kSize, kSize));
  EXPECT_GT(port_->ReaderReceived(), before);
}

// With a handler registered no reader takes: the receiver thread takes the socket back and
// the handler gets the datagrams on it; without one, readers take again.
TEST_F(UdpReceiveGate, AHandlerTakesOnTheReceiverThreadAndReadersTakeAgainAfterIt) {
  constexpr std::size_t kSize = 20000;
  Force(Policy::kReaders);
  ASSERT_TRUE(port_->Open());
  Send(0, 2, kSize);
  EXPECT_EQ(Run(0, 2), ReadNumbered(2, kSize, 65536));
  port_->SetDataHandler(&handler_);
  Send(2, 3, kSize);
  ASSERT_TRUE(handler_.WaitForBlocks(3));
  port_->SetDataHandler(nullptr);
  ASSERT_TRUE(ReceiverStandsAside());
  const std::int64_t before = port_->ReaderReceived();
  Send(5, 2, kSize);
  EXPECT_EQ(Run(5, 2), ReadNumbered(2, kSize, 65536));
  EXPECT_GT(port_->ReaderReceived(), before);
  const auto blocks = handler_.Blocks();
  ASSERT_EQ(3u, blocks.size());
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(Numbered(2 + i, kSize), blocks[i]);
  for (const std::thread::id id : handler_.Threads()) EXPECT_NE(std::this_thread::get_id(), id);
}

// A hook of the host's own: readers leave the socket alone, and the hook runs on the
// receiver thread.
TEST_F(UdpReceiveGate, AHookOfItsOwnRunsOnTheReceiverThread) {
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::thread::id> threads;
  } seen;
  Force(Policy::kReaders);
  ASSERT_TRUE(port_->Open());
  port_->SetHookContext(&seen);
  port_->SetReceiveHook([](CUdpPort* port, void* context) {
    auto* const s = static_cast<Seen*>(context);
    std::uint8_t area[64];
    while (port->ReadStaged(area, sizeof area) > 0) {
    }
    const std::lock_guard<std::mutex> lock(s->mutex);
    s->threads.push_back(std::this_thread::get_id());
    s->changed.notify_all();
  });
  Send(0, 3, 40);
  std::uint8_t area[100];
  EXPECT_EQ(0, port_->Read(area, sizeof area, 0));
  std::unique_lock<std::mutex> lock(seen.mutex);
  ASSERT_TRUE(seen.changed.wait_for(lock, kBound, [&] { return seen.threads.size() >= 3; }));
  for (const std::thread::id id : seen.threads) EXPECT_NE(std::this_thread::get_id(), id);
  EXPECT_EQ(0, port_->ReaderReceived());
}

// A reader's own take writes nothing of a datagram it does not answer: not of one too long
// for the port (dropped, and recorded by the receiver thread), not of an empty one, not of
// one too long for the Read, which the buffer then hands out in parts.
TEST_F(UdpReceiveGate, TheDestinationHoldsOnlyWhatReadAnswers) {
  Force(Policy::kReaders);
  ASSERT_TRUE(port_->Open());
  constexpr std::uint8_t kUntouched = 0x5A;
  Bytes area(65536, kUntouched);
  ASSERT_TRUE(peers_[0].SendTo(receivePort_, Bytes(CUdpPort::kMaxDatagram + 1, 0x11)));
  ASSERT_TRUE(peers_[0].SendTo(receivePort_, Bytes{}));
  const Bytes small = Numbered(1, 100);
  ASSERT_TRUE(peers_[0].SendTo(receivePort_, small));
  const std::int32_t n = ReadSome(area);
  ASSERT_EQ(100, n);
  EXPECT_TRUE(std::equal(small.begin(), small.end(), area.begin()));
  EXPECT_TRUE(
      std::all_of(area.begin() + n, area.end(), [](std::uint8_t b) { return b == kUntouched; }));
  // Too long for the Read: handed back to the receiver thread, or taken in a batch whose
  // rest waits in the buffer; either way read in parts, each Read answering its own.
  Send(2, 1, 5000);
  EXPECT_EQ(Run(2, 1), ReadNumbered(1, 5000, 1000));
  port_->ShutdownSocket();
  EXPECT_EQ(port_->SystemDropsOversized() ? 0 : loopback::MessageTooLongError(),
            port_->LastErrorCode());
}

// As above for a reader that takes large datagrams one at a time straight into its
// destination (the stream's datagrams fill its Read): an oversized and an empty datagram
// among them leave nothing there either.
TEST_F(UdpReceiveGate, TheDestinationHoldsOnlyWhatReadAnswersOneLargeDatagramAtATime) {
  Force(Policy::kReaders);
  ASSERT_TRUE(port_->Open());
  constexpr std::uint8_t kUntouched = 0x5A;
  Bytes area(65536, kUntouched);
  ASSERT_TRUE(peers_[0].SendTo(receivePort_, Bytes(CUdpPort::kMaxDatagram, 0x22)));
  ASSERT_EQ(CUdpPort::kMaxDatagram, ReadSome(area));
  const Bytes large(CUdpPort::kMaxDatagram, 0x33);
  const Bytes small = Numbered(1, 100);
  ASSERT_TRUE(peers_[0].SendTo(receivePort_, Bytes(CUdpPort::kMaxDatagram + 1, 0x11)));
  ASSERT_TRUE(peers_[0].SendTo(receivePort_, Bytes{}));
  ASSERT_TRUE(peers_[0].SendTo(receivePort_, small));
  ASSERT_TRUE(peers_[0].SendTo(receivePort_, large));
  for (const Bytes* expected : {&small, &large}) {
    SCOPED_TRACE(expected->size());
    std::fill(area.begin(), area.end(), kUntouched);
    const std::int32_t n = ReadSome(area);
    ASSERT_EQ(static_cast<std::int32_t>(expected->size()), n);
    EXPECT_TRUE(std::equal(expected->begin(), expected->end(), area.begin()));
    EXPECT_TRUE(
        std::all_of(area.begin() + n, area.end(), [](std::uint8_t b) { return b == kUntouched; }));
  }
}

#ifndef _WIN32
// The port's socket descriptor, found by the port it is bound to.
int DescriptorBoundTo(int port) {
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    int type = 0;
    socklen_t typeLength = sizeof type;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        address.sin_family == AF_INET && ntohs(address.sin_port) == port &&
        getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) == 0 && type == SOCK_DGRAM) {
      return fd;
    }
  }
  return -1;
}

// A descriptor that stops being a socket while the reader holds the socket: the reader's
// failure goes to the receiver thread, which meets it, records it and ends; Read then
// answers nothing.
TEST_F(UdpReceiveGate, ALostSocketIsMetByTheReceiverThread) {
  Force(Policy::kReaders);
  ASSERT_TRUE(port_->Open());
  Send(0, 2, 1000);
  EXPECT_EQ(Run(0, 2), ReadNumbered(2, 1000, 1000));
  const int fd = DescriptorBoundTo(receivePort_);
  ASSERT_GE(fd, 0);
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  ASSERT_EQ(fd, dup2(null, fd));
  std::uint8_t area[1000];
  EXPECT_EQ(0, port_->Read(area, sizeof area, 10));
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (port_->IsSocketOpen() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(port_->IsSocketOpen());
  port_->ShutdownSocket();
  EXPECT_TRUE(port::platform::sockets::IsSocketGone(port_->LastErrorCode()));
  close(fd);
  close(null);
}
#endif

}  // namespace
