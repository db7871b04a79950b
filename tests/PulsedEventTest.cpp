/*
 * Checks who gets a pulse from PulsedEvent and what becomes of one that finds nobody in line.
 * Constructing a Waiter puts it in the queue, so the single-threaded tests fix the order by
 * declaration and read the outcome with a zero timeout. The threaded tests first poll the count of
 * blocked waiters, so that the pulse or the cancel meets a thread already inside its wait.
 */
#include "Port/Platform/PulsedEvent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "Port/Platform/Thread.h"

namespace {

using port::platform::PulsedEvent;
using namespace std::chrono_literals;

constexpr auto kBound = 5s;

// Polls every millisecond for exactly `count` blocked waiters and answers false once kBound has
// passed. Callers assert on it before they pulse, since a pulse sent before a waiter registers
// would be lost.
bool WaitUntilBlocked(PulsedEvent& event, std::int32_t count) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (event.BlockedWaiters() != count) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(PulsedEventTest, PulseWithNobodyWaitingIsNotKept) {
  PulsedEvent event;
  event.Pulse();
  PulsedEvent::Waiter waiter(event);
  EXPECT_FALSE(waiter.WaitFor(30));
}

// The waiter registered, then a pulse came before it began to wait: the pulse is its own.
TEST(PulsedEventTest, PulseBetweenRegistrationAndWaitIsKept) {
  PulsedEvent event;
  PulsedEvent::Waiter waiter(event);
  event.Pulse();
  EXPECT_TRUE(waiter.WaitFor(0));
}

TEST(PulsedEventTest, EachPulsePicksTheOldestWaiterOnly) {
  PulsedEvent event;
  std::optional<PulsedEvent::Waiter> first;
  first.emplace(event);
  PulsedEvent::Waiter second(event);
  PulsedEvent::Waiter third(event);
  event.Pulse();
  EXPECT_TRUE(first->WaitFor(0));
  // A wait that times out does not give up its place: `second` is still next in line for the pulse
  // below.
  EXPECT_FALSE(second.WaitFor(0));
  // A picked waiter that leaves takes nothing from the others.
  first.reset();
  event.Pulse();
  EXPECT_TRUE(second.WaitFor(0));
  EXPECT_FALSE(third.WaitFor(0));
}

TEST(PulsedEventTest, WaiterLeavingUnpickedPassesTheNextPulseOn) {
  PulsedEvent event;
  std::optional<PulsedEvent::Waiter> first;
  first.emplace(event);
  PulsedEvent::Waiter second(event);
  first.reset();
  event.Pulse();
  EXPECT_TRUE(second.WaitFor(0));
}

// Leave answers whether a pulse came first; once left, no pulse picks the waiter, and the
// next one in line gets it.
TEST(PulsedEventTest, LeaveAnswersAnEarlierPulseAndPassesLaterOnesOn) {
  PulsedEvent event;
  {
    PulsedEvent::Waiter picked(event);
    event.Pulse();
    EXPECT_TRUE(picked.Leave());
    // Asking again after leaving gives the same answer.
    EXPECT_TRUE(picked.Leave());
  }
  PulsedEvent::Waiter left(event);
  PulsedEvent::Waiter behind(event);
  EXPECT_FALSE(left.Leave());
  // `left` is still in scope but no longer counted; only `behind` is queued.
  EXPECT_EQ(1, event.QueuedWaiters());
  event.Pulse();
  EXPECT_TRUE(behind.WaitFor(0));
  EXPECT_FALSE(left.WaitFor(0));
}

// Returns 0 if the wait ends by itself, so the exit code of 1 in the test below can only come from
// the cancel. `param` must outlive the thread.
std::uint32_t WaitOnTheEvent(void* param) {
  PulsedEvent::Waiter waiter(*static_cast<PulsedEvent*>(param));
  static_cast<void>(waiter.WaitFor(5000));
  return 0;
}

// A thread cancelled inside the wait (a cancellation point) leaves the queue and releases
// the event: pulses and other waiters go on as before.
TEST(PulsedEventTest, ThreadCancelledInTheWaitLeavesTheEventUsable) {
  PulsedEvent event;
  port::platform::Thread thread;
  ASSERT_TRUE(thread.Start(&WaitOnTheEvent, &event));
  ASSERT_TRUE(WaitUntilBlocked(event, 1));
  ASSERT_TRUE(thread.RequestCancel(1));
  ASSERT_TRUE(thread.JoinFor(5000));
  EXPECT_EQ(1U, thread.ExitCode());
  EXPECT_EQ(0, event.BlockedWaiters());
  EXPECT_EQ(0, event.QueuedWaiters());
  // Runs on its own thread so that an event still locked by the cancelled one fails the bounded
  // wait below.
  auto pulsed = std::async(std::launch::async, [&] {
    PulsedEvent::Waiter waiter(event);
    event.Pulse();
    return waiter.WaitFor(0);
  });
  ASSERT_EQ(std::future_status::ready, pulsed.wait_for(kBound));
  EXPECT_TRUE(pulsed.get());
}

TEST(PulsedEventTest, PulseWakesABlockedThread) {
  PulsedEvent event;
  auto woken = std::async(std::launch::async, [&event] {
    PulsedEvent::Waiter waiter(event);
    // Longer than kBound, so a wait that merely ran out cannot pass for a wake-up.
    return waiter.WaitFor(20000);
  });
  ASSERT_TRUE(WaitUntilBlocked(event, 1));
  event.Pulse();
  ASSERT_EQ(woken.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(woken.get());
  EXPECT_EQ(event.BlockedWaiters(), 0);
}

TEST(PulsedEventTest, TwoBlockedThreadsOnePulseWakesOne) {
  PulsedEvent event;
  auto wait = [&event] {
    PulsedEvent::Waiter waiter(event);
    // The thread that is not picked has to time out, so this wait sets the test's length; it must
    // still leave time for both threads to be blocked at once.
    return waiter.WaitFor(1000);
  };
  auto a = std::async(std::launch::async, wait);
  auto b = std::async(std::launch::async, wait);
  ASSERT_TRUE(WaitUntilBlocked(event, 2));
  event.Pulse();
  // Either thread may have queued first, so only the sum is fixed.
  EXPECT_EQ(static_cast<int>(a.get()) + static_cast<int>(b.get()), 1);
}

TEST(PulsedEventTest, WaitEndsAtItsTimeOut) {
  PulsedEvent event;
  PulsedEvent::Waiter waiter(event);
  EXPECT_FALSE(waiter.WaitFor(20));
}

}  // namespace
