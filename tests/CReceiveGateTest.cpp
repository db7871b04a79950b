#include "Port/Common/CReceiveGate.h"

#include <gtest/gtest.h>

#include <future>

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
