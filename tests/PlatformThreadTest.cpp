#include "Port/Platform/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>

#include "Port/Platform/LastError.h"
#include "Port/Platform/ManualEvent.h"
#include "tests/UnwindMark.h"

namespace {

using port::platform::Thread;

// A one-shot gate that a test thread opens and an entry waits on, bounded so that a broken
// test cannot hang.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    cond_.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool open_ = false;
};

std::uint32_t AnswerSeven(void*) { return 7; }

struct Blocked {
  Gate gate;
  std::atomic<bool> finished{false};
};

std::uint32_t WaitForGate(void* param) {
  auto* blocked = static_cast<Blocked*>(param);
  const bool opened = blocked->gate.WaitFor(std::chrono::seconds(5));
  blocked->finished = true;
  return opened ? 3U : 4U;
}

TEST(PlatformThreadTest, StartRunsEntryAndJoinGivesItsExitCode) {
  Thread thread;
  EXPECT_FALSE(thread.Joinable());
  EXPECT_FALSE(thread.HasEnded());
  ASSERT_TRUE(thread.Start(&AnswerSeven, nullptr));
  EXPECT_TRUE(thread.Joinable());
  ASSERT_TRUE(thread.JoinFor(5000));
  EXPECT_FALSE(thread.Joinable());
  EXPECT_TRUE(thread.HasEnded());
  EXPECT_EQ(7U, thread.ExitCode());
  // Nothing is held any more: a second join and a cancellation find no thread.
  EXPECT_FALSE(thread.JoinFor(0));
  EXPECT_FALSE(thread.RequestCancel(1));
}

TEST(PlatformThreadTest, TimedJoinTimesOutWhileRunningThenJoins) {
  Blocked blocked;
  Thread thread;
  ASSERT_TRUE(thread.Start(&WaitForGate, &blocked));
  EXPECT_FALSE(thread.JoinFor(0));
  EXPECT_FALSE(thread.JoinFor(20));
  EXPECT_TRUE(thread.Joinable());
  EXPECT_FALSE(thread.HasEnded());
  EXPECT_EQ(Thread::kStillActive, thread.ExitCode());
  blocked.gate.Open();
  ASSERT_TRUE(thread.JoinFor(5000));
  EXPECT_EQ(3U, thread.ExitCode());
}

TEST(PlatformThreadTest, DetachedThreadOutlivesItsObject) {
  Blocked blocked;
  {
    Thread thread;
    ASSERT_TRUE(thread.Start(&WaitForGate, &blocked));
    thread.Detach();
    EXPECT_FALSE(thread.Joinable());
  }
  blocked.gate.Open();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!blocked.finished && std::chrono::steady_clock::now() < limit) {
    Thread::SleepFor(1);
  }
  // Raising `finished` is the entry's last touch of `blocked`, so it may go now.
  EXPECT_TRUE(blocked.finished);
}

struct Cancellable {
  std::atomic<bool> started{false};
  std::atomic<bool> unwound{false};
  std::atomic<bool> ranOut{false};
};

using port_test::UnwindMark;

std::uint32_t SleepUntilCancelled(void* param) {
  auto* c = static_cast<Cancellable*>(param);
  UnwindMark mark(c->unwound);
  c->started = true;
  // SleepFor is a cancellation point; the loop is bounded so that a lost cancellation
  // ends the test instead of hanging it.
  for (int i = 0; i < 5000; ++i) {
    Thread::SleepFor(1);
  }
  c->ranOut = true;
  return 0;
}

TEST(PlatformThreadTest, CancellationEndsThreadWithRequestedCode) {
  Cancellable c;
  Thread thread;
  ASSERT_TRUE(thread.Start(&SleepUntilCancelled, &c));
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!c.started && std::chrono::steady_clock::now() < limit) {
    Thread::SleepFor(1);
  }
  ASSERT_TRUE(c.started);
  EXPECT_TRUE(thread.RequestCancel(1));
  ASSERT_TRUE(thread.JoinFor(5000));
  EXPECT_EQ(1U, thread.ExitCode());
  EXPECT_TRUE(c.unwound);
  EXPECT_FALSE(c.ranOut);
}

struct JoiningAnother {
  Thread other;
  Gate letOtherEnd;
  std::atomic<bool> joining{false};
};

std::uint32_t WaitForTheGate(void* param) {
  return static_cast<Gate*>(param)->WaitFor(std::chrono::seconds(5)) ? 3U : 4U;
}

std::uint32_t JoinTheOther(void* param) {
  auto* j = static_cast<JoiningAnother*>(param);
  j->joining = true;
  static_cast<void>(j->other.JoinFor(-1));
  return 0;
}

std::uint32_t WaitOnManualEvent(void* param) {
  static_cast<void>(static_cast<port::platform::ManualEvent*>(param)->WaitFor(5000));
  return 0;
}

// A thread cancelled while it waits, in a join or on a manual event (cancellation points
// both), leaves what it waited on usable: the joined thread can still record its end, and
// the event can still be set and waited on.
TEST(PlatformThreadTest, CancelledWaitsLeaveWhatTheyWaitedOnUsable) {
  {
    SCOPED_TRACE("cancelled in a join");
    JoiningAnother j;
    ASSERT_TRUE(j.other.Start(&WaitForTheGate, &j.letOtherEnd));
    Thread joiner;
    ASSERT_TRUE(joiner.Start(&JoinTheOther, &j));
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!j.joining && std::chrono::steady_clock::now() < limit) Thread::SleepFor(1);
    Thread::SleepFor(20);  // into the join's wait
    ASSERT_TRUE(joiner.RequestCancel(1));
    ASSERT_TRUE(joiner.JoinFor(5000));
    j.letOtherEnd.Open();
    ASSERT_TRUE(j.other.JoinFor(5000));
    EXPECT_EQ(3U, j.other.ExitCode());
  }
  {
    SCOPED_TRACE("cancelled on a manual event");
    port::platform::ManualEvent event;
    ASSERT_TRUE(event.Open(nullptr, false));
    Thread waiter;
    ASSERT_TRUE(waiter.Start(&WaitOnManualEvent, &event));
    Thread::SleepFor(20);  // into the event's wait
    ASSERT_TRUE(waiter.RequestCancel(1));
    ASSERT_TRUE(waiter.JoinFor(5000));
    auto set = std::async(std::launch::async, [&] { return event.Set() && event.WaitFor(0); });
    ASSERT_EQ(std::future_status::ready, set.wait_for(std::chrono::seconds(5)));
    EXPECT_TRUE(set.get());
  }
}

TEST(PlatformThreadTest, CancelAfterEndIsRefusedAndKeepsExitCode) {
  Blocked blocked;
  Thread thread;
  ASSERT_TRUE(thread.Start(&WaitForGate, &blocked));
  blocked.gate.Open();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!thread.HasEnded() && std::chrono::steady_clock::now() < limit) {
    Thread::SleepFor(1);
  }
  ASSERT_TRUE(thread.HasEnded());
  EXPECT_FALSE(thread.RequestCancel(1));
  ASSERT_TRUE(thread.JoinFor(5000));
  EXPECT_EQ(3U, thread.ExitCode());
}

struct SelfCheck {
  std::atomic<bool> isCurrent{false};
  Thread* thread = nullptr;
  Gate ready;
};

std::uint32_t CheckSelf(void* param) {
  auto* check = static_cast<SelfCheck*>(param);
  // Wait until the owner has stored the thread's object, then ask it.
  if (check->ready.WaitFor(std::chrono::seconds(5))) {
    check->isCurrent = check->thread->IsCurrentThread();
  }
  return 0;
}

// A short sleep of any length asked comes back: the lengths outside its range are held to it,
// so a count of microseconds meant as something else cannot put the thread to sleep for long.
TEST(PlatformThreadTest, SleepMicrosComesBackWhateverLengthIsAsked) {
  for (const std::int32_t micros : {INT32_MIN, -1, 0, 1, 5, 1000, 1001, INT32_MAX}) {
    SCOPED_TRACE(micros);
    auto slept = std::async(std::launch::async, [micros] { Thread::SleepMicros(micros); });
    ASSERT_EQ(std::future_status::ready, slept.wait_for(std::chrono::seconds(10)));
  }
}

TEST(PlatformThreadTest, IsCurrentThreadOnlyOnTheThreadItself) {
  SelfCheck check;
  Thread thread;
  check.thread = &thread;
  EXPECT_FALSE(thread.IsCurrentThread());
  ASSERT_TRUE(thread.Start(&CheckSelf, &check));
  EXPECT_FALSE(thread.IsCurrentThread());
  check.ready.Open();
  ASSERT_TRUE(thread.JoinFor(5000));
  EXPECT_TRUE(check.isCurrent);
}

TEST(PlatformThreadTest, PriorityChangesAnswerWhetherAccepted) {
  Thread idle;
  EXPECT_FALSE(idle.SetHighestPriority());
  EXPECT_FALSE(idle.SetIdlePriority());

  Blocked blocked;
  Thread thread;
  ASSERT_TRUE(thread.Start(&WaitForGate, &blocked));
  // Any thread may give itself idle scheduling.
  EXPECT_TRUE(thread.SetIdlePriority());
  // Raising depends on the process's rights; a refusal must leave its reason.
  port::platform::SetLastSystemError(0);
  if (!thread.SetHighestPriority()) {
    EXPECT_NE(0, port::platform::LastSystemError());
  }
  blocked.gate.Open();
  ASSERT_TRUE(thread.JoinFor(5000));
  EXPECT_EQ(3U, thread.ExitCode());
}

}  // namespace
