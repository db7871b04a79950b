#include "Port/Common/CCrowdedPause.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

// CCrowdedPause's rules: which yield counts as slow, how long watching pauses after it, and
// how the pause grows while slow yields keep coming and starts small again after a quiet time.

namespace {

using namespace std::chrono_literals;
using Clock = CCrowdedPause::Clock;

struct Yield {
  Clock::duration start;  // from the first yield
  Clock::duration took;
};

struct Case {
  const char* what;
  std::vector<Yield> yields;
  Clock::duration pause;  // after the last yield; 0: not paused
};

// Each yield starts right when the pause before it has ended.
std::vector<Yield> BackToBack(int count) {
  std::vector<Yield> yields;
  Clock::duration start{};
  Clock::duration pause = CCrowdedPause::kMinPause;
  for (int i = 0; i < count; ++i) {
    yields.push_back({start, 4ms});
    start += 4ms + pause;
    pause = std::min<Clock::duration>(2 * pause, CCrowdedPause::kMaxPause);
  }
  return yields;
}

TEST(CCrowdedPauseTest, PausesAfterASlowYieldLongerWhileTheyKeepComing) {
  const Case cases[] = {
      {"a yield that returns within the bound", {{0ms, 200us}}, 0ms},
      {"a slow yield pauses briefly", {{0ms, 4ms}}, 5ms},
      {"one soon after the pause doubles it", {{0ms, 4ms}, {20ms, 4ms}}, 10ms},
      {"a yield within the bound changes nothing", {{0ms, 4ms}, {20ms, 100us}}, 0ms},
      {"back to back, up to the longest pause", BackToBack(12), CCrowdedPause::kMaxPause},
      {"long after the last pause, brief again", {{0ms, 4ms}, {20ms, 4ms}, {2s, 4ms}}, 5ms},
  };
  const Clock::time_point origin = Clock::time_point{} + 100s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CCrowdedPause crowded(200us);
    bool slow = false;
    Clock::time_point back;
    for (const Yield& y : c.yields) {
      EXPECT_FALSE(crowded.Paused(origin + y.start));
      back = origin + y.start + y.took;
      slow = crowded.Yielded(origin + y.start, back);
    }
    EXPECT_EQ(c.pause != 0ms, slow);
    if (slow) {
      EXPECT_TRUE(crowded.Paused(back));
      EXPECT_TRUE(crowded.Paused(back + c.pause - 1us));
    }
    EXPECT_FALSE(crowded.Paused(back + c.pause));
  }
}

}  // namespace
