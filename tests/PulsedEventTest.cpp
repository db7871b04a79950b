#include "Port/Platform/PulsedEvent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

namespace {

using port::platform::PulsedEvent;
using namespace std::chrono_literals;

constexpr auto kBound = 5s;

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

TEST(PulsedEventTest, PulseWakesABlockedThread) {
  PulsedEvent event;
  auto woken = std::async(std::launch::async, [&event] {
    PulsedEvent::Waiter waiter(event);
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
    return waiter.WaitFor(1000);
  };
  auto a = std::async(std::launch::async, wait);
  auto b = std::async(std::launch::async, wait);
  ASSERT_TRUE(WaitUntilBlocked(event, 2));
  event.Pulse();
  EXPECT_EQ(static_cast<int>(a.get()) + static_cast<int>(b.get()), 1);
}

TEST(PulsedEventTest, WaitEndsAtItsTimeOut) {
  PulsedEvent event;
  PulsedEvent::Waiter waiter(event);
  EXPECT_FALSE(waiter.WaitFor(20));
}

}  // namespace
