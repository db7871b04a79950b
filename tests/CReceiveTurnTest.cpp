#include "Port/Common/CReceiveTurn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = CReceiveTurn::Clock;

// No receiver answers: the request is withdrawn at its end and the receiver keeps the turn.
TEST(CReceiveTurn, UnansweredRequestIsWithdrawn) {
  CReceiveTurn turn;
  EXPECT_FALSE(turn.TakeKept());
  EXPECT_FALSE(turn.Ask(Clock::now() + 1ms));
  EXPECT_FALSE(turn.Asked());
  EXPECT_TRUE(turn.ReceiverMay());
}

// The receiver hands over between two receives; while a reader holds or keeps the turn no
// one else may receive, and a kept turn goes back to the receiver once unused for long.
TEST(CReceiveTurn, HandOverKeepAndTakeBack) {
  CReceiveTurn turn;
  std::atomic<bool> granted{false};
  std::thread receiver([&] {
    const auto until = Clock::now() + 5s;
    while (!turn.Asked() && Clock::now() < until) std::this_thread::yield();
    EXPECT_TRUE(turn.Asked());
    granted.store(!turn.ReceiverMay());
  });
  EXPECT_TRUE(turn.Ask(Clock::now() + 5s));
  receiver.join();
  EXPECT_TRUE(granted.load());

  EXPECT_FALSE(turn.ReceiverMay());            // the reader holds it
  EXPECT_FALSE(turn.Ask(Clock::now() + 1ms));  // a second reader does not get it
  EXPECT_FALSE(turn.ReceiverMay());            // and has not taken it from the first
  turn.Keep();
  EXPECT_TRUE(turn.TakeKept());  // the next Read takes it back at once
  EXPECT_FALSE(turn.TakeKept());
  turn.Keep();
  std::this_thread::sleep_for(std::chrono::nanoseconds(CReceiveTurn::kKeepNanos) + 2ms);
  EXPECT_TRUE(turn.ReceiverMay());  // kept unused: the receiver's again
  EXPECT_FALSE(turn.TakeKept());

  // A reader gives it back itself.
  std::thread again([&] {
    const auto until = Clock::now() + 5s;
    while (!turn.Asked() && Clock::now() < until) std::this_thread::yield();
    static_cast<void>(turn.ReceiverMay());
  });
  EXPECT_TRUE(turn.Ask(Clock::now() + 5s));
  again.join();
  turn.Release();
  EXPECT_TRUE(turn.ReceiverMay());
}

}  // namespace
