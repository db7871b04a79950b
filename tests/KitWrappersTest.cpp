#include "Port/Kit/CMutexObject.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Port/Kit/CEventObject.h"
#include "Port/Kit/CLockSection.h"
#include "Port/Kit/GetProcessorCount.h"
#include "tests/ProcessFacts.h"

namespace {

using namespace std::chrono_literals;

// Bound for anything that should happen at once; generous so that a loaded machine passes.
constexpr auto kPatience = 5s;
constexpr std::uint32_t kPatienceMs = 5000;

// Runs `body` on another thread and answers whether it finished within kPatience. A body
// that is still blocked is left to the end of the process rather than hanging the test.
template <typename Body>
bool FinishesOnAnotherThread(Body body) {
  std::packaged_task<void()> task(std::move(body));
  std::future<void> done = task.get_future();
  std::thread worker(std::move(task));
  if (done.wait_for(kPatience) != std::future_status::ready) {
    worker.detach();
    return false;
  }
  worker.join();
  return true;
}

// ---- CMutexObject -----------------------------------------------------------------------

TEST(CMutexObjectTest, LockIsReentrantAndUnlockNeedsTheHolder) {
  CMutexObject mutex;
  EXPECT_EQ(CMutexObject::kWaitObject0, mutex.Lock());
  EXPECT_EQ(CMutexObject::kWaitObject0, mutex.Lock());

  std::uint32_t strangerUnlock = 1;
  ASSERT_TRUE(FinishesOnAnotherThread([&] { strangerUnlock = mutex.Unlock(); }));
  EXPECT_EQ(0u, strangerUnlock) << "a thread that does not hold the mutex released it";

  EXPECT_NE(0u, mutex.Unlock());
  EXPECT_NE(0u, mutex.Unlock());
  EXPECT_EQ(0u, mutex.Unlock()) << "released once more than it was taken";

  std::uint32_t otherLock = CMutexObject::kWaitFailed;
  ASSERT_TRUE(FinishesOnAnotherThread([&] {
    otherLock = mutex.Lock();
    static_cast<void>(mutex.Unlock());
  }));
  EXPECT_EQ(CMutexObject::kWaitObject0, otherLock);
}

// A thread takes the mutex and ends without releasing it. The next Lock must still get
// the mutex, say that it was abandoned, and leave it usable for everyone afterwards.
TEST(CMutexObjectTest, LockAfterHolderThreadEndedAnswersAbandoned) {
  CMutexObject mutex;
  std::uint32_t holderLock = CMutexObject::kWaitFailed;
  std::thread holder([&] { holderLock = mutex.Lock(); });
  holder.join();
  ASSERT_EQ(CMutexObject::kWaitObject0, holderLock);

  EXPECT_EQ(CMutexObject::kWaitAbandoned, mutex.Lock());
  EXPECT_NE(0u, mutex.Unlock());

  EXPECT_EQ(CMutexObject::kWaitObject0, mutex.Lock()) << "the mutex stayed unusable";
  EXPECT_NE(0u, mutex.Unlock());
  std::uint32_t laterLock = CMutexObject::kWaitFailed;
  ASSERT_TRUE(FinishesOnAnotherThread([&] {
    laterLock = mutex.Lock();
    static_cast<void>(mutex.Unlock());
  }));
  EXPECT_EQ(CMutexObject::kWaitObject0, laterLock);
}

// The counter is a plain int: without mutual exclusion the sum comes out short (and the
// thread sanitizer reports the race).
TEST(CMutexObjectTest, GuardSerialisesThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  CMutexObject mutex;
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        const CMutexObjectGuard hold(mutex);
        ++counter;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(kThreads * kRounds, counter);
}

// ---- CLockSection -----------------------------------------------------------------------

TEST(CLockSectionTest, ReentrantForTheHolderAndFreeAfterMatchingLeaves) {
  CLockSection section;
  section.Enter();
  section.Enter();
  std::atomic<bool> entered{false};
  std::thread waiter([&] {
    const CLockSectionGuard hold(section);
    entered = true;
  });
  section.Leave();
  // Still held once: the waiter must not be inside yet. (No timing is asserted; a broken
  // lock may merely be caught here, a working one never fails this.)
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(entered.load());
  section.Leave();
  waiter.join();
  EXPECT_TRUE(entered.load());
}

TEST(CLockSectionTest, GuardSerialisesThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  CLockSection section;
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        const CLockSectionGuard hold(section);
        const CLockSectionGuard again(section);
        ++counter;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(kThreads * kRounds, counter);
}

// ---- CEventObject -----------------------------------------------------------------------

TEST(CEventObjectTest, WithoutAnEventEveryCallFails) {
  CEventObject event;
  EXPECT_FALSE(event.Wait(0));
  EXPECT_FALSE(event.Set());
  EXPECT_FALSE(event.Reset());
  EXPECT_FALSE(event.Close());

  ASSERT_TRUE(event.Create(nullptr, true));
  EXPECT_TRUE(event.Close());
  EXPECT_FALSE(event.Wait(0)) << "a closed wrapper still waited on its event";
  EXPECT_FALSE(event.Set());
  EXPECT_FALSE(event.Close());
}

TEST(CEventObjectTest, StaysSignalledUntilReset) {
  struct Case {
    const char* label;
    bool initialState;
  };
  constexpr Case kCases[] = {{"starts clear", false}, {"starts signalled", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    CEventObject event;
    ASSERT_TRUE(event.Create(nullptr, c.initialState));
    EXPECT_EQ(c.initialState, event.Wait(0));
    EXPECT_TRUE(event.Set());
    EXPECT_TRUE(event.Wait(0));
    EXPECT_TRUE(event.Wait(0)) << "a wait consumed the signal";
    EXPECT_TRUE(event.Wait(CEventObject::kInfinite));
    EXPECT_TRUE(event.Reset());
    EXPECT_FALSE(event.Wait(0));
    EXPECT_FALSE(event.Wait(20)) << "a bounded wait on a clear event succeeded";
  }
}

TEST(CEventObjectTest, SetReleasesEveryWaiter) {
  constexpr int kWaiters = 4;
  CEventObject event;
  ASSERT_TRUE(event.Create(nullptr, false));
  std::atomic<int> started{0};
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      ++started;
      if (event.Wait(kPatienceMs)) ++released;
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (started.load() < kWaiters && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  // Give the waiters a moment to block inside Wait; a waiter that arrives late sees the
  // signal all the same, because it stays set.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(event.Set());
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(kWaiters, released.load());
  EXPECT_TRUE(event.Wait(0)) << "releasing the waiters cleared the event";
}

TEST(CEventObjectTest, SameNameSharesOneEvent) {
  constexpr const char* kName = "KitWrappersTest.shared";
  CEventObject first;
  CEventObject second;
  CEventObject other;
  ASSERT_TRUE(first.Create(kName, false));
  // The event exists already, so its state wins over this initial state.
  ASSERT_TRUE(second.Create(kName, true));
  ASSERT_TRUE(other.Create("KitWrappersTest.other", false));
  EXPECT_FALSE(second.Wait(0));

  EXPECT_TRUE(first.Set());
  EXPECT_TRUE(second.Wait(0));
  EXPECT_FALSE(other.Wait(0)) << "an event of another name was set";
  EXPECT_TRUE(second.Reset());
  EXPECT_FALSE(first.Wait(0));

  // A waiter on one wrapper is released through another.
  bool released = false;
  std::thread waiter([&] { released = second.Wait(kPatienceMs); });
  EXPECT_TRUE(first.Set());
  waiter.join();
  EXPECT_TRUE(released);

  // The event lives on while any wrapper holds it ...
  EXPECT_TRUE(first.Close());
  CEventObject third;
  ASSERT_TRUE(third.Create(kName, false));
  EXPECT_TRUE(third.Wait(0)) << "the shared event was remade while still held";
  // ... and once the last one lets go, the name makes a fresh event.
  EXPECT_TRUE(second.Close());
  EXPECT_TRUE(third.Close());
  CEventObject fresh;
  ASSERT_TRUE(fresh.Create(kName, false));
  EXPECT_FALSE(fresh.Wait(0)) << "the released event's state came back";
}

TEST(CEventObjectTest, UnnamedEventsArePrivate) {
  CEventObject first;
  CEventObject second;
  ASSERT_TRUE(first.Create(nullptr, false));
  ASSERT_TRUE(second.Create(nullptr, false));
  EXPECT_TRUE(first.Set());
  EXPECT_FALSE(second.Wait(0));
}

// Create on a wrapper that holds an event lets go of that one: the named event it held is
// no longer kept alive by it, and the wrapper now works on the new event.
TEST(CEventObjectTest, CreateAgainReplacesTheHeldEvent) {
  constexpr const char* kName = "KitWrappersTest.replaced";
  CEventObject event;
  ASSERT_TRUE(event.Create(kName, true));
  ASSERT_TRUE(event.Create(nullptr, false));
  EXPECT_FALSE(event.Wait(0));
  CEventObject named;
  ASSERT_TRUE(named.Create(kName, false));
  EXPECT_FALSE(named.Wait(0)) << "the replaced named event was still alive";
}

// ---- GetProcessorCount ------------------------------------------------------------------

TEST(GetProcessorCountTest, AnswersTheOnlineProcessors) {
  EXPECT_EQ(facts::OnlineProcessors(), GetProcessorCount());
  EXPECT_GE(GetProcessorCount(), 1);
}

}  // namespace
