// Round-trip time of a 64-byte ping-pong on 127.0.0.1: through two ports of the plug-in,
// each served by a host thread waiting in Read, against two bare blocking sockets.
//
// A round sends `pings` pings, one at a time, and records each round trip after the first
// `warmup` of them; the two modes run in turn, round after round. Every wait is bounded
// (2 s): a ping with no answer counts as lost, and a mode stops its round after 5 losses.
//
//   PingPongLatency [--rounds=5] [--pings=10000] [--warmup=500] [--size=64]
//                   [--plugin=path/libUDP.so]
#include "bench/BenchSupport.h"
#include "bench/LoopbackSenders.h"
#include "bench/PluginHost.h"

#include <arpa/inet.h>  /* htons(), htonl() */
#include <netinet/in.h> /* sockaddr_in */
#include <sys/socket.h> /* send(), recv(), connect(), setsockopt(), shutdown() */
#include <sys/time.h>   /* timeval */

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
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
};

struct RoundResult {
  std::vector<double> micros;
  int lost = 0;
  bool started = false;
};

// The pinger's side of one mode: send one ping, wait for its answer.
class Path {
 public:
  virtual ~Path() = default;
  virtual bool Ping(const std::uint8_t* data, std::int32_t size, std::uint8_t* answer) = 0;
};

void RunPings(Path& path, const Settings& settings, RoundResult* result) {
  std::vector<std::uint8_t> ping(static_cast<std::size_t>(settings.size), 0x33);
  std::vector<std::uint8_t> answer(kAreaSize);
  for (int i = 0; i < settings.warmup + settings.pings && result->lost < kMaxLost; ++i) {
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
}

class BarePath final : public Path {
 public:
  BarePath() {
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
        send(b_, area.data(), static_cast<std::size_t>(n), 0);
      } else if (n == 0 || errno != EINTR) {
        return;
      }
    }
  }

  int a_ = -1;
  int b_ = -1;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::thread echo_;
};

class PortPath final : public Path {
 public:
  explicit PortPath(const bench::PluginLibrary& library) {
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
      const std::uint16_t pa = bench::PickFreeUdpPort();
      const std::uint16_t pb = bench::PickFreeUdpPort();
      if (pa == 0 || pb == 0 || pa == pb) continue;
      // Each port sends to the other's receive port, from its own.
      a_ = library.CreatePort("127.0.0.1", pb, pa);
      b_ = library.CreatePort("127.0.0.1", pa, pb);
      ready_ = a_ != nullptr && b_ != nullptr && a_->Open() && b_->Open();
    }
    if (ready_) echo_ = std::thread(&PortPath::Echo, this);
  }
  PortPath(const PortPath&) = delete;
  PortPath& operator=(const PortPath&) = delete;
  ~PortPath() override {
    stop_.store(true);
    if (echo_.joinable()) echo_.join();
  }

  bool Ready() const { return ready_; }

  bool Ping(const std::uint8_t* data, std::int32_t size, std::uint8_t* answer) override {
    if (!a_->Send(data, size)) return false;
    return a_->Read(answer, kAreaSize, kWaitMs) == size;
  }

 private:
  void Echo() {
    std::vector<std::uint8_t> area(kAreaSize);
    while (!stop_.load()) {
      const std::int32_t n = b_->Read(area.data(), kAreaSize, kEchoWaitMs);
      if (n > 0) b_->Send(area.data(), n);
    }
  }

  bool ready_ = false;
  std::atomic<bool> stop_{false};
  bench::PortPtr a_;
  bench::PortPtr b_;
  std::thread echo_;
};

}  // namespace

int main(int argc, char** argv) {
  const bench::Options options(argc, argv);
  const int rounds = static_cast<int>(options.Number("rounds", 5));
  const Settings settings{static_cast<int>(options.Number("pings", 10000)),
                          static_cast<int>(options.Number("warmup", 500)),
                          static_cast<std::int32_t>(options.Number("size", 64))};
  const std::string path = options.Text("plugin", bench::PluginLibrary::DefaultPath());
  if (settings.size < 4 || settings.size > 65000) {
    std::fprintf(stderr, "size outside 4..65000\n");
    return 2;
  }
  const auto library = bench::PluginLibrary::LoadOrReport(path);
  if (library == nullptr) return 2;

  std::vector<double> bare, port, ratios;
  int bareLost = 0, portLost = 0;
  for (int round = 0; round < rounds; ++round) {
    RoundResult bareRound, portRound;
    {
      BarePath barePath;
      if (barePath.Ready()) RunPings(barePath, settings, &bareRound);
    }
    {
      PortPath portPath(*library);
      if (portPath.Ready()) RunPings(portPath, settings, &portRound);
    }
    bareLost += bareRound.lost;
    portLost += portRound.lost;
    if (!bareRound.micros.empty() && !portRound.micros.empty()) {
      ratios.push_back(bench::Median(portRound.micros) / bench::Median(bareRound.micros));
    }
    bare.insert(bare.end(), bareRound.micros.begin(), bareRound.micros.end());
    port.insert(port.end(), portRound.micros.begin(), portRound.micros.end());
  }
  if (bare.empty() || port.empty()) {
    std::fprintf(stderr, "no round trips measured (bare %zu, port %zu)\n", bare.size(),
                 port.size());
    return 1;
  }

  std::printf("plug-in %s; %d rounds of %d pings of %d B per mode\n\n", path.c_str(), rounds,
              settings.pings, settings.size);
  std::printf("| mode | round trips | lost | median us | p99 us |\n|---|---:|---:|---:|---:|\n");
  std::printf("| bare sockets | %zu | %d | %.1f | %.1f |\n", bare.size(), bareLost,
              bench::Median(bare), bench::Quantile(bare, 0.99));
  std::printf("| ports, Read | %zu | %d | %.1f | %.1f |\n", port.size(), portLost,
              bench::Median(port), bench::Quantile(port, 0.99));
  std::printf("\nmedian ratio port / bare: %.2f (per round: median %.2f [%.2f, %.2f])\n",
              bench::Median(port) / bench::Median(bare), bench::Median(ratios),
              bench::Smallest(ratios), bench::Largest(ratios));
  return 0;
}
