#include "Port/Common/CReceiveGate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

// The gate's rules, without timing: who may take while the gate is held, and when the
// receiver thread stands aside under each policy.

TEST(CReceiveGateTest, AReaderOnlyTriesAndNeverWaitsForTheGate) {
  CReceiveGate gate;
  {
    const auto held = gate.Hold();
    // From another thread: a reader finds the gate held and goes its own way at once.
    EXPECT_FALSE(std::async(std::launch::async, [&] { return gate.TryTake().owns_lock(); }).get());
  }
  EXPECT_TRUE(std::async(std::launch::async, [&] { return gate.TryTake().owns_lock(); }).get());
}

TEST(CReceiveGateTest, TheReceiverStandsAsideOnlyForAReaderThatTakes) {
  CReceiveGate gate;
  // Nobody took yet: the socket is the receiver's.
  EXPECT_EQ(gate.ReceiverAsideMicros(0), 0);
  EXPECT_FALSE(gate.ReaderFresh());
  gate.ReaderTook();
  // However late this look comes, it never asks for more than the fresh span.
  const std::int64_t aside = gate.ReceiverAsideMicros(0);
  EXPECT_GE(aside, 0);
  EXPECT_LE(aside, CReceiveGate::kReaderFreshMicros);
  // A failed take hands the socket back at once, for the receiver to meet the failure.
  gate.HandBack();
  EXPECT_EQ(gate.ReceiverAsideMicros(0), 0);
  EXPECT_FALSE(gate.ReaderFresh());
}

TEST(CReceiveGateTest, ForcedPoliciesFixTheDecision) {
  struct Case {
    const char* name;
    CReceiveGate::Policy policy;
    std::int64_t aside;
    bool fresh;
  };
  const Case cases[] = {
      {"readers take whenever they can", CReceiveGate::Policy::kReaders,
       CReceiveGate::kReaderFreshMicros, true},
      {"the receiver takes everything", CReceiveGate::Policy::kReceiver, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CReceiveGate gate;
    gate.ForceForTest(c.policy);
    gate.ReaderTook();
    EXPECT_EQ(gate.ReceiverAsideMicros(0), c.aside);
    EXPECT_EQ(gate.ReaderFresh(), c.fresh);
    // A reader's failure is met by the receiver under every policy, once.
    gate.HandBack();
    EXPECT_EQ(gate.ReceiverAsideMicros(0), 0);
    EXPECT_EQ(gate.ReceiverAsideMicros(0), c.aside);
  }
}

// Only a small backlog is left to a reader to drain: a larger one it could not drain before
// the socket's queue overflowed, so the receiver thread keeps taking.
TEST(CReceiveGateTest, ALargeBacklogIsNotLeftToAReader) {
  CReceiveGate gate;
  gate.ReaderRead();
  EXPECT_EQ(gate.ReceiverAsideMicros(CReceiveGate::kCatchUpBytes), 0);
  EXPECT_EQ(gate.ReceiverAsideMicros(64 << 20), 0);
}

// The times are given, far from now where the rule looks at the clock, so that nothing here
// depends on how fast the test runs.
TEST(CReceiveGateTest, AReaderThatHeldTheReceiverUpLeavesTheSocketToIt) {
  using std::chrono::hours;
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  const auto later = CReceiveGate::Clock::now() + hours(1);
  {
    CReceiveGate gate;
    // A take's length: nothing changes.
    gate.ReaderHeld(later, later + microseconds(CReceiveGate::kHeldUpMicros / 2));
    EXPECT_FALSE(gate.ReadersHeldUp(later + milliseconds(1)));
  }
  {
    CReceiveGate gate;
    gate.ReaderTook();
    // A time slice: readers stay off the socket from then on, for a while...
    gate.ReaderHeld(later, later + milliseconds(4));
    EXPECT_TRUE(gate.ReadersHeldUp(CReceiveGate::Clock::now()));
    EXPECT_TRUE(gate.ReadersHeldUp(later + milliseconds(5)));
    EXPECT_FALSE(gate.ReadersHeldUp(later + hours(1)));
    // ...and the receiver thread does not stand aside for them meanwhile.
    EXPECT_EQ(gate.ReceiverAsideMicros(0), 0);
    // It gives the socket back as soon as it loses its own processor too.
    gate.ReceiverRan(later + milliseconds(5), later + milliseconds(9));
    EXPECT_FALSE(gate.ReadersHeldUp(CReceiveGate::Clock::now()));
    // While it waits for a processor itself, a reader held up changes nothing.
    gate.ReaderHeld(later + milliseconds(9), later + milliseconds(12));
    EXPECT_FALSE(gate.ReadersHeldUp(CReceiveGate::Clock::now()));
  }
}

// A reader's own hold tells how long it lasted; the receiver's holds do not count. Only
// lower bounds of time are used: a sleep never ends early.
TEST(CReceiveGateTest, AReadersLongHoldIsSeenWhenItEnds) {
  CReceiveGate gate;
  CReceiveGate::Clock::time_point before{};
  {
    const auto held = gate.Hold();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    before = CReceiveGate::Clock::now();
  }
  EXPECT_FALSE(gate.ReadersHeldUp(before));
  {
    const auto held = gate.TryTake();
    ASSERT_TRUE(held.owns_lock());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    before = CReceiveGate::Clock::now();
  }
  EXPECT_TRUE(gate.ReadersHeldUp(before));
}

TEST(CReceiveGateTest, ForcedPoliciesFixWhetherReadersAreHeldUp) {
  const auto later = CReceiveGate::Clock::now() + std::chrono::hours(1);
  CReceiveGate readers;
  readers.ForceForTest(CReceiveGate::Policy::kReaders);
  readers.ReaderHeld(later, later + std::chrono::milliseconds(4));
  EXPECT_FALSE(readers.ReadersHeldUp(CReceiveGate::Clock::now()));
  CReceiveGate receiver;
  receiver.ForceForTest(CReceiveGate::Policy::kReceiver);
  EXPECT_TRUE(receiver.ReadersHeldUp(CReceiveGate::Clock::now()));
}
