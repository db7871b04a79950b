#include "Port/Common/CPortBase.h"

#include <UDP/CPortConfig.h>
#include <UDP/CPortDataHandler.h>
#include <UDP/CPortSink.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/FailingAllocation.h"
#include "tests/TestPort.h"

namespace host_view {

// A host is compiled on its own and reaches the port base's operations by table position:
// slots 1-13 through CPort, and 14-19 as the six that follow. This view declares those six
// as a host would, without this library's class; reaching one of its own bodies means the
// slot led somewhere else than the port's operation.
//
// It has external linkage and bodies on purpose: for a class only this file can see, or with
// pure functions only, the optimiser would bind the calls to the view's own functions.
class HostView : public CPort {
 public:
  virtual void Slot14(const std::uint8_t*, std::int32_t) { ADD_FAILURE() << "slot 14"; }
  virtual void Slot15(std::int32_t) { ADD_FAILURE() << "slot 15"; }
  virtual void Slot16(const std::string&) { ADD_FAILURE() << "slot 16"; }
  virtual void Slot17(std::int32_t, std::int32_t, std::int32_t) { ADD_FAILURE() << "slot 17"; }
  virtual void Slot18() { ADD_FAILURE() << "slot 18"; }
  virtual void Slot19() { ADD_FAILURE() << "slot 19"; }
};

}  // namespace host_view

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

using port_test::kBound;
using port_test::kLongTimeoutMs;
using port_test::TestPort;

class RecordingSink final : public CPortSink {
 public:
  void OnValue(std::int32_t value) override { values.push_back(value); }
  void OnMessage(const std::string& text) override {
    messages.push_back(text);
    if (onMessage) {
      onMessage();
    }
  }
  void OnValues(std::int32_t a, std::int32_t b, std::int32_t c) override {
    values.insert(values.end(), {a, b, c});
  }
  void OnSignalA() override { ++signalsA; }
  void OnSignalB() override { ++signalsB; }

  std::vector<std::int32_t> values;
  std::vector<std::string> messages;
  int signalsA = 0;
  int signalsB = 0;
  std::function<void()> onMessage;
};

// Checks each block's terminator, keeps a copy of its data and releases it as a host must.
class RecordingHandler final : public CPortDataHandler {
 public:
  void OnData(std::uint8_t* block, std::int32_t count) override {
    terminated = terminated && block[count] == 0;
    blocks.emplace_back(block, block + count);
    ::operator delete(block);
    if (after) {
      after();
    }
  }

  std::vector<Bytes> blocks;
  bool terminated = true;
  std::function<void()> after;
};

class CountingConfig final : public CPortConfig {
 public:
  std::int32_t GetInt(const char*, std::int32_t def) override {
    ++calls;
    return def;
  }
  std::string GetString(const char*, const char* def) override {
    ++calls;
    return def;
  }
  int calls = 0;
};

Bytes Sequence(std::int32_t count, std::uint8_t first = 0) {
  Bytes bytes(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(first + i);
  }
  return bytes;
}

bool WaitUntilBlocked(TestPort& port, std::int32_t readers) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (port.BlockedReaders() != readers) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct ReadResult {
  std::int32_t count = 0;
  Bytes bytes;
};

std::future<ReadResult> ReadAsync(TestPort& port, std::int32_t count, std::int32_t timeoutMs,
                                  std::atomic<bool>* started = nullptr) {
  return std::async(std::launch::async, [&port, count, timeoutMs, started] {
    ReadResult result;
    result.bytes.assign(static_cast<std::size_t>(std::max(count, 0)), 0);
    if (started != nullptr) {
      started->store(true);
    }
    result.count = port.Read(result.bytes.data(), count, timeoutMs);
    result.bytes.resize(static_cast<std::size_t>(std::max(result.count, 0)));
    return result;
  });
}

TEST(CPortBaseTest, NewPortHoldsNothing) {
  TestPort port;
  std::uint8_t byte = 0;
  EXPECT_EQ(port.Read(&byte, 1, 0), 0);
  EXPECT_EQ(port.BufferedCapacity(), 64);
  EXPECT_EQ(port.BufferedLength(), 0);
}

// None of these may wait, whatever the time-out says.
TEST(CPortBaseTest, ReadArgumentsThatNeverWait) {
  struct Case {
    std::int32_t count;
    std::int32_t timeoutMs;
  };
  constexpr Case kCases[] = {{0, kLongTimeoutMs}, {-1, kLongTimeoutMs}, {4, -1}, {4, -100}, {4, 0}};
  TestPort port;
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.count << " bytes, " << c.timeoutMs << " ms");
    auto read = ReadAsync(port, c.count, c.timeoutMs);
    ASSERT_EQ(read.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(read.get().count, 0);
  }
  EXPECT_EQ(port.Read(nullptr, 4, kLongTimeoutMs), 0);
}

TEST(CPortBaseTest, BlocksJoinInTheBufferWithoutBoundaries) {
  TestPort port;
  port.Deliver(Sequence(3));
  port.Deliver(Sequence(2, 3));
  Bytes out(8);
  EXPECT_EQ(port.Read(out.data(), 4, 0), 4);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), Sequence(4));
  EXPECT_EQ(port.Read(out.data(), 8, 0), 1);
  EXPECT_EQ(out[0], 4);
}

TEST(CPortBaseTest, IgnoresEmptyDeliveries) {
  TestPort port;
  RecordingHandler handler;
  const std::uint8_t byte = 1;
  for (CPortDataHandler* registered :
       {static_cast<CPortDataHandler*>(nullptr), static_cast<CPortDataHandler*>(&handler)}) {
    port.SetDataHandler(registered);
    port.OnDataReceived(&byte, 0);
    port.OnDataReceived(&byte, -1);
    port.OnDataReceived(nullptr, 5);
  }
  EXPECT_EQ(port.BufferedLength(), 0);
  EXPECT_TRUE(handler.blocks.empty());
}

TEST(CPortBaseTest, WaitingReaderGetsBlockFromAnotherThread) {
  TestPort port;
  auto read = ReadAsync(port, 64, kLongTimeoutMs);
  ASSERT_TRUE(WaitUntilBlocked(port, 1));
  std::thread([&port] { port.Deliver(Sequence(10)); }).join();
  ASSERT_EQ(read.wait_for(kBound), std::future_status::ready);
  const ReadResult result = read.get();
  EXPECT_EQ(result.count, 10);
  EXPECT_EQ(result.bytes, Sequence(10));
}

// Lost wake-up: a reader finds the buffer empty, a block comes in, then the reader begins to
// wait. The block must end the wait at once, not the time-out. Here a data handler holds
// the base lock, so the reader is stuck before its first look at the buffer; from inside
// the handler a block is delivered to the buffer (a wake-up for the reader) and taken away
// again, so that the look finds nothing. The reader must then be woken at once by that
// delivery, and answer 0 after its one further look, long before its time-out.
TEST(CPortBaseTest, DeliveryBeforeTheWaitBeginsStillWakesTheReader) {
  TestPort port;
  RecordingHandler handler;
  bool queued = false;
  std::int32_t taken = 0;
  std::future<ReadResult> read;
  handler.after = [&] {
    read = ReadAsync(port, 10, kLongTimeoutMs);
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!(queued = port.QueuedReaders() == 1) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    port.SetDataHandler(nullptr);
    port.Deliver(Sequence(10));
    Bytes out(10);
    taken = port.Read(out.data(), 10, 0);
  };
  port.SetDataHandler(&handler);
  std::thread([&port] { port.Deliver(Sequence(1)); }).join();
  EXPECT_TRUE(queued);
  EXPECT_EQ(taken, 10);
  ASSERT_EQ(read.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(read.get().count, 0);
}

// A block delivered while the reader sleeps is answered at once.
TEST(CPortBaseTest, BlockDeliveredAsTheReadBeginsIsAnswered) {
  for (int delayUs : {0, 20, 100, 1000}) {
    SCOPED_TRACE(delayUs);
    TestPort port;
    std::atomic<bool> started{false};
    auto read = ReadAsync(port, 64, kLongTimeoutMs, &started);
    while (!started.load()) {
      std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
    port.Deliver(Sequence(10));
    ASSERT_EQ(read.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(read.get().count, 10);
  }
}

// One delivery wakes one of two waiting readers; the other goes on waiting and times out,
// leaving what the first did not take in the buffer.
TEST(CPortBaseTest, OneDeliveryWakesOneOfTwoReaders) {
  TestPort port;
  auto a = ReadAsync(port, 4, 1500);
  auto b = ReadAsync(port, 4, 1500);
  ASSERT_TRUE(WaitUntilBlocked(port, 2));
  port.Deliver(Sequence(10));
  ASSERT_EQ(a.wait_for(kBound), std::future_status::ready);
  ASSERT_EQ(b.wait_for(kBound), std::future_status::ready);
  const ReadResult ra = a.get();
  const ReadResult rb = b.get();
  EXPECT_EQ(ra.count + rb.count, 4);
  EXPECT_EQ(std::min(ra.count, rb.count), 0);
  EXPECT_EQ(ra.count == 4 ? ra.bytes : rb.bytes, Sequence(4));
  EXPECT_EQ(port.BufferedLength(), 6);
}

// The reader is woken, but before it takes the bytes another thread has taken them: the
// reader answers 0 at once and does not wait again. The window is held open by a data
// handler, which runs with the base lock held: from inside it the block is delivered to the
// buffer (waking the reader, which then waits for the lock) and taken again.
TEST(CPortBaseTest, WokenReaderThatFindsNothingAnswersZero) {
  TestPort port;
  RecordingHandler handler;
  std::int32_t stolen = 0;
  handler.after = [&] {
    port.SetDataHandler(nullptr);
    port.Deliver(Sequence(10));
    Bytes out(10);
    stolen = port.Read(out.data(), 10, 0);
  };
  auto read = ReadAsync(port, 10, kLongTimeoutMs);
  ASSERT_TRUE(WaitUntilBlocked(port, 1));
  port.SetDataHandler(&handler);
  std::thread([&port] { port.Deliver(Sequence(1)); }).join();
  ASSERT_EQ(read.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(read.get().count, 0);
  EXPECT_EQ(stolen, 10);
}

TEST(CPortBaseTest, HandlerGetsTerminatedCopyAndReaderStaysAsleep) {
  TestPort port;
  RecordingHandler handler;
  port.SetDataHandler(&handler);
  auto read = ReadAsync(port, 64, 300);
  ASSERT_TRUE(WaitUntilBlocked(port, 1));
  std::thread([&port] { port.Deliver(Sequence(5, 1)); }).join();
  ASSERT_EQ(read.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(read.get().count, 0);
  ASSERT_EQ(handler.blocks.size(), 1u);
  EXPECT_EQ(handler.blocks[0], Sequence(5, 1));
  EXPECT_TRUE(handler.terminated);
  EXPECT_EQ(port.BufferedLength(), 0);

  port.SetDataHandler(nullptr);
  port.Deliver(Sequence(3));
  EXPECT_EQ(port.BufferedLength(), 3);
  EXPECT_EQ(handler.blocks.size(), 1u);
}

// Whatever leaves OnDataReceived by exception, the base lock must be free afterwards: a
// read on another thread must not block.
TEST(CPortBaseTest, ExceptionsFromTheReceivePathReleaseTheLock) {
  struct Case {
    const char* name;
    bool handler;
    bool failAllocation;
  };
  constexpr Case kCases[] = {
      {"handler throws", true, false},
      {"handler block allocation fails", true, true},
      {"buffer growth fails", false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TestPort port;
    RecordingHandler handler;
    handler.after = [] { throw std::runtime_error("handler failed"); };
    port.SetDataHandler(c.handler ? &handler : nullptr);
    const Bytes big = Sequence(100);  // more than the initial 64 bytes: the buffer must grow
    if (c.failAllocation) {
      testing_alloc::ScopedAllocationFailure failure;
      EXPECT_THROW(port.Deliver(big), std::bad_alloc);
    } else {
      EXPECT_THROW(port.Deliver(big), std::runtime_error);
    }
    EXPECT_EQ(handler.blocks.size(), c.handler && !c.failAllocation ? 1u : 0u);
    auto read = ReadAsync(port, 64, 0);
    ASSERT_EQ(read.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(read.get().count, 0);
    EXPECT_EQ(port.BufferedCapacity(), 64);
  }
}

TEST(CPortBaseTest, ClearReceiveBufferTellsTheListenerFirst) {
  TestPort port;
  RecordingSink sink;
  std::int32_t lengthDuringMessage = -1;
  sink.onMessage = [&] { lengthDuringMessage = port.BufferedLength(); };
  port.SetSink(&sink);
  port.Deliver(Sequence(100));
  const std::int32_t capacity = port.BufferedCapacity();
  port.ClearReceiveBuffer();
  const unsigned char kGbk[] = {0xC7, 0xE5, 0xB3, 0xFD, 0xCA, 0xFD, 0xBE, 0xDD, 0xBD,
                                0xD3, 0xCA, 0xD5, 0xBB, 0xBA, 0xB3, 0xE5, 0xC7, 0xF8};
  ASSERT_EQ(sink.messages.size(), 1u);
  ASSERT_EQ(sink.messages[0].size(), sizeof kGbk);
  EXPECT_EQ(std::memcmp(sink.messages[0].data(), kGbk, sizeof kGbk), 0);
  EXPECT_EQ(lengthDuringMessage, 100);
  EXPECT_EQ(port.BufferedLength(), 0);
  EXPECT_EQ(port.BufferedCapacity(), capacity);

  port.SetSink(nullptr);
  port.Deliver(Sequence(5));
  port.ClearReceiveBuffer();
  EXPECT_EQ(port.BufferedLength(), 0);
  EXPECT_EQ(sink.messages.size(), 1u);
}

TEST(CPortBaseTest, ForwardersPassArgumentsUnchanged) {
  TestPort port;
  // Without a listener nothing happens.
  port.NotifyValue(1);
  port.NotifyMessage("x");
  port.NotifyValues(1, 2, 3);
  port.NotifySignalA();
  port.NotifySignalB();

  RecordingSink sink;
  port.SetSink(&sink);
  port.NotifyValue(-7);
  port.NotifyValues(1, 2, 3);
  port.NotifyMessage("text");
  port.NotifySignalA();
  port.NotifySignalB();
  port.NotifySignalB();
  EXPECT_EQ(sink.values, (std::vector<std::int32_t>{-7, 1, 2, 3}));
  EXPECT_EQ(sink.messages, (std::vector<std::string>{"text"}));
  EXPECT_EQ(sink.signalsA, 1);
  EXPECT_EQ(sink.signalsB, 2);
}

TEST(CPortBaseTest, DefaultOperations) {
  TestPort port;
  const char* address = port.GetPeerAddress();
  ASSERT_NE(address, nullptr);
  EXPECT_STREQ(address, "");
  for (std::int32_t value : {0, 1, -1, 123456}) {
    EXPECT_FALSE(port.ReservedA(value));
    EXPECT_FALSE(port.ReservedB(value, -value));
  }
  CountingConfig config;
  port.LoadConfig(&config);
  EXPECT_EQ(config.calls, 0);
}

// Calls through a view of another class, as a host does; the sanitizer's type check on
// virtual calls would reject that by design, so it is off here. The empty asm hides where the
// pointer came from, as the library boundary does for a real host: the optimiser would
// otherwise see a TestPort and treat a HostView call on it as unreachable.
__attribute__((noinline, no_sanitize("vptr"))) void DriveLikeAHost(CPort* port, CPortSink* sink) {
  auto* view = reinterpret_cast<host_view::HostView*>(port);
  asm volatile("" : "+r"(view));
  port->SetSink(sink);
  const std::uint8_t data[3] = {7, 8, 9};
  view->Slot14(data, 3);
  view->Slot15(41);
  view->Slot16("sixteen");
  view->Slot17(1, 2, 3);
  view->Slot18();
  view->Slot19();
  std::uint8_t out[4] = {};
  EXPECT_EQ(port->Read(out, 4, 0), 3);
  EXPECT_EQ(out[2], 9);
  EXPECT_STREQ(port->GetPeerAddress(), "");
  EXPECT_FALSE(port->ReservedA(1));
  EXPECT_FALSE(port->IsOpen());
  EXPECT_TRUE(port->Close());
  port->ClearReceiveBuffer();
}

TEST(CPortBaseTest, TableSlotsReachTheRightOperations) {
  TestPort port;
  RecordingSink sink;
  DriveLikeAHost(&port, &sink);
  EXPECT_EQ(sink.values, (std::vector<std::int32_t>{41, 1, 2, 3}));
  ASSERT_EQ(sink.messages.size(), 2u);
  EXPECT_EQ(sink.messages[0], "sixteen");
  EXPECT_EQ(sink.messages[1], CPortBase::kClearReceiveBufferMessage);
  EXPECT_EQ(sink.signalsA, 1);
  EXPECT_EQ(sink.signalsB, 1);
}

}  // namespace
