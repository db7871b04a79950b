// Runs sequences of CByteQueue pushes, pops, sizes and clears against a model (a deque of
// the staged bytes) and checks every answer: the bytes popped in arrival order, the zeros
// that Pop leaves behind them, no write past the stated size, and the queue's own rules
// (an empty queue holds no block; growth leaves 64000 bytes of room). Pushes whose sum would
// not fit in 32 bits must change nothing and read nothing.
#include "Port/UDP/CByteQueue.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <vector>

namespace {

void Fail(const char* what, int op) {
  std::fprintf(stderr, "CByteQueue differs from the model after op %d: %s\n", op, what);
  std::abort();
}

constexpr std::uint8_t kGuard = 0xEE;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  CByteQueue queue;
  std::deque<std::uint8_t> model;
  for (int op = 0; op < 64 && in.remaining_bytes() > 0; ++op) {
    const auto length = static_cast<std::int32_t>(model.size());
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
      case 0: {  // Push, now and then with a null pointer or a count of 0 or below.
        const std::int32_t len = in.ConsumeIntegralInRange<std::int32_t>(-3, 70000);
        std::vector<std::uint8_t> src =
            in.ConsumeBytes<std::uint8_t>(static_cast<std::size_t>(std::max(len, 0)));
        src.resize(static_cast<std::size_t>(std::max(len, 0)), static_cast<std::uint8_t>(op));
        const bool null = in.ConsumeIntegralInRange<int>(0, 15) == 0;
        const std::int32_t capacityBefore = queue.Capacity();
        queue.Push(null ? nullptr : src.data(), len);
        if (null || len <= 0) {
          if (queue.Capacity() != capacityBefore) Fail("ignored push changed the block", op);
          break;
        }
        model.insert(model.end(), src.begin(), src.end());
        if (length + len > capacityBefore &&
            queue.Capacity() != length + len + CByteQueue::kGrowthSlack) {
          Fail("growth is not length + len + 64000", op);
        }
        if (length + len <= capacityBefore && queue.Capacity() != capacityBefore) {
          Fail("grew although the bytes fitted", op);
        }
        break;
      }
      case 1: {  // Push whose new length would pass 32 bits: nothing may change or be read.
        if (length == 0) break;
        const std::uint8_t one = 1;
        const std::int32_t capacityBefore = queue.Capacity();
        const std::int32_t len = std::numeric_limits<std::int32_t>::max() -
                                 in.ConsumeIntegralInRange<std::int32_t>(0, length - 1);
        queue.Push(&one, len);
        if (queue.Capacity() != capacityBefore) Fail("overflowing push changed the block", op);
        break;
      }
      case 2: {  // Pop with counts around the length, into a guarded area.
        const std::int32_t n = in.ConsumeIntegralInRange<std::int32_t>(-2, length + 8);
        std::vector<std::uint8_t> dst(static_cast<std::size_t>(std::max(n, 0)) + 8, kGuard);
        const bool null = in.ConsumeIntegralInRange<int>(0, 15) == 0;
        const std::int32_t capacityBefore = queue.Capacity();
        const std::int32_t got = queue.Pop(null ? nullptr : dst.data(), n);
        if (null || n <= 0) {
          if (got != 0) Fail("Pop with no room answered bytes", op);
          if (!null && dst[0] != kGuard) Fail("Pop with no room wrote", op);
          break;
        }
        const std::int32_t want = std::min(n, length);
        if (got != want) Fail("Pop count", op);
        for (std::int32_t k = 0; k < want; ++k) {
          if (dst[static_cast<std::size_t>(k)] != model.front()) Fail("Pop bytes", op);
          model.pop_front();
        }
        for (std::int32_t k = want; k < n; ++k) {
          if (dst[static_cast<std::size_t>(k)] != 0) Fail("Pop left a byte unzeroed", op);
        }
        for (std::size_t k = static_cast<std::size_t>(n); k < dst.size(); ++k) {
          if (dst[k] != kGuard) Fail("Pop wrote past n", op);
        }
        if (model.empty() && queue.Capacity() != 0) Fail("emptied queue kept its block", op);
        if (!model.empty() && queue.Capacity() != capacityBefore)
          Fail("partial pop changed the block", op);
        break;
      }
      case 3:
        queue.Clear();
        model.clear();
        break;
      default:
        break;
    }
    if (queue.Size() != static_cast<std::int32_t>(model.size())) Fail("Size", op);
    if ((queue.Capacity() == 0) != model.empty()) Fail("block held exactly when not empty", op);
    if (queue.Capacity() < queue.Size()) Fail("length beyond the capacity", op);
  }
  return 0;
}
