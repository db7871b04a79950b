// Backlog check: the port keeps exactly the newest 100 MiB when nobody reads it, and
// absorbs a fast stream while it does so.
//
// With no reader and no data handler, the program sends about 110 MiB in 50000-byte
// datagrams to an open port, paced at up to 200 MB/s but never faster than the port's
// socket can hold: before each datagram it reads the socket's queue length from
// /proc/net/udp and waits while one more datagram might overflow the queue. Then it reads
// everything with Read and checks:
//   - the kernel dropped no datagram for the port's socket (the drops counter stayed 0),
//   - exactly the newest 100 MiB came back, in order: every 8-byte word of the stream holds
//     its own offset in the stream divided by 8, so a datagram lost, repeated or moved shows,
//   - the port absorbed at least --min-cap-mbps MB/s once its buffer was full.
// It reports the absorption rate while the buffer filled and once it was at its cap, and
// answers 0 when every check passed, 1 otherwise (2 for a set-up failure).
//
//   BacklogCheck [--total-mib=110] [--size=50000] [--rate-mbps=200] [--min-cap-mbps=100]
//                [--plugin=path/libUDP.so]
#include "bench/BenchSupport.h"
#include "bench/LoopbackSenders.h"
#include "bench/PluginHost.h"

#include <arpa/inet.h>  /* htons(), htonl() */
#include <netinet/in.h> /* sockaddr_in */
#include <sys/socket.h> /* sendto(), getsockopt() */

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::uint64_t kBufferCap = 100ull * 1024 * 1024;  // the port's receive buffer
constexpr std::int32_t kReadSize = 64 * 1024;
constexpr auto kSendLimit = std::chrono::seconds(120);

struct QueueState {
  std::uint64_t rxQueue = 0;  // bytes charged to the socket's receive queue
  std::uint64_t drops = 0;    // datagrams the kernel dropped for it
};

// The state of the IPv4 UDP socket bound to local `port`, from /proc/net/udp.
std::optional<QueueState> ReadQueue(std::uint16_t port) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    unsigned localPort = 0;
    unsigned long txQueue = 0, rxQueue = 0;
    unsigned long long drops = 0;
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ref pointer drops
    if (std::sscanf(line.c_str(),
                    " %*u: %*x:%x %*x:%*x %*x %lx:%lx %*x:%*x %*x %*u %*u %*u %*u %*x %llu",
                    &localPort, &txQueue, &rxQueue, &drops) == 4 &&
        localPort == port) {
      return QueueState{rxQueue, drops};
    }
  }
  return std::nullopt;
}

// The byte at `offset` of the stream: each 8-byte word holds its own index, low byte first.
std::uint8_t StreamByte(std::uint64_t offset) {
  return static_cast<std::uint8_t>((offset / 8) >> (8 * (offset % 8)));
}

void FillDatagram(std::vector<std::uint8_t>& datagram, std::uint64_t offset) {
  for (std::size_t i = 0; i < datagram.size(); ++i) datagram[i] = StreamByte(offset + i);
}

struct Probe {
  std::uint64_t receiveBuffer = 0;  // what the kernel lets a default socket's queue hold
  std::uint64_t truesize = 0;       // what one datagram of the size is charged
};

// Measures, on a socket of our own with the system's defaults (the port sets no options),
// what the queue holds and what one datagram costs in it.
std::optional<Probe> ProbeQueue(int sender, std::int32_t size) {
  const int fd = bench::OpenUdpSocket(INADDR_LOOPBACK, 0);
  if (fd < 0) return std::nullopt;
  Probe probe;
  int value = 0;
  socklen_t length = sizeof value;
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &value, &length);
  probe.receiveBuffer = static_cast<std::uint64_t>(value);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(bench::LocalPort(fd));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<std::uint8_t> datagram(static_cast<std::size_t>(size), 0);
  sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
         sizeof to);
  const auto state = ReadQueue(bench::LocalPort(fd));
  bench::CloseSocket(fd);
  if (!state || state->rxQueue == 0) return std::nullopt;
  probe.truesize = state->rxQueue;
  return probe;
}

double MegabytesPerSecond(std::uint64_t bytes, Clock::duration time) {
  const double seconds = std::chrono::duration<double>(time).count();
  return seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0.0;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Options options(argc, argv);
  const auto totalBytesWanted =
      static_cast<std::uint64_t>(options.Number("total-mib", 110)) * 1024 * 1024;
  const auto size = static_cast<std::int32_t>(options.Number("size", 50000));
  const double rate = options.Real("rate-mbps", 200) * 1e6;
  const double minCapRate = options.Real("min-cap-mbps", 100);
  const std::string path = options.Text("plugin", bench::PluginLibrary::DefaultPath());
  if (size < 8 || size > 65000 || rate <= 0 || totalBytesWanted <= kBufferCap) {
    std::fprintf(stderr, "need 8 <= size <= 65000, a positive rate and more than 100 MiB\n");
    return 2;
  }

  const auto library = bench::PluginLibrary::LoadOrReport(path);
  if (library == nullptr) return 2;
  const int sender = bench::OpenUdpSocket(INADDR_LOOPBACK, 0);
  const auto probe = ProbeQueue(sender, size);
  if (!probe) {
    std::fprintf(stderr, "cannot measure the socket queue through /proc/net/udp\n");
    return 2;
  }
  bench::PortPtr port;
  std::uint16_t number = 0;
  for (int attempt = 0; attempt < 5 && port == nullptr; ++attempt) {
    number = bench::PickFreeUdpPort();
    port = library->CreatePort("127.0.0.1", number, number);
    if (port != nullptr && !port->Open()) port.reset();
  }
  const auto initial = port ? ReadQueue(number) : std::nullopt;
  if (!initial) {
    std::fprintf(stderr, "cannot open a port, or find its socket in /proc/net/udp\n");
    return 2;
  }

  // The kernel returns freed queue space to the socket in steps of up to a quarter of the
  // buffer, so the queue may be charged that much more than /proc shows: keep it free.
  const std::uint64_t room = probe->receiveBuffer - probe->receiveBuffer / 4;
  const std::uint64_t count =
      (totalBytesWanted + static_cast<std::uint64_t>(size) - 1) / static_cast<std::uint64_t>(size);
  const std::uint64_t total = count * static_cast<std::uint64_t>(size);
  std::printf("plug-in %s\nsending %" PRIu64
              " datagrams of %d B (%.1f MiB) at up to %.0f MB/s;"
              " socket queue %" PRIu64 " B, %" PRIu64 " B per datagram\n",
              path.c_str(), count, size, static_cast<double>(total) / 1048576.0, rate / 1e6,
              probe->receiveBuffer, probe->truesize);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(number);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<std::uint8_t> datagram(static_cast<std::size_t>(size));
  const auto start = Clock::now();
  const auto deadline = start + kSendLimit;
  std::optional<Clock::time_point> filled;  // when the buffer's cap was reached
  std::uint64_t sent = 0;
  bool timedOut = false;
  std::uint64_t queueWaits = 0;
  // Each datagram is due one datagram's time at the full rate after the previous one was
  // sent; time lost waiting for queue room is not made up later, so the rate never passes
  // the pace.
  const auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(size) / rate));
  auto due = start;
  while (sent < total && !timedOut) {
    std::this_thread::sleep_until(due);
    for (;;) {
      const auto state = ReadQueue(number);
      if (state && state->rxQueue + probe->truesize <= room) break;
      ++queueWaits;
      if (Clock::now() > deadline) {
        timedOut = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    if (timedOut) break;
    FillDatagram(datagram, sent);
    if (sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to) != size) {
      continue;  // refused at once (no buffer space): try the same datagram again
    }
    sent += static_cast<std::uint64_t>(size);
    due = std::max(due + interval, Clock::now());
    if (!filled && sent >= kBufferCap) filled = Clock::now();
  }
  // The last datagrams are absorbed once the queue is empty again.
  while (!timedOut) {
    const auto state = ReadQueue(number);
    if (state && state->rxQueue == 0) break;
    if (Clock::now() > deadline) timedOut = true;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  const auto absorbed = Clock::now();
  // The receiver thread has taken the last datagram out of the socket; give it ample time
  // to put it in the buffer before anything is read.
  std::this_thread::sleep_for(milliseconds(300));
  const auto final = ReadQueue(number);

  std::vector<std::uint8_t> received(kBufferCap + kReadSize);
  std::uint64_t length = 0;
  const auto readStart = Clock::now();
  for (;;) {
    std::uint8_t* area = received.data() + std::min<std::uint64_t>(length, kBufferCap);
    const std::int32_t n = port->Read(area, kReadSize, 200);
    if (n <= 0) break;
    length += static_cast<std::uint64_t>(n);
  }
  const auto readEnd = Clock::now();
  port.reset();
  bench::CloseSocket(sender);

  // The newest kBufferCap bytes of the stream begin at this offset.
  const std::uint64_t first = sent > kBufferCap ? sent - kBufferCap : 0;
  std::optional<std::uint64_t> mismatch;
  for (std::uint64_t i = 0; i < std::min(length, kBufferCap); ++i) {
    if (received[i] != StreamByte(first + i)) {
      mismatch = i;
      break;
    }
  }

  const double fillRate = filled ? MegabytesPerSecond(kBufferCap, *filled - start) : 0.0;
  const double capRate = filled ? MegabytesPerSecond(sent - kBufferCap, absorbed - *filled) : 0.0;
  const std::uint64_t drops = final ? final->drops - initial->drops : 0;
  std::printf("\n| phase | bytes | MB/s |\n|---|---:|---:|\n");
  std::printf("| filling (buffer below 100 MiB) | %" PRIu64 " | %.1f |\n", kBufferCap, fillRate);
  std::printf("| at the cap (oldest bytes dropped) | %" PRIu64 " | %.1f |\n",
              sent > kBufferCap ? sent - kBufferCap : 0, capRate);
  std::printf("| Read of the backlog | %" PRIu64 " | %.1f |\n\n", length,
              MegabytesPerSecond(length, readEnd - readStart));
  std::printf("waits for queue room: %" PRIu64 "\n", queueWaits);

  bool ok = true;
  const auto check = [&ok](bool passed, const char* what) {
    std::printf("%s  %s\n", passed ? "pass" : "FAIL", what);
    ok = ok && passed;
  };
  check(!timedOut && sent == total, "every datagram sent within the time limit");
  check(final.has_value() && drops == 0, "no datagram dropped by the kernel");
  if (final) std::printf("      kernel drops: %" PRIu64 "\n", drops);
  check(length == kBufferCap, "Read answers exactly 100 MiB");
  if (length != kBufferCap) std::printf("      read %" PRIu64 " bytes\n", length);
  check(!mismatch.has_value(), "the bytes are the newest of the stream, in order");
  if (mismatch) {
    std::printf("      first difference at byte %" PRIu64 " (stream offset %" PRIu64 ")\n",
                *mismatch, first + *mismatch);
  }
  if (minCapRate > 0) {
    char text[96];
    std::snprintf(text, sizeof text, "at least %.0f MB/s absorbed at the cap", minCapRate);
    check(capRate >= minCapRate, text);
  }
  return ok ? 0 : 1;
}
