// The operations that a host may call at the same time on one port, run together through
// the plug-in's CreatePort as a host calls them, on real loopback sockets while a peer sends
// a stream of records: readers, senders, Close, ClearReceiveBuffer, LoadConfig, Open cycles,
// the listener and data handler coming and going. Each record says its sequence number, so
// the tests account for every byte: what a reader or the handler got is whole, in order and
// never given twice, and every notification of the listener is counted.
//
// Also here: CreatePort on several threads, a Read that waits across Close, and exceptions of
// the host's configuration reader.
#include <UDP/CreatePort.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/LoadSupport.h"

namespace {

using namespace std::chrono_literals;
using load::Clock;

struct PortDeleter {
  void operator()(CPort* port) const { delete port; }
};
using PortPtr = std::unique_ptr<CPort, PortDeleter>;

// Every record of the stream into the port has this size, and readers ask for exactly this
// much: the buffer only ever holds whole records (deliveries append whole datagrams, Close
// and ClearReceiveBuffer empty it whole), so every Read that answers bytes answers one.
constexpr std::size_t kRecord = 64;
constexpr std::uint32_t kRecords = 4000 / load::kScale;
// The bound on every loop beside the stream, in time.
constexpr auto kLongest = 20s;

constexpr std::string_view kClearMessage{
    "\xC7\xE5\xB3\xFD\xCA\xFD\xBE\xDD\xBD\xD3\xCA\xD5\xBB\xBA\xB3\xE5\xC7\xF8", 18};

// Counts the listener's notifications and checks each text.
class CountingSink final : public CPortSink {
 public:
  void OnMessage(const std::string& text) override {
    if (text != kClearMessage) wrong_.fetch_add(1);
    messages_.fetch_add(1);
  }
  std::uint64_t Messages() const { return messages_.load(); }
  std::uint64_t Wrong() const { return wrong_.load(); }

 private:
  std::atomic<std::uint64_t> messages_{0};
  std::atomic<std::uint64_t> wrong_{0};
};

// What one reader (or the data handler) was given: each record checked, in its own order.
class Taker {
 public:
  void Take(const std::uint8_t* data, std::size_t size) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (size != kRecord) {
      if (error_.empty()) error_ = "a piece of " + std::to_string(size) + " bytes";
      return;
    }
    checker_.CheckDatagram(data, size);
  }
  std::string Error() {
    std::lock_guard<std::mutex> hold(mutex_);
    return error_.empty() ? checker_.Error() : error_;
  }
  std::vector<std::uint32_t> Sequences() {
    std::lock_guard<std::mutex> hold(mutex_);
    return checker_.SequencesFrom(0);
  }

 private:
  std::mutex mutex_;
  load::StreamChecker checker_{1};
  std::string error_;
};

class RecordingHandler final : public CPortDataHandler {
 public:
  void OnData(std::uint8_t* block, std::int32_t count) override {
    taker.Take(block, static_cast<std::size_t>(count));
    ::operator delete(block);
  }
  Taker taker;
};

// Runs `body` on a thread of its own until `stop`, at most kLongest.
class Crowd {
 public:
  template <typename Body>
  void Add(Body body) {
    threads_.emplace_back([this, body]() mutable {
      const auto end = Clock::now() + kLongest;
      while (!stop_.load() && Clock::now() < end) body();
    });
  }
  void Stop() {
    stop_.store(true);
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }
  ~Crowd() {
    if (!threads_.empty()) Stop();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

class ConcurrentOperationsTest : public ::testing::Test {
 protected:
  // A port that receives on a port that was free a moment ago and sends to `answers`.
  PortPtr MakePort() {
    receivePort_ = load::FreePort();
    config_.ints["ReceivePort"] = receivePort_;
    config_.ints["SendPort"] = answers_.Port();
    config_.texts["TargetIP"] = "127.0.0.1";
    PortPtr port(CreatePort(&config_));
    EXPECT_NE(port, nullptr);
    return port;
  }

  // The peer's stream of kRecords records into the port, paced lightly so that the
  // system's socket buffer is not what decides which records arrive.
  void SendStream() {
    for (std::uint32_t seq = 0; seq < kRecords; ++seq) {
      peer_.SendTo(receivePort_, load::MakeDatagram(0, seq, kRecord));
      if (seq % 8 == 7) std::this_thread::sleep_for(100us);
    }
  }

  // A reader that asks for one record at a time, with time-outs from 0 to 5 ms.
  void AddReader(Crowd& crowd, CPort& port, Taker& taker) {
    crowd.Add([&port, &taker, timeout = 0]() mutable {
      std::uint8_t area[kRecord];
      const std::int32_t n = port.Read(area, static_cast<std::int32_t>(kRecord), timeout);
      if (n > 0) taker.Take(area, static_cast<std::size_t>(n));
      timeout = (timeout + 1) % 6;
    });
  }

  // Asks what a host may ask at any time: the last sender, which is only ever the peer, and
  // whether the port is open.
  void AddObserver(Crowd& crowd, CPort& port) {
    crowd.Add([this, &port] {
      const std::string text = port.GetPeerAddress();
      if (text != "0.0.0.0" && text != "127.0.0.1") badPeerTexts_.fetch_add(1);
      static_cast<void>(port.IsOpen());
      static_cast<void>(port.IsActive());
    });
  }

  // The peer's stream beside the crowd; then the crowd stops and the port forgets the
  // listener and the handler.
  void RunStream(Crowd& crowd, CPort& port) {
    SendStream();
    crowd.Stop();
    port.SetDataHandler(nullptr);
    port.SetSink(nullptr);
  }

  void TearDown() override { EXPECT_EQ(badPeerTexts_.load(), 0u); }

  // No record was given twice, to one taker or to two.
  static void ExpectEachRecordOnce(std::initializer_list<Taker*> takers) {
    std::set<std::uint32_t> seen;
    std::string counts;
    for (Taker* taker : takers) {
      EXPECT_EQ(taker->Error(), "");
      counts += " " + std::to_string(taker->Sequences().size());
      for (const std::uint32_t seq : taker->Sequences()) {
        EXPECT_TRUE(seen.insert(seq).second) << "record " << seq << " was given twice";
      }
    }
    std::printf("records taken, each taker:%s of %u\n", counts.c_str(), kRecords);
  }

  // After the crowd: one more record reaches a Read on the port (behind what of the stream
  // the port was still taking in). The stream may still fill the socket's queue when the
  // record is sent, and the system then drops it: while Read finds nothing the record is
  // sent again, a bounded number of times.
  void ExpectStillReceiving(CPort& port) {
    const auto record = load::MakeDatagram(0, kRecords, kRecord);
    ASSERT_TRUE(peer_.SendTo(receivePort_, record));
    std::uint8_t area[kRecord] = {};
    bool arrived = false;
    int sends = 1;
    for (std::uint32_t k = 0; k <= kRecords + 20 && !arrived; ++k) {
      const std::int32_t n = port.Read(area, static_cast<std::int32_t>(kRecord), 500);
      if (n == 0 && sends < 20) {
        ASSERT_TRUE(peer_.SendTo(receivePort_, record));
        ++sends;
        continue;
      }
      ASSERT_EQ(n, static_cast<std::int32_t>(kRecord));
      arrived = std::vector<std::uint8_t>(area, area + kRecord) == record;
    }
    EXPECT_TRUE(arrived);
  }

  load::PeerSocket peer_;
  load::PeerSocket answers_;
  load::TableConfig config_;
  std::uint16_t receivePort_ = 0;
  std::atomic<std::uint64_t> badPeerTexts_{0};
};

TEST_F(ConcurrentOperationsTest, ReadSendCloseAndClearTogether) {
  CountingSink sink;
  PortPtr port = MakePort();
  ASSERT_NE(port, nullptr);
  port->SetSink(&sink);
  ASSERT_TRUE(port->Open());

  Taker readers[2];
  std::atomic<std::uint64_t> clears{0};
  std::atomic<std::uint32_t> sent[2] = {};
  Crowd crowd;
  for (Taker& taker : readers) AddReader(crowd, *port, taker);
  for (int c = 0; c < 2; ++c) {
    crowd.Add([&] {
      EXPECT_TRUE(port->Close());
      clears.fetch_add(1);
      std::this_thread::sleep_for(300us);
    });
  }
  crowd.Add([&] {
    port->ClearReceiveBuffer();
    clears.fetch_add(1);
    std::this_thread::sleep_for(200us);
  });
  for (std::uint32_t s = 0; s < 2; ++s) {
    crowd.Add([&, s] {
      const std::uint32_t seq = sent[s].load();
      if (seq >= kRecords) {
        std::this_thread::sleep_for(1ms);
        return;
      }
      const auto d = load::MakeDatagram(s, seq, 32 + seq % 200);
      if (port->Send(d.data(), static_cast<std::int32_t>(d.size()))) sent[s].store(seq + 1);
      if (seq % 8 == 7) std::this_thread::sleep_for(200us);
    });
  }
  AddObserver(crowd, *port);
  SendStream();
  load::WaitUntil([&] { return sent[0].load() >= kRecords && sent[1].load() >= kRecords; }, 10000);
  crowd.Stop();

  ExpectEachRecordOnce({&readers[0], &readers[1]});
  // Every Close and ClearReceiveBuffer told the listener once, with the right text.
  EXPECT_EQ(sink.Messages(), clears.load());
  EXPECT_EQ(sink.Wrong(), 0u);
  EXPECT_FALSE(port->IsOpen());
  // The port's sends went out whole, each sender's in its order.
  EXPECT_EQ(sent[0].load(), kRecords);
  EXPECT_EQ(sent[1].load(), kRecords);
  load::StreamChecker answered(2);
  std::uint64_t received = 0;
  while (const auto datagram = answers_.Receive(200)) {
    answered.CheckDatagram(datagram->data.data(), datagram->data.size());
    ++received;
  }
  EXPECT_EQ(answered.Error(), "");
  EXPECT_GT(received, 0u);
  // Closed, it still receives.
  ExpectStillReceiving(*port);
  port->SetSink(nullptr);
}

TEST_F(ConcurrentOperationsTest, LoadConfigBesideReadCloseAndTheSetters) {
  // Before the port: a replaced handler or listener may still get the call that had begun.
  RecordingHandler handler;
  CountingSink sinks[2];
  load::PeerSocket otherAnswers;
  PortPtr port = MakePort();
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(port->Open());

  Taker readers[2];
  Crowd crowd;
  for (Taker& taker : readers) AddReader(crowd, *port, taker);
  crowd.Add([&, round = 0]() mutable {
    // Each reload changes the target and the send port; the receive port stays.
    load::TableConfig config;
    config.ints["ReceivePort"] = receivePort_;
    config.ints["SendPort"] = round % 2 == 0 ? otherAnswers.Port() : answers_.Port();
    config.texts["TargetIP"] = round % 2 == 0 ? "127.0.0.2" : "127.0.0.1";
    port->LoadConfig(&config);
    ++round;
  });
  crowd.Add([&] {
    port->Close();
    std::this_thread::sleep_for(500us);
  });
  crowd.Add([&] {
    port->ClearReceiveBuffer();
    std::this_thread::sleep_for(300us);
  });
  for (int s = 0; s < 2; ++s) {
    crowd.Add([&, s, round = 0]() mutable {
      port->SetSink(round++ % 2 == 0 ? &sinks[s] : nullptr);
      std::this_thread::sleep_for(100us);
    });
    crowd.Add([&, round = 0]() mutable {
      port->SetDataHandler(round++ % 3 == 0 ? &handler : nullptr);
      std::this_thread::sleep_for(150us);
    });
  }
  AddObserver(crowd, *port);
  RunStream(crowd, *port);

  ExpectEachRecordOnce({&readers[0], &readers[1], &handler.taker});
  EXPECT_EQ(sinks[0].Wrong() + sinks[1].Wrong(), 0u);
  // The last reload counts: a send goes to its target.
  load::TableConfig last;
  last.ints["SendPort"] = otherAnswers.Port();
  last.texts["TargetIP"] = "127.0.0.1";
  port->LoadConfig(&last);
  const auto d = load::MakeDatagram(1, 0, 40);
  ASSERT_TRUE(port->Send(d.data(), static_cast<std::int32_t>(d.size())));
  bool arrived = false;
  while (const auto datagram = otherAnswers.Receive(2000)) {
    if (datagram->data == d) {
      arrived = true;
      break;
    }
  }
  EXPECT_TRUE(arrived);
  ExpectStillReceiving(*port);
}

TEST_F(ConcurrentOperationsTest, OpenCyclesBesideReadSendAndTheSetters) {
  RecordingHandler handler;
  CountingSink sink;
  PortPtr port = MakePort();
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(port->Open());

  Taker readers[2];
  std::atomic<int> failedOpens{0};
  std::atomic<int> opens{0};
  Crowd crowd;
  for (Taker& taker : readers) AddReader(crowd, *port, taker);
  // One thread closes and opens: Open and Close must not overlap each other.
  crowd.Add([&] {
    port->Close();
    if (!port->Open()) failedOpens.fetch_add(1);
    opens.fetch_add(1);
    std::this_thread::sleep_for(1ms);
  });
  crowd.Add([&, seq = std::uint32_t{0}]() mutable {
    const auto d = load::MakeDatagram(0, seq++, 48);
    static_cast<void>(port->Send(d.data(), static_cast<std::int32_t>(d.size())));
    std::this_thread::sleep_for(100us);
  });
  crowd.Add([&] {
    port->ClearReceiveBuffer();
    std::this_thread::sleep_for(400us);
  });
  crowd.Add([&, round = 0]() mutable {
    port->SetSink(round % 2 == 0 ? &sink : nullptr);
    port->SetDataHandler(round % 3 == 0 ? &handler : nullptr);
    ++round;
    std::this_thread::sleep_for(200us);
  });
  AddObserver(crowd, *port);
  RunStream(crowd, *port);

  EXPECT_GT(opens.load(), 0);
  EXPECT_EQ(failedOpens.load(), 0) << "an Open beside the others failed to rebind";
  ExpectEachRecordOnce({&readers[0], &readers[1], &handler.taker});
  EXPECT_EQ(sink.Wrong(), 0u);
  EXPECT_TRUE(port->IsOpen());
  // The port's sends that went out are whole.
  load::StreamChecker answered(1);
  while (const auto datagram = answers_.Receive(200)) {
    answered.CheckDatagram(datagram->data.data(), datagram->data.size());
  }
  EXPECT_EQ(answered.Error(), "");
  ExpectStillReceiving(*port);
}

// Close does not wake a Read that waits on another thread, and does not end reception: the
// waiting Read answers the first datagram that arrives after Close.
TEST_F(ConcurrentOperationsTest, ReadWaitingAcrossCloseTakesWhatArrivesAfterIt) {
  PortPtr port = MakePort();
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(port->Open());
  std::vector<std::uint8_t> got(kRecord);
  std::atomic<std::int32_t> answered{-1};
  std::thread reader(
      [&] { answered.store(port->Read(got.data(), static_cast<std::int32_t>(kRecord), 20000)); });
  // Whether the reader waits already or not yet, Close leaves it to its Read.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(port->Close());
  const auto record = load::MakeDatagram(0, 7, kRecord);
  // Sent until the reader took one, in case the first came before the reader's Read.
  const auto end = Clock::now() + 10s;
  while (Clock::now() < end) {
    ASSERT_TRUE(peer_.SendTo(receivePort_, record));
    if (load::WaitUntil([&] { return answered.load() >= 0; }, 50)) break;
  }
  reader.join();
  EXPECT_EQ(answered.load(), static_cast<std::int32_t>(kRecord));
  EXPECT_EQ(got, record);
  EXPECT_FALSE(port->IsOpen());
}

// Each CreatePort makes a port of its own, on any thread, also on several at once.
//
// Only the ports' own sockets are made and closed on the threads: the free ports are picked
// before they start. On Windows the ports then start and stop the socket library on several
// threads at once, and a last stop beside a first start must not take a new port's socket
// with it (Wine forgets every socket at the last stop, also one being made meanwhile).
TEST(CreatePortThreadsTest, PortsMadeOnSeveralThreadsAtOnceAreIndependent) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 5;
  // A port found free may be taken by another test's socket before this one binds it: the
  // next pick then, a few times.
  constexpr int kPicks = 5;
  std::vector<std::uint16_t> freePorts(std::size_t{kThreads} * kRounds * kPicks);
  for (std::uint16_t& port : freePorts) port = load::FreePort();
  std::vector<std::thread> threads;
  std::vector<std::string> errors(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &errors, &freePorts] {
      for (int round = 0; round < kRounds; ++round) {
        load::TableConfig config;
        PortPtr port;
        for (int pick = 0; pick < kPicks && port == nullptr; ++pick) {
          const std::size_t at =
              ((static_cast<std::size_t>(t) * kRounds) + static_cast<std::size_t>(round)) * kPicks +
              static_cast<std::size_t>(pick);
          const std::uint16_t own = freePorts[at];
          config.ints["ReceivePort"] = own;
          config.ints["SendPort"] = own;  // to itself
          port.reset(CreatePort(&config));
          if (port != nullptr && !port->Open()) port.reset();
        }
        if (port == nullptr) {
          errors[static_cast<std::size_t>(t)] = "no port, or it did not open";
          return;
        }
        const auto d = load::MakeDatagram(static_cast<std::uint32_t>(t),
                                          static_cast<std::uint32_t>(round), 100);
        std::vector<std::uint8_t> got(d.size());
        if (!port->Send(d.data(), static_cast<std::int32_t>(d.size())) ||
            port->Read(got.data(), static_cast<std::int32_t>(got.size()), 5000) !=
                static_cast<std::int32_t>(d.size()) ||
            got != d) {
          errors[static_cast<std::size_t>(t)] = "the port did not get its own datagram";
          return;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& error : errors) EXPECT_EQ(error, "");
}

// A configuration reader that throws its own exception at one key.
class ThrowingConfig final : public CPortConfig {
 public:
  explicit ThrowingConfig(std::string key) : key_(std::move(key)) {}
  std::int32_t GetInt(const char* key, std::int32_t def) override {
    if (key_ == key) throw std::runtime_error("no value for " + key_);
    return def;
  }
  std::string GetString(const char* key, const char* def) override {
    if (key_ == key) throw std::runtime_error("no value for " + key_);
    return def;
  }

 private:
  std::string key_;
};

// The reader's exceptions are the host's: they pass through CreatePort and LoadConfig to the
// caller unchanged, and the port stays usable.
TEST(ConfigReaderExceptionsTest, PassThroughCreatePortAndLoadConfig) {
#if defined(_WIN32) && !defined(_WIN64)
  // 32-bit mingw unwinds by tables that each module registers with its own statically
  // linked unwinder, so a throw in the host cannot pass the DLL's frames; the guide tells
  // such readers to catch their own exceptions.
  GTEST_SKIP() << "exceptions do not cross UDP.dll's frames on 32-bit Windows";
#endif
  for (const char* key : {"TargetIP", "SendPort", "ReceivePort"}) {
    SCOPED_TRACE(key);
    ThrowingConfig throwing(key);
    try {
      PortPtr port(CreatePort(&throwing));
      ADD_FAILURE() << "CreatePort answered instead of passing the exception on";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("no value for ") + key);
    }

    load::TableConfig config;
    const std::uint16_t own = load::FreePort();
    config.ints["ReceivePort"] = own;
    config.ints["SendPort"] = own;
    PortPtr port(CreatePort(&config));
    ASSERT_NE(port, nullptr);
    EXPECT_THROW(port->LoadConfig(&throwing), std::runtime_error);
    port->LoadConfig(&config);  // back to its own settings
    ASSERT_TRUE(port->Open());
    const auto d = load::MakeDatagram(0, 1, 50);
    ASSERT_TRUE(port->Send(d.data(), static_cast<std::int32_t>(d.size())));
    std::vector<std::uint8_t> got(d.size());
    EXPECT_EQ(port->Read(got.data(), static_cast<std::int32_t>(got.size()), 5000),
              static_cast<std::int32_t>(d.size()));
    EXPECT_EQ(got, d);
  }
}

}  // namespace
