#include "Port/Platform/FrameworkThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "Port/Platform/RuntimeClass.h"
#include "Port/Platform/Thread.h"

namespace {

using port::platform::FrameworkThread;
using port::platform::RuntimeClass;
using port::platform::Thread;

// What a test thread reports back; it outlives every thread object of a test.
struct Report {
  bool init = true;  // InitInstance's answer
  std::atomic<bool> ranRun{false};
  std::atomic<bool> destroyed{false};
  std::atomic<bool> release{false};  // lets Run return
  std::atomic<int> turns{0};
};

// Runs turns, holding while suspended, until released. A turn counts as it comes to the
// hold, so once SuspendThread has returned at most one more turn can be counted (the one
// that reaches the hold), however late the scheduler lets the thread get there.
class TestThread : public FrameworkThread {
 public:
  explicit TestThread(Report& report) : report_(report) {}
  ~TestThread() override {
    report_.release = true;
    WaitFor(-1);
    report_.destroyed = true;
  }
  TestThread(const TestThread&) = delete;
  TestThread& operator=(const TestThread&) = delete;

  bool InitInstance() override { return report_.init; }
  std::uint32_t Run() override {
    report_.ranRun = true;
    // Bounded: a lost release ends the thread after 5 s instead of hanging the test.
    for (int i = 0; i < 5000 && !report_.release; ++i) {
      ++report_.turns;
      HoldWhileSuspended();
      EXPECT_EQ(kWaitTimeout, PauseFor(1));
    }
    return 11;
  }
  std::uint32_t ExitInstance() override { return 22; }

 private:
  Report& report_;
};

bool WaitUntil(const std::atomic<bool>& flag) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!flag && std::chrono::steady_clock::now() < limit) {
    Thread::SleepFor(1);
  }
  return flag;
}

TEST(FrameworkThreadTest, ExitCodeComesFromRunOrFromExitInstance) {
  struct Case {
    bool init;
    std::uint32_t exitCode;
    bool ranRun;
  };
  constexpr Case kCases[] = {{true, 11U, true}, {false, 22U, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.init);
    Report report;
    report.init = c.init;
    TestThread thread(report);
    thread.SetAutoDelete(false);
    std::uint32_t code = 0;
    EXPECT_FALSE(thread.GetExitCode(code));
    EXPECT_EQ(FrameworkThread::kWaitFailed, thread.WaitFor(0));
    ASSERT_TRUE(thread.CreateThread());
    EXPECT_FALSE(thread.CreateThread());
    if (c.init) {
      ASSERT_TRUE(WaitUntil(report.ranRun));
      EXPECT_EQ(FrameworkThread::kWaitTimeout, thread.WaitFor(10));
      ASSERT_TRUE(thread.GetExitCode(code));
      EXPECT_EQ(FrameworkThread::kStillActive, code);
      report.release = true;
    }
    ASSERT_EQ(FrameworkThread::kWaitObject0, thread.WaitFor(5000));
    // Still answered once joined.
    EXPECT_EQ(FrameworkThread::kWaitObject0, thread.WaitFor(0));
    ASSERT_TRUE(thread.GetExitCode(code));
    EXPECT_EQ(c.exitCode, code);
    EXPECT_EQ(c.ranRun, report.ranRun.load());
  }
}

TEST(FrameworkThreadTest, AutoDeleteThreadDeletesItsObjectAsItEnds) {
  Report report;
  auto thread = std::make_unique<TestThread>(report);
  EXPECT_TRUE(thread->AutoDelete());
  ASSERT_TRUE(thread->CreateThread());
  // The object is the thread's now.
  (void)thread.release();
  ASSERT_TRUE(WaitUntil(report.ranRun));
  report.release = true;
  EXPECT_TRUE(WaitUntil(report.destroyed));
}

// Sleeps in Run, at cancellation points, until terminated (bounded at 5 s).
class SleepingThread : public FrameworkThread {
 public:
  explicit SleepingThread(Report& report) : report_(report) {}
  ~SleepingThread() override { report_.destroyed = true; }
  SleepingThread(const SleepingThread&) = delete;
  SleepingThread& operator=(const SleepingThread&) = delete;

  bool InitInstance() override { return true; }
  std::uint32_t Run() override {
    report_.ranRun = true;
    for (int i = 0; i < 5000; ++i) {
      Thread::SleepFor(1);
    }
    return 11;
  }

 private:
  Report& report_;
};

// Termination unwinds the thread out of Run; the object is still deleted on the way out.
TEST(FrameworkThreadTest, AutoDeleteThreadTerminatedInRunStillDeletesItsObject) {
  Report report;
  auto thread = std::make_unique<SleepingThread>(report);
  ASSERT_TRUE(thread->CreateThread());
  SleepingThread* const running = thread.release();
  ASSERT_TRUE(WaitUntil(report.ranRun));
  ASSERT_TRUE(running->RequestTermination(3));
  EXPECT_TRUE(WaitUntil(report.destroyed));
}

TEST(FrameworkThreadTest, SuspendCountHoldsTheThreadUntilBackToZero) {
  Report report;
  TestThread thread(report);
  thread.SetAutoDelete(false);
  EXPECT_EQ(FrameworkThread::kSuspendFailed, thread.SuspendThread());
  EXPECT_EQ(FrameworkThread::kSuspendFailed, thread.ResumeThread());
  ASSERT_TRUE(thread.CreateThread());
  ASSERT_TRUE(WaitUntil(report.ranRun));
  EXPECT_EQ(0U, thread.SuspendThread());
  EXPECT_EQ(1U, thread.SuspendThread());
  const int held = report.turns + 1;  // the most it may reach while suspended
  // A thread that ignored the count would run a turn each millisecond meanwhile.
  Thread::SleepFor(30);
  EXPECT_LE(report.turns, held);
  EXPECT_EQ(2U, thread.ResumeThread());
  Thread::SleepFor(30);
  EXPECT_LE(report.turns, held);
  EXPECT_EQ(1U, thread.ResumeThread());
  EXPECT_EQ(0U, thread.ResumeThread());
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (report.turns <= held + 2 && std::chrono::steady_clock::now() < limit) {
    Thread::SleepFor(1);
  }
  EXPECT_GT(report.turns, held + 2);
}

TEST(FrameworkThreadTest, RecordWithoutCreationFunctionMakesNothing) {
  const RuntimeClass& type = FrameworkThread::kRuntimeClass;
  EXPECT_STREQ("FrameworkThread", type.ClassName());
  EXPECT_EQ(nullptr, type.Base());
  EXPECT_FALSE(type.IsCreatable());
  EXPECT_EQ(nullptr, type.CreateObject());
  EXPECT_TRUE(type.IsDerivedFrom(type));
}

}  // namespace
