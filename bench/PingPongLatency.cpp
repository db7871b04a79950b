// Round-trip time of a ping-pong on 127.0.0.1: through two ports of the plug-in, each served
// by a host thread waiting in Read (mode `read`) or answering from a data handler (mode
// `handler`), against two bare blocking sockets (mode `bare`).
//
// A round sends `pings` pings, one at a time, and records each round trip after the first
// `warmup` of them; the modes run in turn, round after round. The answering side may wait
// before it answers (--delays, in microseconds, busy so that the wait is exact): a round trip
// longer than a reader's watch before it sleeps then shows the cost of the wake-ups. Every
// wait is bounded (2 s): a ping with no answer counts as lost, and a mode stops its round
// after 5 losses.
//
// Beside the round trips it gives the processor time of the whole process per round trip
// (both sides, every thread, the answering side's busy wait included), and, once, the
// processor time per second that a reader waiting in Read with nothing arriving costs, and
// that an open port costs with nobody reading once its datagrams have stopped or come only
// every millisecond.
//
//   PingPongLatency [--rounds=5] [--pings=10000] [--warmup=500] [--size=64]
//                   [--delays=0] [--modes=bare,read,handler] [--idle-ms=1000]
//                   [--plugin=path/libUDP.so]
#include "bench/BenchSupport.h"
#include "bench/LoopbackSenders.h"
#include "bench/PluginHost.h"

#include <arpa/inet.h>    /* htons(), htonl() */
#include <netinet/in.h>   /* sockaddr_in */
#include <sys/resource.h> /* getrusage() */
#include <sys/socket.h>   /* send(), recv(), connect(), setsockopt(), shutdown() */
#include <sys/time.h>     /* timeval */

#include <UDP/CPortDataHandler.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int32_t kWaitMs = 2000;
constexpr std::int32_t kEchoWaitMs = 100;
constexpr int kMaxLost = 5;
constexpr std::int32_t kAreaSize = 64 * 1024;

struct Settings {
  int pings;
  int warmup;
  std::int32_t size;
  std::chrono::microseconds delay{0};
};

struct RoundResult {
  std::vector<double> micros;
  int lost = 0;
  double cpuMicros = 0;  // processor time of the process over the round
  int trips = 0;         // round trips tried, warm-up included
};

// Processor time of the whole process so far.
double ProcessCpuMicros() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto micros = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
  };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

// The answering side's work before it answers: a busy wait, exact to a microsecond or so,
// where a sleep would add the timer's own slack.
void Delay(std::chrono::microseconds delay) {
  if (delay.count() <= 0) return;
  const auto end = Clock::now() + delay;
  while (Clock::now() < end) {
  }
}

// The pinger's side of one mode: send one ping, wait for its answer.
class Path {
 public:
  virtual ~Path() = default;
  virtual bool Ping(const std::uint8_t* data, std::int32_t size, std::uint8_t* answer) = 0;
};

void RunPings(Path& path, const Settings& settings, RoundResult* result) {
  std::vector<std::uint8_t> ping(static_cast<std::size_t>(settings.size), 0x33);
  std::vector<std::uint8_t> answer(kAreaSize);
  const double cpuBefore = ProcessCpuMicros();
  for (int i = 0; i < settings.warmup + settings.pings && result->lost < kMaxLost; ++i) {
    ++result->trips;
    const auto sequence = static_cast<std::uint32_t>(i);
    std::memcpy(ping.data(), &sequence, sizeof sequence);
    const auto start = Clock::now();
    const bool answered = path.Ping(ping.data(), settings.size, answer.data()) &&
                          std::memcmp(answer.data(), ping.data(), ping.size()) == 0;
    const auto end = Clock::now();
    if (!answered) {
      ++result->lost;
      continue;
    }
    if (i >= settings.warmup) {
      result->micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
  }
  result->cpuMicros = ProcessCpuMicros() - cpuBefore;
}

class BarePath final : public Path {
 public:
  explicit BarePath(std::chrono::microseconds delay) : delay_(delay) {
    a_ = bench::OpenUdpSocket(INADDR_LOOPBACK, 0);
    b_ = bench::OpenUdpSocket(INADDR_LOOPBACK, 0);
    if (a_ < 0 || b_ < 0 || !Connect(a_, bench::LocalPort(b_)) ||
        !Connect(b_, bench::LocalPort(a_))) {
      return;
    }
    timeval wait{kWaitMs / 1000, 0};
    setsockopt(a_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    echo_ = std::thread(&BarePath::Echo, this);
    ready_ = true;
  }
  BarePath(const BarePath&) = delete;
  BarePath& operator=(const BarePath&) = delete;
  ~BarePath() override {
    stop_.store(true);
    if (b_ >= 0) shutdown(b_, SHUT_RDWR);
    if (echo_.joinable()) echo_.join();
    bench::CloseSocket(a_);
    bench::CloseSocket(b_);
  }

  bool Ready() const { return ready_; }

  bool Ping(const std::uint8_t* data, std::int32_t size, std::uint8_t* answer) override {
    if (send(a_, data, static_cast<std::size_t>(size), 0) != size) return false;
    for (;;) {
      const ssize_t n = recv(a_, answer, kAreaSize, 0);
      if (n == size) return true;
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }

 private:
  static bool Connect(int fd, std::uint16_t port) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0;
  }

  void Echo() {
    std::vector<std::uint8_t> area(kAreaSize);
    while (!stop_.load()) {
      const ssize_t n = recv(b_, area.data(), area.size(), 0);
      if (n > 0) {
        Delay(delay_);
        send(b_, area.data(), static_cast<std::size_t>(n), 0);
      } else if (n == 0 || errno != EINTR) {
        return;
      }
    }
  }

  std::chrono::microseconds delay_;
  int a_ = -1;
  int b_ = -1;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::thread echo_;
};

// The pinger's port waits in Read; the answering port answers from a thread in Read, or,
// with `handlers`, both take their datagrams in data handlers: the answering one sends from
// inside its handler, the pinger's hands the answer to the pinger, which watches for it.
class PortPath final : public Path {
 public:
  PortPath(const bench::PluginLibrary& library, std::chrono::microseconds delay, bool handlers)
      : delay_(delay), handlers_(handlers) {
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
      const std::uint16_t pa = bench::PickFreeUdpPort();
      const std::uint16_t pb = bench::PickFreeUdpPort();
      if (pa == 0 || pb == 0 || pa == pb) continue;
      // Each port sends to the other's receive port, from its own.
      a_ = library.CreatePort("127.0.0.1", pb, pa);
      b_ = library.CreatePort("127.0.0.1", pa, pb);
      ready_ = a_ != nullptr && b_ != nullptr && a_->Open() && b_->Open();
    }
    if (!ready_) return;
    if (handlers_) {
      a_->SetDataHandler(&pingerHandler_);
      b_->SetDataHandler(&echoHandler_);
    } else {
      echo_ = std::thread(&PortPath::Echo, this);
    }
  }
  PortPath(const PortPath&) = delete;
  PortPath& operator=(const PortPath&) = delete;
  ~PortPath() override {
    stop_.store(true);
    if (echo_.joinable()) echo_.join();
    if (a_ != nullptr) a_->SetDataHandler(nullptr);
    if (b_ != nullptr) b_->SetDataHandler(nullptr);
    // The ports go first (their receiver threads end with them), then the handlers.
    a_.reset();
    b_.reset();
  }

  bool Ready() const { return ready_; }

  bool Ping(const std::uint8_t* data, std::int32_t size, std::uint8_t* answer) override {
    if (!handlers_) {
      if (!a_->Send(data, size)) return false;
      return a_->Read(answer, kAreaSize, kWaitMs) == size;
    }
    const std::uint32_t before = answers_.load(std::memory_order_acquire);
    if (!a_->Send(data, size)) return false;
    // The answer's handler bumps the count. The pinger watches it (yielding the processor)
    // rather than sleep, so that what is measured is the ports' path and not this program's
    // own wake-up; a lost answer ends the wait after kWaitMs.
    const auto end = Clock::now() + std::chrono::milliseconds(kWaitMs);
    while (answers_.load(std::memory_order_acquire) == before) {
      if (Clock::now() >= end) return false;
      std::this_thread::yield();
    }
    std::memcpy(answer, answer_.data(), answer_.size());
    return static_cast<std::int32_t>(answer_.size()) == size;
  }

 private:
  class Handler final : public CPortDataHandler {
   public:
    using Take = void (PortPath::*)(std::uint8_t* block, std::int32_t count);
    Handler(PortPath* path, Take take) : path_(path), take_(take) {}
    void OnData(std::uint8_t* block, std::int32_t count) override {
      (path_->*take_)(block, count);
      ::operator delete(block);
    }

   private:
    PortPath* path_;
    Take take_;
  };

  void Echo() {
    std::vector<std::uint8_t> area(kAreaSize);
    while (!stop_.load()) {
      const std::int32_t n = b_->Read(area.data(), kAreaSize, kEchoWaitMs);
      if (n > 0) {
        Delay(delay_);
        b_->Send(area.data(), n);
      }
    }
  }

  void Answered(std::uint8_t* block, std::int32_t count) {
    answer_.assign(block, block + count);
    answers_.fetch_add(1, std::memory_order_release);
  }

  void Answer(std::uint8_t* block, std::int32_t count) {
    Delay(delay_);
    b_->Send(block, count);
  }

  std::chrono::microseconds delay_;
  bool handlers_;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint32_t> answers_{0};
  std::vector<std::uint8_t> answer_;  // written before answers_ counts it
  Handler pingerHandler_{this, &PortPath::Answered};
  Handler echoHandler_{this, &PortPath::Answer};
  bench::PortPtr a_;
  bench::PortPtr b_;
  std::thread echo_;
};

// Processor time of the process, per second, while one host thread waits in Read on a port
// that nothing is sent to.
double IdleReadCpuMicrosPerSecond(const bench::PluginLibrary& library,
                                  std::chrono::milliseconds span) {
  const std::uint16_t pa = bench::PickFreeUdpPort();
  const std::uint16_t pb = bench::PickFreeUdpPort();
  bench::PortPtr port = library.CreatePort("127.0.0.1", pb, pa);
  if (port == nullptr || !port->Open()) return -1;
  std::vector<std::uint8_t> area(kAreaSize);
  const double before = ProcessCpuMicros();
  const auto start = Clock::now();
  const auto end = start + span;
  while (Clock::now() < end) {
    port->Read(area.data(), kAreaSize, kEchoWaitMs);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return (ProcessCpuMicros() - before) / seconds;
}

// Processor time of the process, per second, of a port that sends to itself one datagram
// every `gap` (none at all with a gap of 0), with nobody reading: what its receiver thread
// costs when the traffic is sparse or has stopped. It begins after a burst of datagrams and
// a pause, so that the receiver's watch has learned short gaps and then seen them stop.
double SparseReceiverCpuMicrosPerSecond(const bench::PluginLibrary& library,
                                        std::chrono::milliseconds span,
                                        std::chrono::microseconds gap) {
  constexpr int kBurst = 200;
  const std::uint16_t pa = bench::PickFreeUdpPort();
  bench::PortPtr port = library.CreatePort("127.0.0.1", pa, pa);
  if (port == nullptr || !port->Open()) return -1;
  std::vector<std::uint8_t> datagram(64, 0x55);
  const auto send = [&] {
    port->Send(datagram.data(), static_cast<std::int32_t>(datagram.size()));
  };
  for (int i = 0; i < kBurst; ++i) send();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double before = ProcessCpuMicros();
  const auto start = Clock::now();
  const auto end = start + span;
  while (Clock::now() < end) {
    if (gap.count() > 0) {
      send();
      std::this_thread::sleep_for(gap);
    } else {
      std::this_thread::sleep_until(end);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  port->ClearReceiveBuffer();
  return (ProcessCpuMicros() - before) / seconds;
}

}  // namespace

struct ModeTotals {
  std::vector<double> micros;
  std::vector<double> ratios;  // per round, median to the bare median
  std::vector<double> p99Ratios;
  int lost = 0;
  double cpuMicros = 0;
  int trips = 0;
};

int main(int argc, char** argv) {
  const bench::Options options(argc, argv);
  const int rounds = static_cast<int>(options.Number("rounds", 5));
  Settings settings{static_cast<int>(options.Number("pings", 10000)),
                    static_cast<int>(options.Number("warmup", 500)),
                    static_cast<std::int32_t>(options.Number("size", 64))};
  const std::vector<long long> delays = options.Numbers("delays", {0});
  const std::string modes = options.Text("modes", "bare,read,handler");
  const std::chrono::milliseconds idle(options.Number("idle-ms", 1000));
  const std::string path = options.Text("plugin", bench::PluginLibrary::DefaultPath());
  if (settings.size < 4 || settings.size > 65000) {
    std::fprintf(stderr, "size outside 4..65000\n");
    return 2;
  }
  for (const long long delay : delays) {
    if (delay < 0 || delay > 500) {
      std::fprintf(stderr, "delays outside 0..500 us\n");
      return 2;
    }
  }
  const auto library = bench::PluginLibrary::LoadOrReport(path);
  if (library == nullptr) return 2;
  const bool wantRead = modes.find("read") != std::string::npos;
  const bool wantHandler = modes.find("handler") != std::string::npos;

  std::printf("plug-in %s; %d rounds of %d pings of %d B per mode\n\n", path.c_str(), rounds,
              settings.pings, settings.size);
  std::printf(
      "| answer delay us | mode | round trips | lost | median us | p99 us | median to bare: "
      "median [min, max] over rounds | p99 to bare, largest | processor us per round trip |\n"
      "|---:|---|---:|---:|---:|---:|---|---:|---:|\n");
  bool complete = true;
  for (const long long delay : delays) {
    settings.delay = std::chrono::microseconds(delay);
    std::map<std::string, ModeTotals> totals;
    for (int round = 0; round < rounds; ++round) {
      RoundResult bareRound;
      {
        BarePath barePath(settings.delay);
        if (barePath.Ready()) RunPings(barePath, settings, &bareRound);
      }
      const auto add = [&](const std::string& name, const RoundResult& r) {
        ModeTotals& t = totals[name];
        t.micros.insert(t.micros.end(), r.micros.begin(), r.micros.end());
        t.lost += r.lost;
        t.cpuMicros += r.cpuMicros;
        t.trips += r.trips;
        if (name != "bare" && !r.micros.empty() && !bareRound.micros.empty()) {
          t.ratios.push_back(bench::Median(r.micros) / bench::Median(bareRound.micros));
          t.p99Ratios.push_back(bench::Quantile(r.micros, 0.99) /
                                bench::Quantile(bareRound.micros, 0.99));
        }
      };
      add("bare", bareRound);
      for (const bool handlers : {false, true}) {
        if (!(handlers ? wantHandler : wantRead)) continue;
        RoundResult portRound;
        {
          PortPath portPath(*library, settings.delay, handlers);
          if (portPath.Ready()) RunPings(portPath, settings, &portRound);
        }
        add(handlers ? "handler" : "read", portRound);
      }
    }
    for (const char* name : {"bare", "read", "handler"}) {
      const auto it = totals.find(name);
      if (it == totals.end()) continue;
      const ModeTotals& t = it->second;
      if (t.micros.empty()) {
        complete = false;
        std::printf("| %lld | %s | 0 | %d | - | - | - | - | - |\n", delay, name, t.lost);
        continue;
      }
      std::string ratio = "-";
      std::string p99 = "-";
      if (!t.ratios.empty()) {
        char text[96];
        std::snprintf(text, sizeof text, "%.2f [%.2f, %.2f]", bench::Median(t.ratios),
                      bench::Smallest(t.ratios), bench::Largest(t.ratios));
        ratio = text;
        std::snprintf(text, sizeof text, "%.2f", bench::Largest(t.p99Ratios));
        p99 = text;
      }
      std::printf("| %lld | %s | %zu | %d | %.1f | %.1f | %s | %s | %.1f |\n", delay, name,
                  t.micros.size(), t.lost, bench::Median(t.micros), bench::Quantile(t.micros, 0.99),
                  ratio.c_str(), p99.c_str(), t.trips > 0 ? t.cpuMicros / t.trips : 0.0);
    }
  }
  if (idle.count() > 0) {
    std::printf(
        "\nprocessor time while a reader waits in Read (100 ms time-outs) and nothing "
        "comes: %.0f us per second\n",
        IdleReadCpuMicrosPerSecond(*library, idle));
    std::printf(
        "processor time of an open port that nobody reads, after a burst of datagrams: "
        "%.0f us per second with nothing more coming, %.0f us per second with one datagram "
        "every millisecond\n",
        SparseReceiverCpuMicrosPerSecond(*library, idle, std::chrono::microseconds(0)),
        SparseReceiverCpuMicrosPerSecond(*library, idle, std::chrono::microseconds(1000)));
  }
  if (!complete) {
    std::fprintf(stderr, "a mode measured no round trips\n");
    return 1;
  }
  return 0;
}
