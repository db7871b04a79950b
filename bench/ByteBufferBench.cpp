// Receive-buffer cost under backlog, and the delivery-to-Read wake-up between two threads.
//
//   BM_AppendTake/<backlog>/<block>: the buffer holds `backlog` bytes; each iteration
//     appends one block and takes one block, as a reader that keeps up with a backlog does.
//     At the 100 MiB cap the content stays at the maximum and the ring wraps all the time.
//   BM_AppendAtCap/<block>: the buffer is full and nobody reads: every append drops the
//     oldest bytes, as when the reader has fallen behind.
//   BM_BareRingAtCap/<block>: the same memory traffic as BM_AppendTake at the cap, on a plain
//     block without the buffer: the ceiling that the machine sets there.
//   BM_DeliveryToReadRoundTrip: one thread delivers a block to port A, a second thread
//     waiting in A's Read takes it and delivers it to port B, where the first thread waits.
//
// The cost per byte does not grow with the backlog, but where it lives does: a 1 KiB backlog
// stays in the first-level cache, while beyond the caches every taken byte comes from memory
// and every appended one goes back to it. Past a few MiB the figure is therefore bounded by
// what one core moves to and from memory, not by the buffer. The goal at the cap is a factor
// of at most 2 below the figure at a 1 KiB backlog.
//
//   build/release/bin/ByteBufferBench --benchmark_filter='Append|Bare'
//       --benchmark_repetitions=7 --benchmark_report_aggregates_only=true   (one line)
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "Port/Common/CByteBuffer.h"
#include "Port/Common/CPortBase.h"
#include "Port/Platform/BulkMemory.h"

namespace {

constexpr std::int64_t kKiB = 1024;
constexpr std::int64_t kMiB = 1024 * kKiB;

void Fill(CByteBuffer& buffer, std::int64_t backlog) {
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(kMiB), 0x5A);
  while (buffer.GetLength() < backlog) {
    const std::int64_t missing = backlog - buffer.GetLength();
    buffer.Append(chunk.data(), static_cast<std::int32_t>(std::min<std::int64_t>(missing, kMiB)));
  }
}

void Prime(CByteBuffer& buffer, const std::vector<std::uint8_t>& in,
           std::vector<std::uint8_t>& out) {
  const auto block = static_cast<std::int32_t>(in.size());
  buffer.Append(in.data(), block);
  buffer.Take(out.data(), block);
  for (std::int64_t moved = block; moved < buffer.GetCapacity(); moved += block) {
    buffer.Append(in.data(), block);
    buffer.Take(out.data(), block);
  }
}

void BM_AppendTake(benchmark::State& state) {
  const std::int64_t backlog = state.range(0);
  const auto block = static_cast<std::int32_t>(state.range(1));
  CByteBuffer buffer;
  buffer.Allocate(64);
  Fill(buffer, backlog);
  std::vector<std::uint8_t> in(static_cast<std::size_t>(block), 0xA5);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(block));
  // Untimed, one round of the loop's own work over the whole block, so that the timed rounds
  // are the steady state: a backlog that fills the block exactly grows it at the first append
  // (a copy of the whole backlog), and the part of the grown block above the backlog is
  // touched for the first time (a page fault per page) only when the ring first passes it.
  Prime(buffer, in, out);
  for (auto _ : state) {
    buffer.Append(in.data(), block);
    benchmark::DoNotOptimize(buffer.Take(out.data(), block));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * block);
  state.counters["capacity_MiB"] = static_cast<double>(buffer.GetCapacity()) / kMiB;
}

void BM_AppendAtCap(benchmark::State& state) {
  const auto block = static_cast<std::int32_t>(state.range(0));
  CByteBuffer buffer;
  buffer.Allocate(64);
  Fill(buffer, CByteBuffer::kDefaultMaxSize);
  std::vector<std::uint8_t> in(static_cast<std::size_t>(block), 0xA5);
  for (auto _ : state) {
    buffer.Append(in.data(), block);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * block);
}

// The memory traffic of BM_AppendTake at the cap without any buffer: a plain block of the
// maximum size, walked front to back, each round reading one block from memory and writing
// one block over the bytes just read. This is what one core can do with that access pattern
// here, and so the ceiling for the buffer at the cap on this machine.
void BM_BareRingAtCap(benchmark::State& state) {
  const auto block = static_cast<std::size_t>(state.range(0));
  const auto size = static_cast<std::size_t>(CByteBuffer::kDefaultMaxSize);
  // Advised before its first touch, as the buffer's own block is, so that it gets the same
  // pages.
  const auto ring = std::make_unique_for_overwrite<std::uint8_t[]>(size);
  port::platform::AdviseHugePages(ring.get(), size);
  std::memset(ring.get(), 0x5A, size);
  std::vector<std::uint8_t> in(block, 0xA5);
  std::vector<std::uint8_t> out(block);
  std::size_t at = 0;
  for (auto _ : state) {
    std::memcpy(out.data(), ring.get() + at, block);
    std::memcpy(ring.get() + at, in.data(), block);
    at = at + 2 * block <= size ? at + block : 0;
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(block));
}

void AppendTakeArguments(benchmark::internal::Benchmark* bench) {
  for (const std::int64_t backlog :
       {kKiB, kMiB, 64 * kMiB, std::int64_t{CByteBuffer::kDefaultMaxSize}}) {
    for (const std::int64_t block : {kKiB, std::int64_t{64000}}) {
      bench->Args({backlog, block});
    }
  }
}

BENCHMARK(BM_AppendTake)->Apply(AppendTakeArguments)->ArgNames({"backlog", "block"});
BENCHMARK(BM_AppendAtCap)->Arg(1024)->Arg(64000)->ArgName("block");
BENCHMARK(BM_BareRingAtCap)->Arg(1024)->Arg(64000)->ArgName("block");

class BenchPort final : public CPortBase {
 public:
  bool IsOpen() override { return true; }
  bool IsActive() override { return true; }
  bool Open() override { return true; }
  bool Close() override { return true; }
  bool Send(const std::uint8_t*, std::int32_t) override { return false; }
};

void BM_DeliveryToReadRoundTrip(benchmark::State& state) {
  const auto block = static_cast<std::int32_t>(state.range(0));
  BenchPort ping;
  BenchPort pong;
  std::atomic<bool> stop{false};
  // Every Read is bounded, so a lost wake-up shows as a slow figure, never as a hang.
  constexpr std::int32_t kReadTimeoutMs = 1000;
  std::thread echo([&] {
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(block));
    while (!stop.load(std::memory_order_relaxed)) {
      const std::int32_t n = ping.Read(buffer.data(), block, kReadTimeoutMs);
      if (n > 0) {
        pong.OnDataReceived(buffer.data(), n);
      }
    }
  });
  std::vector<std::uint8_t> data(static_cast<std::size_t>(block), 0x11);
  std::vector<std::uint8_t> answer(static_cast<std::size_t>(block));
  std::int64_t lost = 0;
  for (auto _ : state) {
    ping.OnDataReceived(data.data(), block);
    std::int32_t got = 0;
    while (got < block) {
      const std::int32_t n = pong.Read(answer.data() + got, block - got, kReadTimeoutMs);
      if (n == 0) {
        ++lost;
        break;
      }
      got += n;
    }
  }
  stop.store(true);
  ping.OnDataReceived(data.data(), 1);  // wakes the echo thread if it waits
  echo.join();
  state.counters["timeouts"] = static_cast<double>(lost);
  state.SetBytesProcessed(state.iterations() * block);
}

BENCHMARK(BM_DeliveryToReadRoundTrip)->Arg(10)->Arg(1024)->ArgName("block")->UseRealTime();

}  // namespace
