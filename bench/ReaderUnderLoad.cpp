// Two things a host thread in Read meets that a flood does not show.
//
// Crowded reader: a paced stream of 65000-byte datagrams (one every --gap-us for
// --duration-ms) into a reader pinned to one processor beside a thread that never waits:
// the port read with a 64 KiB area (which may take datagrams from the socket itself), the
// port read with a 64999-byte area (which never can), and a bare blocking socket, in turn
// within each round. It prints the share of the stream's bytes that the reader never got:
// the median over the rounds, [min, max].
//
// Read's time-out: Read(t) with nothing coming, right after reads whose data came late (so
// that the port's watch has grown), against a bare poll(t) on a socket with nothing coming.
// It prints the time each took beyond t at the median and p90, and the earliest answer.
//
//   ReaderUnderLoad [--rounds=3] [--gap-us=40] [--duration-ms=1500] [--cpu=N]
//                   [--timeouts=1,3,10] [--samples=40] [--parts=crowded,timeout]
//                   [--plugin=path/libUDP.so]
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <netinet/in.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/LoopbackSenders.h"
#include "bench/PluginHost.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::int32_t kDatagram = 65000;

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return to;
}

// The last processor this process may run on.
int LastAllowedCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  int last = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) last = cpu;
  }
  return last;
}

// Sends one datagram every `gap` until `span` has passed; answers how many were sent.
std::uint64_t SendPaced(std::uint16_t port, std::chrono::microseconds gap,
                        std::chrono::milliseconds span) {
  const int fd = bench::OpenUdpSocket(INADDR_LOOPBACK, 0);
  const sockaddr_in to = Loopback(port);
  std::vector<std::uint8_t> datagram(kDatagram, 0x5A);
  std::uint64_t sent = 0;
  const auto start = Clock::now();
  const auto end = start + span;
  for (auto next = start; next < end; next += gap) {
    while (Clock::now() < next) {
    }
    if (::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to) == kDatagram) {
      ++sent;
    }
  }
  bench::CloseSocket(fd);
  return sent;
}

// One round of one mode: the share of the stream's bytes the reader did not get.
double CrowdedRound(const bench::PluginLibrary& library, const std::string& mode, int cpu,
                    std::chrono::microseconds gap, std::chrono::milliseconds span) {
  std::atomic<bool> done{false};
  std::atomic<bool> busyStop{false};
  std::thread busy([&] {
    bench::PinThisThread(cpu);
    while (!busyStop.load(std::memory_order_relaxed)) {
    }
  });
  std::uint16_t port = 0;
  bench::PortPtr udp;
  int bare = -1;
  if (mode == "bare") {
    bare = bench::OpenUdpSocket(INADDR_LOOPBACK, 0);
    port = bench::LocalPort(bare);
    timeval wait{0, 100000};
    setsockopt(bare, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  } else {
    port = bench::PickFreeUdpPort();
    udp = library.CreatePort("127.0.0.1", 9, port);
    if (udp == nullptr || !udp->Open()) return -1;
  }
  const std::int32_t area = mode == "port-64999" ? 64999 : 65536;
  std::uint64_t bytes = 0;
  std::thread reader([&] {
    bench::PinThisThread(cpu);
    std::vector<std::uint8_t> room(static_cast<std::size_t>(area));
    for (;;) {
      const bool last = done.load();
      const long n = bare >= 0 ? static_cast<long>(::recv(bare, room.data(), room.size(), 0))
                               : static_cast<long>(udp->Read(room.data(), area, 100));
      if (n > 0) bytes += static_cast<std::uint64_t>(n);
      if (n <= 0 && last) break;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::uint64_t sent = SendPaced(port, gap, span);
  done.store(true);
  reader.join();
  busyStop.store(true);
  busy.join();
  udp.reset();
  bench::CloseSocket(bare);
  return sent == 0 ? -1
                   : 1.0 - static_cast<double>(bytes) / (static_cast<double>(sent) * kDatagram);
}

// Read(t) after three reads whose datagram came `late` after each Read began.
double PortTimeoutMicros(CPort& port, std::uint16_t receivePort, int timeoutMs,
                         std::chrono::microseconds late) {
  std::vector<std::uint8_t> room(65536);
  const int fd = bench::OpenUdpSocket(INADDR_LOOPBACK, 0);
  const sockaddr_in to = Loopback(receivePort);
  for (int i = 0; i < 3; ++i) {
    std::thread sender([&] {
      std::this_thread::sleep_for(late);
      static_cast<void>(
          ::sendto(fd, room.data(), 100, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to));
    });
    port.Read(room.data(), 65536, 100);
    sender.join();
  }
  bench::CloseSocket(fd);
  const auto begin = Clock::now();
  port.Read(room.data(), 65536, timeoutMs);
  return std::chrono::duration<double, std::micro>(Clock::now() - begin).count();
}

double BarePollMicros(int fd, int timeoutMs) {
  pollfd look{fd, POLLIN, 0};
  const auto begin = Clock::now();
  ::poll(&look, 1, timeoutMs);
  return std::chrono::duration<double, std::micro>(Clock::now() - begin).count();
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Options options(argc, argv);
  auto library = bench::PluginLibrary::LoadOrReport(
      options.Text("plugin", bench::PluginLibrary::DefaultPath()));
  if (library == nullptr) return 1;
  const auto parts = options.Words("parts", {"crowded", "timeout"});
  const auto has = [&](const char* part) {
    return std::find(parts.begin(), parts.end(), part) != parts.end();
  };
  if (has("crowded")) {
    const int rounds = static_cast<int>(options.Number("rounds", 3));
    const std::chrono::microseconds gap(options.Number("gap-us", 40));
    const std::chrono::milliseconds span(options.Number("duration-ms", 1500));
    const int cpu = static_cast<int>(options.Number("cpu", LastAllowedCpu()));
    const std::vector<std::string> modes = {"port-65536", "port-64999", "bare"};
    std::vector<std::vector<double>> losses(modes.size());
    // Each round begins with the next mode: the first port of a process pays for the first
    // touch of the memory its buffer grows into (some ms a MB on a virtual machine).
    for (int r = 0; r < rounds; ++r) {
      for (std::size_t k = 0; k < modes.size(); ++k) {
        const std::size_t m = (k + static_cast<std::size_t>(r)) % modes.size();
        losses[m].push_back(100.0 * CrowdedRound(*library, modes[m], cpu, gap, span));
      }
    }
    std::printf("crowded reader on processor %d, %d B every %lld us for %lld ms, %d rounds\n", cpu,
                kDatagram, static_cast<long long>(gap.count()),
                static_cast<long long>(span.count()), rounds);
    std::printf("| reader | lost: median [min, max] |\n|---|---|\n");
    for (std::size_t m = 0; m < modes.size(); ++m) {
      std::printf("| %s | %.1f %% [%.1f, %.1f] |\n", modes[m].c_str(), bench::Median(losses[m]),
                  bench::Smallest(losses[m]), bench::Largest(losses[m]));
    }
  }
  if (has("timeout")) {
    const auto timeouts = options.Numbers("timeouts", {1, 3, 10});
    const int samples = static_cast<int>(options.Number("samples", 40));
    const std::uint16_t receivePort = bench::PickFreeUdpPort();
    bench::PortPtr port = library->CreatePort("127.0.0.1", 9, receivePort);
    if (port == nullptr || !port->Open()) return 1;
    const int bare = bench::OpenUdpSocket(INADDR_LOOPBACK, 0);
    std::printf(
        "\n| t | mode | beyond t: p50 | p90 | earliest answer |\n|---:|---|---:|---:|---:|\n");
    for (const long long t : timeouts) {
      std::vector<double> own;
      std::vector<double> poll;
      for (int i = 0; i < samples; ++i) {
        own.push_back(PortTimeoutMicros(*port, receivePort, static_cast<int>(t),
                                        std::chrono::microseconds(400)));
        poll.push_back(BarePollMicros(bare, static_cast<int>(t)));
      }
      const double tu = static_cast<double>(t) * 1000.0;
      for (auto* s : {&own, &poll}) {
        for (double& v : *s) v -= tu;
      }
      std::printf("| %lld ms | Read | %.0f us | %.0f us | t%+.0f us |\n", t,
                  bench::Quantile(own, 0.5), bench::Quantile(own, 0.9), bench::Smallest(own));
      std::printf("| %lld ms | poll | %.0f us | %.0f us | t%+.0f us |\n", t,
                  bench::Quantile(poll, 0.5), bench::Quantile(poll, 0.9), bench::Smallest(poll));
    }
    port.reset();
    bench::CloseSocket(bare);
  }
  return 0;
}
