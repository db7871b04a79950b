#include "Port/Common/CReceiveTurn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = CReceiveTurn::Clock;

// No receiver answers: the request is withdrawn at its end and the receiver keeps the turn.
// A receiver on a crowded processor refuses it.
TEST(CReceiveTurn, UnansweredOrRefusedRequestLeavesTheTurnWithTheReceiver) {
  CReceiveTurn turn;
  EXPECT_FALSE(turn.Take());
  EXPECT_FALSE(turn.Ask(Clock::now() + 1ms));
  EXPECT_FALSE(turn.Asked());
  EXPECT_TRUE(turn.ReceiverMay(true));

  std::thread receiver([&] {
    const auto until = Clock::now() + 5s;
    while (!turn.Asked() && Clock::now() < until) std::this_thread::yield();
    EXPECT_TRUE(turn.ReceiverMay(false));
  });
  EXPECT_FALSE(turn.Ask(Clock::now() + 5s));
  receiver.join();
  EXPECT_TRUE(turn.ReceiverMay(true));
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
    granted.store(!turn.ReceiverMay(true));
  });
  EXPECT_TRUE(turn.Ask(Clock::now() + 5s));
  receiver.join();
  EXPECT_TRUE(granted.load());

  EXPECT_FALSE(turn.ReceiverMay(true));        // the reader holds it
  EXPECT_FALSE(turn.Ask(Clock::now() + 1ms));  // a second reader does not get it
  EXPECT_FALSE(turn.ReceiverMay(true));        // and has not taken it from the first
  turn.Keep();
  EXPECT_TRUE(turn.Take());  // the next Read takes it back at once
  EXPECT_FALSE(turn.Take());
  turn.Keep();
  std::this_thread::sleep_for(std::chrono::nanoseconds(CReceiveTurn::kOfferNanos) + 2ms);
  EXPECT_TRUE(turn.ReceiverMay(true));  // kept unused: the receiver's again
  EXPECT_FALSE(turn.Take());

  // A reader gives it back itself.
  std::thread again([&] {
    const auto until = Clock::now() + 5s;
    while (!turn.Asked() && Clock::now() < until) std::this_thread::yield();
    static_cast<void>(turn.ReceiverMay(true));
  });
  EXPECT_TRUE(turn.Ask(Clock::now() + 5s));
  again.join();
  turn.Release();
  EXPECT_TRUE(turn.ReceiverMay(true));
}

}  // namespace
