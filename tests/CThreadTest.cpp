#include "Port/Kit/CThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "Port/Kit/CThreadOwner.h"
#include "Port/Platform/Thread.h"
#include "tests/UnwindMark.h"

namespace {

using Clock = std::chrono::steady_clock;
using port::platform::Thread;

// Polls `done` until it holds or 5 s have passed; answers whether it held.
bool WaitUntil(const std::function<bool()>& done) {
  const auto limit = Clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (Clock::now() >= limit) {
      return false;
    }
    Thread::SleepFor(1);
  }
  return true;
}

// What a callback records of its calls; one per worker.
struct Calls {
  std::atomic<int> count{0};
};

void Count(void* argument) { ++static_cast<Calls*>(argument)->count; }

// Calls that can be held inside the callback, so that a test knows where the worker is
// whenever the scheduler runs it.
struct GatedCalls {
  std::atomic<int> count{0};
  std::atomic<bool> open{true};
  std::atomic<bool> inside{false};
};

void CountAtGate(void* argument) {
  auto* calls = static_cast<GatedCalls*>(argument);
  ++calls->count;
  if (calls->open) return;
  calls->inside = true;
  // Bounded, so that a test that failed before opening the gate still ends.
  for (int i = 0; i < 5000 && !calls->open; ++i) Thread::SleepFor(1);
  calls->inside = false;
}

// Suspends the worker twice while its callback is held at the gate, then lets the call
// return: the worker must hold before its next turn. Answers the count of calls so far.
template <typename Worker>
int SuspendedAtTheGate(Worker& worker, GatedCalls& calls) {
  calls.open = false;
  EXPECT_TRUE(WaitUntil([&] { return calls.inside.load(); }));
  worker.Suspend();
  worker.Suspend();
  const int held = calls.count;
  calls.open = true;
  EXPECT_TRUE(WaitUntil([&] { return !calls.inside.load(); }));
  return held;
}

std::uint32_t ExitCodeOf(const CThread& worker) {
  std::uint32_t code = 0;
  EXPECT_TRUE(worker.GetExitCode(code));
  return code;
}

TEST(CThreadTest, NewOwnerIsIdleAndIgnoresControls) {
  CThreadOwner owner;
  EXPECT_FALSE(owner.IsRunning());
  owner.Suspend();
  owner.Resume();
  owner.Stop();
  EXPECT_FALSE(owner.IsRunning());
}

TEST(CThreadTest, StartRefusesMissingCallbackAndSecondStart) {
  Calls calls;
  CThread worker;
  EXPECT_FALSE(worker.Start(&calls, nullptr, "none"));
  EXPECT_FALSE(worker.HasThread());
  ASSERT_TRUE(worker.Start(&calls, &Count, nullptr));
  EXPECT_FALSE(worker.Start(&calls, &Count, "again"));
  worker.Stop();
  EXPECT_EQ(0U, ExitCodeOf(worker));
}

// Records when each call began, to show the pause between calls.
struct Stamps {
  std::mutex mutex;
  std::vector<Clock::time_point> starts;
  std::atomic<int> count{0};
};

void Stamp(void* argument) {
  auto* stamps = static_cast<Stamps*>(argument);
  {
    std::lock_guard<std::mutex> lock(stamps->mutex);
    stamps->starts.push_back(Clock::now());
  }
  ++stamps->count;
}

TEST(CThreadTest, CallbackRepeatsWithPauseBetweenCalls) {
  Stamps stamps;
  CThreadOwner owner;
  ASSERT_TRUE(owner.Start(&stamps, &Stamp, "cadence"));
  ASSERT_TRUE(WaitUntil([&] { return stamps.count >= 20; }));
  owner.Stop();
  std::lock_guard<std::mutex> lock(stamps.mutex);
  ASSERT_GE(stamps.starts.size(), 20U);
  // The pause never falls short; how much longer it takes is for the benchmarks.
  for (std::size_t i = 1; i < stamps.starts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(stamps.starts[i] - stamps.starts[i - 1],
              std::chrono::milliseconds(CThread::kPauseMs));
  }
}

TEST(CThreadTest, IsRunningFromLoopStartUntilStop) {
  Calls calls;
  CThreadOwner owner;
  ASSERT_TRUE(owner.Start(&calls, &Count, "flag"));
  ASSERT_TRUE(WaitUntil([&] { return owner.IsRunning(); }));
  ASSERT_TRUE(WaitUntil([&] { return calls.count > 0; }));
  owner.Stop();
  EXPECT_FALSE(owner.IsRunning());
  const int atStop = calls.count;
  Thread::SleepFor(50);
  EXPECT_EQ(atStop, calls.count);
}

TEST(CThreadTest, SuspendTwiceHoldsAndOneResumeRunsAgain) {
  GatedCalls calls;
  CThreadOwner owner;
  ASSERT_TRUE(owner.Start(&calls, &CountAtGate, "suspend"));
  ASSERT_TRUE(WaitUntil([&] { return owner.IsRunning() && calls.count > 0; }));
  const int held = SuspendedAtTheGate(owner, calls);
  Thread::SleepFor(50);
  EXPECT_EQ(held, calls.count);
  EXPECT_TRUE(owner.IsRunning());
  owner.Resume();
  EXPECT_TRUE(WaitUntil([&] { return calls.count >= held + 3; }));
  EXPECT_TRUE(owner.IsRunning());
}

TEST(CThreadTest, StopWhileSuspendedEndsByItselfWithoutAnotherTurn) {
  GatedCalls calls;
  CThread worker;
  ASSERT_TRUE(worker.Start(&calls, &CountAtGate, "stop suspended"));
  ASSERT_TRUE(WaitUntil([&] { return worker.IsRunning() && calls.count > 0; }));
  const int held = SuspendedAtTheGate(worker, calls);
  worker.Stop();
  EXPECT_FALSE(worker.IsRunning());
  EXPECT_EQ(0U, ExitCodeOf(worker));
  EXPECT_EQ(held, calls.count);
}

TEST(CThreadTest, SuspendAndResumeBeforeStartDoNothing) {
  CThread worker;
  worker.Suspend();
  worker.Resume();
  worker.Stop();
  EXPECT_FALSE(worker.IsRunning());
  EXPECT_EQ(CThread::kSuspendFailed, worker.SuspendThread());
}

// A callback that blocks for a set time, in sleeps (cancellation points), and records how
// its call ended.
struct Blocker {
  std::int32_t blockMs = 0;
  std::atomic<bool> entered{false};
  std::atomic<bool> returned{false};
  std::atomic<bool> unwound{false};
};

using port_test::UnwindMark;

void Block(void* argument) {
  auto* blocker = static_cast<Blocker*>(argument);
  if (blocker->entered.exchange(true)) {
    return;  // Only the first call blocks.
  }
  UnwindMark mark(blocker->unwound);
  Thread::SleepFor(blocker->blockMs);
  blocker->returned = true;
}

TEST(CThreadTest, StopGivesBlockedCallbackTheGraceThenCancels) {
  struct Case {
    std::int32_t blockMs;
    std::uint32_t exitCode;
    bool returned;
  };
  // A call that returns well within the grace lets the worker end by itself; one that
  // blocks far beyond it is cancelled inside its sleep, unwinding its stack.
  constexpr Case kCases[] = {
      {20, 0U, true},
      {5000, CThread::kCancelledExitCode, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.blockMs);
    Blocker blocker;
    blocker.blockMs = c.blockMs;
    CThread worker;
    ASSERT_TRUE(worker.Start(&blocker, &Block, "blocker"));
    ASSERT_TRUE(WaitUntil([&] { return blocker.entered.load(); }));
    worker.Stop();
    EXPECT_FALSE(worker.IsRunning());
    EXPECT_EQ(CThread::kWaitObject0, worker.WaitFor(0));
    EXPECT_EQ(c.exitCode, ExitCodeOf(worker));
    EXPECT_EQ(c.returned, blocker.returned.load());
    EXPECT_TRUE(blocker.unwound);
  }
}

struct Thrower {
  int kind = 0;
  std::atomic<int> count{0};
};

struct Plain {};
Plain gThrownByPointer;

void Throw(void* argument) {
  auto* thrower = static_cast<Thrower*>(argument);
  ++thrower->count;
  switch (thrower->kind) {
    case 0:
      throw std::runtime_error("callback failed");
    case 1:
      throw 42;
    default:
      throw &gThrownByPointer;
  }
}

TEST(CThreadTest, ThrowingCallbackDoesNotEndLoop) {
  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(kind);
    Thrower thrower;
    thrower.kind = kind;
    CThread worker;
    ASSERT_TRUE(worker.Start(&thrower, &Throw, "thrower"));
    EXPECT_TRUE(WaitUntil([&] { return thrower.count >= 5; }));
    EXPECT_TRUE(worker.IsRunning());
    worker.Stop();
    EXPECT_EQ(0U, ExitCodeOf(worker));
  }
}

TEST(CThreadTest, OwnerStartStopsPreviousWorkerAndDestructionStopsLast) {
  Calls first;
  Calls second;
  {
    CThreadOwner owner;
    ASSERT_TRUE(owner.Start(&first, &Count, "first"));
    ASSERT_TRUE(WaitUntil([&] { return first.count > 0; }));
    ASSERT_TRUE(owner.Start(&second, &Count, "second"));
    // The first worker was stopped and destroyed before Start returned.
    const int firstAtRestart = first.count;
    ASSERT_TRUE(WaitUntil([&] { return second.count >= 3; }));
    EXPECT_EQ(firstAtRestart, first.count);
    EXPECT_TRUE(WaitUntil([&] { return owner.IsRunning(); }));
  }
  const int secondAtEnd = second.count;
  Thread::SleepFor(50);
  EXPECT_EQ(secondAtEnd, second.count);
}

// Sequence: Start creates the thread; Stop (or the destructor) comes before the thread has
// raised its running flag. Stop must still end the worker, and it must never run a turn
// after Stop returned or outlive its object (a use after free under the sanitizers).
TEST(CThreadTest, StopBeforeLoopBeganStillEndsWorker) {
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    Calls calls;
    CThread worker;
    ASSERT_TRUE(worker.Start(&calls, &Count, "early"));
    worker.Stop();
    EXPECT_FALSE(worker.IsRunning());
    EXPECT_EQ(CThread::kWaitObject0, worker.WaitFor(0));
    EXPECT_EQ(0U, ExitCodeOf(worker));
    const int atStop = calls.count;
    Thread::SleepFor(1);
    EXPECT_EQ(atStop, calls.count);
  }
}

TEST(CThreadTest, DestructionRightAfterStartEndsWorker) {
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    Calls calls;
    {
      CThreadOwner owner;
      ASSERT_TRUE(owner.Start(&calls, &Count, "early"));
    }
    const int atEnd = calls.count;
    Thread::SleepFor(1);
    EXPECT_EQ(atEnd, calls.count);
  }
}

TEST(CThreadTest, RuntimeClassMakesUnstartedWorker) {
  const port::platform::RuntimeClass& type = CThread::kRuntimeClass;
  EXPECT_STREQ("CThread", type.ClassName());
  EXPECT_EQ(0xFFFFU, type.Schema());
  EXPECT_TRUE(type.IsDerivedFrom(port::platform::FrameworkThread::kRuntimeClass));
  EXPECT_FALSE(port::platform::FrameworkThread::kRuntimeClass.IsDerivedFrom(type));

  std::unique_ptr<port::platform::FrameworkThread> made = type.CreateObject();
  ASSERT_NE(nullptr, made);
  EXPECT_EQ(&type, &made->GetRuntimeClass());
  EXPECT_FALSE(made->AutoDelete());
  auto* worker = dynamic_cast<CThread*>(made.get());
  ASSERT_NE(nullptr, worker);
  EXPECT_FALSE(worker->IsRunning());
  EXPECT_FALSE(worker->HasThread());

  Calls calls;
  ASSERT_TRUE(worker->Start(&calls, &Count, "made"));
  EXPECT_TRUE(WaitUntil([&] { return calls.count > 0; }));
}

}  // namespace
