/*
 * Replays short histories of waits on a CReadWatch and checks the watch length it ends with, in
 * microseconds. Each table row holds the two bounds, the steps and the expected end value, and the
 * loop turns the steps, in order, into calls of Caught, Woken or RanOut. The waits are plain
 * numbers passed in, so the test itself neither sleeps nor starts threads.
 */
#include "Port/Common/CReadWatch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

// CReadWatch's learning rules, with the bounds of a port's readers (50 us to 1 ms) and of
// its receiver thread (nothing to 200 us).

namespace {

struct Step {
  enum Kind { kCaught, kWoken, kRanOut } kind;
  // Not passed on for kRanOut, since RanOut takes no argument.
  std::int64_t waitedMicros;
};

struct Case {
  const char* what;
  std::int32_t minMicros;
  std::int32_t maxMicros;
  std::vector<Step> steps;
  std::int32_t expected;
};

std::vector<Step> Repeat(Step step, int times, std::vector<Step> before = {}) {
  // The history in before comes first, so a row can raise the watch and then wear it down.
  before.insert(before.end(), static_cast<std::size_t>(times), step);
  return before;
}

TEST(CReadWatchTest, FollowsTheWaitsWithinItsBounds) {
  constexpr Step kRanOut{Step::kRanOut, 0};
  // Order matters within a row: a wake-up after 80 sets 160, then a catch at 10 takes off 160 / 8
  // = 20 and leaves 140. From 200, eight halvings in whole numbers give 100, 50, 25, 12, 6, 3, 1
  // and 0, so fewer repeats would not reach nothing.
  const Case cases[] = {
      {"starts at the lower bound", 0, 200, {}, 0},
      {"starts at the lower bound", 50, 1000, {}, 50},
      {"a wake-up soon enough sets twice the wait", 0, 200, {{Step::kWoken, 30}}, 60},
      {"a wake-up never shortens it", 0, 200, {{Step::kWoken, 80}, {Step::kWoken, 20}}, 160},
      {"a wake-up after more than half the bound halves it",
       0,
       200,
       {{Step::kWoken, 80}, {Step::kWoken, 101}},
       80},
      {"a catch early in the watch shortens it by an eighth",
       0,
       200,
       {{Step::kWoken, 80}, {Step::kCaught, 10}},
       140},
      {"a catch late in the watch lengthens it to twice the wait",
       0,
       200,
       {{Step::kWoken, 20}, {Step::kCaught, 50}},
       100},
      {"never above the upper bound", 0, 200, {{Step::kWoken, 100}, {Step::kCaught, 150}}, 200},
      {"watches that run out halve it down to nothing", 0, 200,
       Repeat(kRanOut, 8, {{Step::kWoken, 100}}), 0},
      {"long waits halve it down to nothing, and it stays there", 0, 200,
       Repeat({Step::kWoken, 5000}, 10, {{Step::kWoken, 100}}), 0},
      {"after nothing, a wake-up soon enough starts it again",
       0,
       200,
       {{Step::kWoken, 5000}, {Step::kWoken, 40}},
       80},
      {"never below the lower bound", 50, 1000, Repeat(kRanOut, 3), 50},
      {"a long wait from the lower bound stays there", 50, 1000, {{Step::kWoken, 600}}, 50},
      {"the bound decides what is soon enough", 50, 1000, {{Step::kWoken, 400}}, 800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new watch for each row, so nothing learned in one carries over to the next.
    CReadWatch watch(c.minMicros, c.maxMicros);
    for (const Step& step : c.steps) {
      switch (step.kind) {
        case Step::kCaught:
          watch.Caught(step.waitedMicros);
          break;
        case Step::kWoken:
          watch.Woken(step.waitedMicros);
          break;
        case Step::kRanOut:
          watch.RanOut();
          break;
      }
    }
    // Only the end value is compared, so a rule for a middle step shows only through its effect on
    // the last.
    EXPECT_EQ(c.expected, watch.Micros());
  }
}

}  // namespace
