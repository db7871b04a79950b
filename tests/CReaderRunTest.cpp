#include "Port/Common/CReaderRun.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

// CReaderRun: how long a reader's run on its processor has lasted, from the gaps between its
// own looks.

namespace {

using namespace std::chrono_literals;
using Clock = CReaderRun::Clock;

struct Case {
  const char* what;
  std::vector<Clock::duration> looks;  // from the first look
  Clock::duration run;                 // as the last look answers
};

TEST(CReaderRunTest, ARunBeginsAtTheFirstLookAfterAGap) {
  const Clock::duration gap = std::chrono::microseconds(CReaderRun::kGapMicros);
  const Case cases[] = {
      {"looks close together", {0us, 10us, 20us, 150us, 300us}, 300us},
      {"a gap of just the bound is no gap", {0us, gap, 2 * gap}, 2 * gap},
      {"a gap just past it is", {0us, 10us, 10us + gap + 1us, 20us + gap + 1us}, 10us},
      {"the last of several gaps counts", {0us, 1ms, 1ms + 50us, 5ms, 5ms + 150us}, 150us},
      {"the look after a gap is the run's start", {0us, 100us, 4ms}, 0us},
  };
  // Far from the clock's epoch, as a real clock is, so that the first look finds a gap too.
  const Clock::time_point origin = Clock::time_point() + 1h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CReaderRun run;
    Clock::duration answer{};
    for (const Clock::duration look : c.looks) {
      answer = run.Look(origin + look);
    }
    EXPECT_EQ(c.run, answer);
  }
}

}  // namespace
