// Faults around a working port, on real loopback sockets: its receive port taken, no
// descriptors left or no memory at Open, a small thread stack, a flood of signals at its
// threads, ICMP port-unreachable answers to its own sends, empty, oversized and maximum-size
// datagrams in a stream, a data handler that throws, and allocations that fail on the
// receive path. In each the port keeps working or fails with its stated result, loses
// nothing it accepted, and never crashes or hangs.
#include "Port/UDP/CUdpPort.h"

#include <gtest/gtest.h>

#include <UDP/CPortDataHandler.h>
#include <dirent.h>       /* /proc/self/task */
#include <pthread.h>      /* pthread_setattr_default_np() */
#include <signal.h>       /* sigaction() */
#include <sys/resource.h> /* setrlimit() */
#include <sys/syscall.h>  /* SYS_tgkill, SYS_gettid */
#include <sys/wait.h>     /* waitpid() */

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

#include "tests/FailingAllocation.h"
#include "tests/LoadSupport.h"

namespace {

using load::kScale;
using namespace std::chrono_literals;

std::uint16_t BoundPort(CUdpPort& port) {
  std::int32_t bound = 0;
  port.GetLocalAddress(nullptr, 0, &bound);
  return static_cast<std::uint16_t>(bound);
}

// Collects whole blocks on the receiver thread, and can be told to throw.
class RecordingHandler final : public CPortDataHandler {
 public:
  // 0: never throws; n: every n-th block throws (after releasing it).
  explicit RecordingHandler(int throwEvery = 0) : throwEvery_(throwEvery) {}

  void OnData(std::uint8_t* block, std::int32_t count) override {
    std::vector<std::uint8_t> copy(block, block + count);
    const bool zeroAfter = block[count] == 0;
    ::operator delete(block);
    std::lock_guard<std::mutex> hold(mutex_);
    blocks_.push_back(std::move(copy));
    if (!zeroAfter) badTerminator_ = true;
    const auto n = static_cast<int>(blocks_.size());
    if (throwEvery_ > 0 && n % throwEvery_ == 0) {
      if (n % (2 * throwEvery_) == 0) throw 42;  // Not even a std::exception.
      throw std::runtime_error("handler refuses the block");
    }
  }

  std::vector<std::vector<std::uint8_t>> Blocks() {
    std::lock_guard<std::mutex> hold(mutex_);
    return blocks_;
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> hold(mutex_);
    return blocks_.size();
  }
  bool BadTerminator() {
    std::lock_guard<std::mutex> hold(mutex_);
    return badTerminator_;
  }

 private:
  const int throwEvery_;
  std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> blocks_;
  bool badTerminator_ = false;
};

// Reads from the port into `checker` until `want` datagrams were checked or `timeoutMs`
// passed without progress.
void ReadInto(CUdpPort& port, load::StreamChecker& checker, std::uint64_t want, int timeoutMs) {
  std::vector<std::uint8_t> area(70000);
  auto lastMove = load::Clock::now();
  while (checker.Datagrams() < want && checker.Error().empty() &&
         load::Clock::now() - lastMove < std::chrono::milliseconds(timeoutMs)) {
    const std::int32_t n = port.Read(area.data(), static_cast<std::int32_t>(area.size()), 20);
    if (n > 0) {
      checker.Feed(area.data(), static_cast<std::size_t>(n));
      lastMove = load::Clock::now();
    }
  }
}

TEST(PortFaultTest, ReceivePortTakenFailsOpenWithAddressInUseAndRecoversWhenFreed) {
  auto holder = std::make_unique<load::PeerSocket>();
  ASSERT_TRUE(holder->Valid());
  const std::uint16_t taken = holder->Port();
  const std::optional<int> descriptorsBefore = facts::OpenHandleCount();

  CUdpPort port("127.0.0.1", taken, taken);
  EXPECT_FALSE(port.Open());
  EXPECT_FALSE(port.IsOpen());
  EXPECT_EQ(port.LastErrorCode(), EADDRINUSE);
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

// In a child process (the limit must not reach the test runner), Open meets a descriptor
// limit that leaves no room for its socket, then one that does. Each step has its own exit
// code, so a failure names the step.
TEST(PortFaultTest, DescriptorsExhaustedAtOpenFailsOpenThenRecovers) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit original{};
    ::getrlimit(RLIMIT_NOFILE, &original);
    load::PeerSocket peer;  // Made before the limit, to talk to the port afterwards.
    CUdpPort port("127.0.0.1", peer.Port(), 0);
    // The lowest free descriptor number: with the limit there, no new one can be made.
    const int next = ::dup(0);
    ::close(next);
    rlimit low = original;
    low.rlim_cur = static_cast<rlim_t>(next);
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(9);
    if (port.Open()) ::_exit(10);
    if (port.IsOpen()) ::_exit(11);
    if (port.LastErrorCode() != EMFILE) ::_exit(12);
    const std::uint8_t byte = 7;
    if (port.Send(&byte, 1)) ::_exit(13);
    if (::setrlimit(RLIMIT_NOFILE, &original) != 0) ::_exit(14);
    if (!port.Open()) ::_exit(15);
    const std::uint16_t bound = BoundPort(port);
    if (!peer.SendTo(bound, &byte, 1)) ::_exit(16);
    std::uint8_t got = 0;
    if (port.Read(&got, 1, 5000) != 1 || got != 7) ::_exit(17);
    if (!port.Send(&byte, 1) || peer.Receive(&got, 1, 5000) != 1) ::_exit(18);
    ::_exit(0);
  }
  int status = -1;
  const bool ended =
      load::WaitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 20000);
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the child hung";
  }
  ASSERT_TRUE(WIFEXITED(status)) << "the child crashed, status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed step (see the exit codes in the child)";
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
    EXPECT_EQ(port.LastErrorCode(), ENOMEM);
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

// While it lives, threads created with the default attributes get a stack of `bytes`, as
// under a host's small stack limit or default thread attributes.
class SmallThreadStacks {
 public:
  explicit SmallThreadStacks(std::size_t bytes) {
    saved_ = ::pthread_getattr_default_np(&previous_) == 0;
    pthread_attr_t small{};
    ::pthread_attr_init(&small);
    ::pthread_attr_setstacksize(&small, bytes);
    set_ = saved_ && ::pthread_setattr_default_np(&small) == 0;
    ::pthread_attr_destroy(&small);
  }
  ~SmallThreadStacks() {
    if (set_) ::pthread_setattr_default_np(&previous_);
    if (saved_) ::pthread_attr_destroy(&previous_);
  }
  SmallThreadStacks(const SmallThreadStacks&) = delete;
  SmallThreadStacks& operator=(const SmallThreadStacks&) = delete;

  // Whether a thread starts at all this way: some runtimes (ThreadSanitizer's) refuse it.
  bool ThreadsStart() const {
    pthread_t thread{};
    const auto body = [](void*) -> void* { return nullptr; };
    if (!set_ || ::pthread_create(&thread, nullptr, body, nullptr) != 0) return false;
    ::pthread_join(thread, nullptr);
    return true;
  }

 private:
  pthread_attr_t previous_{};
  bool saved_ = false;
  bool set_ = false;
};

// The receiver thread gets the stack size that the process gives its threads, which a host
// may have set small, and the host's data handler runs on it too: the receive path keeps
// its large areas off that stack. 48 KiB is less than one receive area.
TEST(PortFaultTest, ReceiverWorksOnASmallThreadStack) {
  for (const bool withHandler : {false, true}) {
    SCOPED_TRACE(withHandler ? "with a data handler" : "into the receive buffer");
    CUdpPort port("127.0.0.1", 9, 0);
    RecordingHandler handler;
    if (withHandler) port.SetDataHandler(&handler);
    {
      const SmallThreadStacks small(std::size_t{48} << 10);
      if (!small.ThreadsStart()) GTEST_SKIP() << "no thread starts with a changed default stack";
      ASSERT_TRUE(port.Open());  // The receiver thread starts with the small stack.
    }

    load::PeerSocket peer;
    const auto d = load::MakeDatagram(0, 0, 60000);
    ASSERT_TRUE(peer.SendTo(BoundPort(port), d.data(), d.size()));
    if (withHandler) {
      ASSERT_TRUE(load::WaitUntil([&] { return handler.Count() == 1; }, 5000));
      EXPECT_EQ(handler.Blocks()[0], d);
      port.SetDataHandler(nullptr);
    } else {
      std::vector<std::uint8_t> got(d.size() + 1);
      std::size_t have = 0;
      while (have < d.size()) {
        const std::int32_t n =
            port.Read(got.data() + have, static_cast<std::int32_t>(d.size() - have), 5000);
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
      }
      got.resize(have);
      EXPECT_EQ(got, d);
    }
  }
}

std::atomic<long> g_signals{0};
void CountSignal(int) { g_signals.fetch_add(1, std::memory_order_relaxed); }

// A signal handler installed without SA_RESTART makes every blocking call of the process
// (the receiver's recvfrom, the reader's wait) return early with EINTR. Each must be
// retried, and no datagram may be lost or doubled for it.
TEST(PortFaultTest, SignalFloodAtTheReceiverLosesNothing) {
  struct sigaction action {};
  action.sa_handler = &CountSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // No SA_RESTART.
  ASSERT_EQ(::sigaction(SIGUSR1, &action, nullptr), 0);

  CUdpPort port("127.0.0.1", 9, 0);
  ASSERT_TRUE(port.Open());
  const std::uint16_t target = BoundPort(port);
  const std::uint32_t count = 3000 / kScale;

  std::atomic<bool> stop{false};
  std::thread signaller([&] {
    const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    for (int round = 0; round < 200000 && !stop.load(); ++round) {
      // Every thread of the process but this one, the receiver among them.
      if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir)) {
          const int tid = std::atoi(entry->d_name);
          if (tid > 0 && tid != self) ::syscall(SYS_tgkill, ::getpid(), tid, SIGUSR1);
        }
        ::closedir(dir);
      }
      std::this_thread::sleep_for(100us);
    }
  });

  load::StreamChecker checker(1);
  load::PeerSocket peer;
  std::vector<std::uint8_t> area(2000);
  for (std::uint32_t seq = 0; seq < count && checker.Error().empty(); ++seq) {
    const auto d = load::MakeDatagram(0, seq, 20 + seq % 1000);
    ASSERT_TRUE(peer.SendTo(target, d.data(), d.size()));
    // One in flight at a time keeps the kernel from dropping anything.
    ReadInto(port, checker, seq + 1, 3000);
  }
  stop = true;
  signaller.join();
  // Signals of the flood may still be pending for a thread that has not run since (or held
  // back by a sanitizer's runtime); under the default disposition they would end the test
  // program. Ignoring SIGUSR1 from here on discards them.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &ignore, nullptr), 0);

  EXPECT_EQ(checker.Error(), "");
  EXPECT_EQ(checker.Datagrams(), count);
  EXPECT_EQ(checker.Gaps(), 0u);
  EXPECT_GT(g_signals.load(), 100) << "the flood did not reach the threads";
  EXPECT_TRUE(port.IsSocketOpen());
}

// The port sends to a port where nothing listens; each send draws an ICMP port-unreachable
// answer, which the system may report to the socket as a connection refusal. Reception and
// sending go on.
TEST(PortFaultTest, IcmpPortUnreachableAnswersToOwnSendsDoNotStopReception) {
  const std::uint16_t closed = load::FreePort();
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
  EXPECT_EQ(port.LastErrorCode(), EMSGSIZE);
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
