// Faults around a working port that only a POSIX system makes: no descriptors left at Open
// (RLIMIT_NOFILE, in a child process), a small default thread stack, and a flood of signals
// at the port's threads. In each the port keeps working or fails with its stated result,
// loses nothing it accepted, and never crashes or hangs.
#include <dirent.h> /* /proc/self/task */
#include <gtest/gtest.h>
#include <pthread.h>      /* pthread_setattr_default_np() */
#include <signal.h>       /* sigaction() */
#include <sys/resource.h> /* setrlimit() */
#include <sys/syscall.h>  /* SYS_tgkill, SYS_gettid */
#include <sys/wait.h>     /* waitpid() */
#include <unistd.h>       /* fork(), dup() */

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include "Port/UDP/CUdpPort.h"
#include "tests/LoadSupport.h"
#include "tests/PortFaultSupport.h"

namespace {

using fault::BoundPort;
using fault::ReadInto;
using fault::RecordingHandler;
using load::Clock;
using load::kScale;
using namespace std::chrono_literals;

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

// Signals handled on a thread other than the test's own: the port's threads.
std::atomic<long> g_besideTest{0};
std::atomic<long> g_testThread{0};
void CountSignal(int) {
  if (::syscall(SYS_gettid) != g_testThread.load(std::memory_order_relaxed)) {
    g_besideTest.fetch_add(1, std::memory_order_relaxed);
  }
}

// A signal handler installed without SA_RESTART makes every blocking call of the process
// (the receiver's recvfrom, the reader's wait) return early with EINTR. Each must be
// retried, and no datagram may be lost or doubled for it.
TEST(PortFaultTest, SignalFloodAtTheReceiverLosesNothing) {
  struct sigaction action {};
  action.sa_handler = &CountSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // No SA_RESTART.
  g_testThread = ::syscall(SYS_gettid);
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
  // The first datagrams each wait until a signal has reached a thread of the port since the
  // one before, so that the flood is known to have met the receiver however the scheduler
  // shares the processors out. Bounded: a flood that never arrives fails below.
  constexpr long kMet = 100;
  const auto patience = Clock::now() + 20s;
  for (std::uint32_t seq = 0; seq < count && checker.Error().empty(); ++seq) {
    if (seq < kMet) {
      const long before = g_besideTest.load();
      while (g_besideTest.load() == before && Clock::now() < patience) {
        std::this_thread::sleep_for(50us);
      }
    }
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
  EXPECT_GE(g_besideTest.load(), kMet) << "the flood did not reach the port's threads";
  EXPECT_TRUE(port.IsSocketOpen());
}

}  // namespace
