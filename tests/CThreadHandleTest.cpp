#include "Port/Kit/CThreadHandle.h"

#include <pthread.h>      /* pthread_getschedparam() */
#include <sched.h>        /* SCHED_IDLE, SCHED_OTHER */
#include <sys/resource.h> /* getpriority(), setpriority() */
#include <unistd.h>       /* gettid() */

#include <atomic>
#include <cstdint>
#include <iterator>
#include <memory>

#include <gtest/gtest.h>

#include "Port/Kit/CEventObject.h"

namespace {

constexpr std::uint32_t kPatienceMs = 5000;

// What a test thread works on. It outlives every wrapper in the tests, so a thread left
// running after its wrapper went still finds it.
struct Gate {
  Gate() {
    EXPECT_TRUE(go.Create(nullptr, false));
    EXPECT_TRUE(done.Create(nullptr, false));
  }
  CEventObject go;    // Set by the test to let the thread finish.
  CEventObject done;  // Set by the thread as its last step.
  std::atomic<bool> wentThrough{false};
  std::atomic<int> policy{-1};
  std::atomic<int> nice{100};
  std::atomic<bool> couldGoHigher{false};  // Whether one nice level lower was allowed.
};

// Waits for the gate, records its own scheduling policy and nice value, tries one nice
// level lower, and reports that it ran.
std::uint32_t PassGate(void* param) {
  Gate& gate = *static_cast<Gate*>(param);
  gate.wentThrough = gate.go.Wait(kPatienceMs);
  int policy = -1;
  sched_param sched{};
  if (pthread_getschedparam(pthread_self(), &policy, &sched) == 0) gate.policy = policy;
  const auto self = static_cast<id_t>(gettid());
  const int nice = getpriority(PRIO_PROCESS, self);
  gate.nice = nice;
  gate.couldGoHigher = nice > -20 && setpriority(PRIO_PROCESS, self, nice - 1) == 0;
  gate.done.Set();
  return 0;
}

TEST(CThreadHandleTest, EmptyWrapperDoesNothing) {
  CThreadHandle handle;
  EXPECT_FALSE(handle.HoldsThread());
  EXPECT_FALSE(handle.SetPriority(0));
  EXPECT_FALSE(handle.SetPriority(1));
  handle.Join();
  handle.Close();
  handle.Start(nullptr, nullptr);
  EXPECT_FALSE(handle.HoldsThread());
}

TEST(CThreadHandleTest, StartRunsAtOnceAndJoinEmptiesTheWrapper) {
  Gate gate;
  CThreadHandle handle;
  handle.Start(&PassGate, &gate);
  ASSERT_TRUE(handle.HoldsThread());
  EXPECT_TRUE(gate.go.Set());
  EXPECT_TRUE(gate.done.Wait(kPatienceMs)) << "the thread did not run";
  // The thread has ended (or is about to): Join returns and leaves nothing behind.
  handle.Join();
  EXPECT_FALSE(handle.HoldsThread());
  EXPECT_TRUE(gate.wentThrough.load());
  handle.Close();
  handle.Join();
  EXPECT_FALSE(handle.HoldsThread());
}

// Letting go of the wrapper, by Close or by destruction, neither stops nor waits for the
// thread: it is still blocked at the gate afterwards and goes through once opened.
TEST(CThreadHandleTest, LettingGoLeavesTheThreadRunning) {
  enum class Release { kClose, kDestroy, kStartAnother };
  struct Case {
    const char* label;
    Release release;
  };
  constexpr Case kCases[] = {
      {"Close", Release::kClose},
      {"destruction", Release::kDestroy},
      {"Start of another thread", Release::kStartAnother},
  };
  // Static: a thread nobody joins may still be inside its last Set when the test moves on.
  static Gate firstGates[std::size(kCases)];
  static Gate secondGates[std::size(kCases)];
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.label);
    Gate& first = firstGates[i];
    Gate& second = secondGates[i];
    // Fresh for each run of the test (--gtest_repeat).
    for (Gate* gate : {&first, &second}) {
      gate->go.Reset();
      gate->done.Reset();
      gate->wentThrough = false;
    }
    {
      CThreadHandle handle;
      handle.Start(&PassGate, &first);
      ASSERT_TRUE(handle.HoldsThread());
      if (c.release == Release::kClose) {
        handle.Close();
        EXPECT_FALSE(handle.HoldsThread());
      } else if (c.release == Release::kStartAnother) {
        handle.Start(&PassGate, &second);
        EXPECT_TRUE(handle.HoldsThread());
        EXPECT_TRUE(second.go.Set());
        handle.Join();
        EXPECT_TRUE(second.wentThrough.load());
      }
    }
    EXPECT_FALSE(first.done.Wait(0)) << "the thread ended before its gate opened";
    EXPECT_TRUE(first.go.Set());
    EXPECT_TRUE(first.done.Wait(kPatienceMs)) << "the released thread did not go on";
    EXPECT_TRUE(first.wentThrough.load());
  }
}

// Any non-zero flag asks for the highest priority of the ordinary class (a real-time class
// would let a busy thread starve its processor), zero for idle scheduling.
TEST(CThreadHandleTest, SetPriorityChoosesHighestOrIdle) {
  struct Case {
    std::int32_t high;
    bool idle;
  };
  constexpr Case kCases[] = {{1, false}, {5, false}, {-1, false}, {0, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.high);
    auto gate = std::make_unique<Gate>();
    CThreadHandle handle;
    handle.Start(&PassGate, gate.get());
    ASSERT_TRUE(handle.HoldsThread());
    const bool accepted = handle.SetPriority(c.high);
    EXPECT_TRUE(gate->go.Set());
    handle.Join();
    ASSERT_TRUE(gate->done.Wait(0));
    if (c.idle) {
      EXPECT_TRUE(accepted) << "idle scheduling needs no privilege";
      EXPECT_EQ(SCHED_IDLE, gate->policy.load());
    } else {
      EXPECT_TRUE(accepted) << "the ordinary class needs no privilege";
      EXPECT_EQ(SCHED_OTHER, gate->policy.load());
      EXPECT_FALSE(gate->couldGoHigher.load())
          << "nice " << gate->nice.load() << " is not the lowest the process may set";
    }
  }
}

}  // namespace
