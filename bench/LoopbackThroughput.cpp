// Loopback receive throughput of the plug-in against a bare socket, in one run.
//
// For each datagram size and number of sender threads, every round runs each mode once, in
// turn (each round beginning with the next mode of the list), with the same sender code
// flooding the receiver flat out (the receiver is the bottleneck):
//   bare     one thread in a recvfrom loop on a plain socket,
//   control  the bare loop again, in a turn of its own: its ratio to the bare loop is what
//            two identical loops differ by on this machine, the floor of every ratio,
//   mmsg     one thread in a recvmmsg loop (MSG_WAITFORONE, 64 per call), for reference,
//   handler  the port with a data handler that counts and releases each block,
//   read     the port read by a host thread with Read (64 KiB reads, 100 ms time-out).
//   relay    for reference: two bare threads, one in a recvfrom loop into a 4 MiB ring, the
//            other copying each datagram out of it; the same two copies on two threads as
//            `read`, with nothing of the port's around them.
// Every socket keeps the system's default receive buffer: the port sets no options, so
// neither does the bare loop. Each port mode is compared with the bare loop of the same
// round; the table gives the median and the spread of that ratio over the rounds.
//
// With --check the program also compares each port mode's median ratio with the least it
// must reach (handler 0.95 at every size; Read 0.95 below 8 KiB and 0.8 from 8 KiB on), says
// which fell short, and exits 3 if any did. Loopback figures move with the machine's load:
// run the check by hand on a quiet machine, not in CI.
//
//   LoopbackThroughput [--sizes=64,1024,8192,65000] [--senders=1,6] [--rounds=5]
//                      [--duration-ms=500] [--warmup-ms=100]
//                      [--modes=bare,mmsg,handler,read,relay,control]
//                      [--sender-cpus=4,5,6,7,8,9] [--check] [--plugin=path/libUDP.so]
//
// --sender-cpus pins sender i to the i-th processor of the list (round robin); the
// receiving side keeps the processors the process was started on (taskset), so that every
// mode of a round meets the same placement of senders and receiver.
#include "bench/BenchSupport.h"
#include "bench/LoopbackSenders.h"
#include "bench/PluginHost.h"

#include <dirent.h>     /* opendir(), readdir() */
#include <netinet/in.h> /* sockaddr_in, INADDR_LOOPBACK */
#include <sys/socket.h> /* recvfrom(), recvmmsg(), shutdown() */
#include <time.h>       /* clock_gettime() */
#include <unistd.h>     /* getpid() */

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kMaxDatagram = 65000;
// The least median ratio to the bare loop that --check accepts.
constexpr double kHandlerMustReach = 0.95;
constexpr double kReadMustReach = 0.95;
constexpr double kReadLargeMustReach = 0.8;
constexpr long long kLargeFrom = 8192;

double MustReach(const std::string& mode, long long size) {
  if (mode == "handler") return kHandlerMustReach;
  if (mode == "read") return size >= kLargeFrom ? kReadLargeMustReach : kReadMustReach;
  return 0;  // the reference loops have no target
}
constexpr std::int32_t kReadSize = 64 * 1024;
constexpr std::int32_t kReadTimeoutMs = 100;
// Each sender stops by itself after this many datagrams, whatever the time.
constexpr std::uint64_t kMaxPerSender = 500'000'000;

// Bytes received so far; written by one receiving thread, read by the measuring one.
struct Tally {
  std::atomic<std::uint64_t> bytes{0};

  void Add(std::uint64_t n) {
    // One writer: a plain load and store keeps a locked add out of the receive loop.
    bytes.store(bytes.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  std::uint64_t Get() const { return bytes.load(std::memory_order_relaxed); }
};

struct Settings {
  int rounds;
  milliseconds duration;
  milliseconds warmup;
  std::vector<long long> senderCpus;  // empty: the senders run where the process may
};

struct RoundResult {
  bool valid = false;
  double datagramsPerSecond = 0;
  double megabytesPerSecond = 0;
  double loss = 0;  // fraction of the datagrams sent that never reached the host
  // Processor time of the receiving side (every thread but the senders and the measuring
  // one: the bare loop, or the port's receiver thread and the host's reader) per datagram
  // received. Less moved by the machine's load than the rates are.
  double cpuNanosPerDatagram = 0;
};

// Processor time used so far by every thread of this process except the main one and those
// in `excluded`. A thread's clock is read through its id (the system's per-thread clock
// numbering), so that the plug-in's own threads count too.
double ProcessorNanosExcept(const std::vector<int>& excluded) {
  double total = 0;
  DIR* const tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  const int self = static_cast<int>(getpid());
  while (const dirent* entry = readdir(tasks)) {
    const int id = std::atoi(entry->d_name);
    if (id <= 0 || id == self ||
        std::find(excluded.begin(), excluded.end(), id) != excluded.end()) {
      continue;
    }
    const auto clock = static_cast<clockid_t>((~static_cast<unsigned>(id) << 3) | 6U);
    timespec used{};
    if (clock_gettime(clock, &used) == 0) {
      total += static_cast<double>(used.tv_sec) * 1e9 + static_cast<double>(used.tv_nsec);
    }
  }
  closedir(tasks);
  return total;
}

// A receiver under test: Start begins receiving on a port of its own and answers it (0 on
// failure); Stop ends reception once the senders have stopped.
class Receiver {
 public:
  virtual ~Receiver() = default;
  virtual std::uint16_t Start(Tally* tally) = 0;
  virtual void Stop() = 0;
};

class BareRecvfrom final : public Receiver {
 public:
  explicit BareRecvfrom(bool batched) : batched_(batched) {}
  ~BareRecvfrom() override { Stop(); }

  std::uint16_t Start(Tally* tally) override {
    fd_ = bench::OpenUdpSocket(INADDR_LOOPBACK, 0);
    if (fd_ < 0) return 0;
    thread_ =
        std::thread(batched_ ? &BareRecvfrom::RunBatched : &BareRecvfrom::RunSingle, this, tally);
    return bench::LocalPort(fd_);
  }

  void Stop() override {
    if (fd_ < 0) return;
    stop_.store(true);
    // shutdown wakes a thread blocked in a receive; close alone would not.
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    bench::CloseSocket(fd_);
    fd_ = -1;
  }

 private:
  bool Ended(ssize_t n) const {
    return n <= 0 && (stop_.load(std::memory_order_relaxed) || (n < 0 && errno != EINTR));
  }

  void RunSingle(Tally* tally) {
    std::vector<unsigned char> area(kMaxDatagram);
    for (;;) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n =
          recvfrom(fd_, area.data(), area.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (Ended(n)) return;
      if (n > 0) tally->Add(static_cast<std::uint64_t>(n));
    }
  }

  void RunBatched(Tally* tally) {
    constexpr unsigned kBatch = 64;
    std::vector<unsigned char> area(static_cast<std::size_t>(kBatch) * kMaxDatagram);
    std::vector<iovec> vectors(kBatch);
    std::vector<sockaddr_in> from(kBatch);
    std::vector<mmsghdr> messages(kBatch);
    for (;;) {
      for (unsigned i = 0; i < kBatch; ++i) {
        vectors[i] = {area.data() + static_cast<std::size_t>(i) * kMaxDatagram, kMaxDatagram};
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = &from[i];
        messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      }
      const int n = recvmmsg(fd_, messages.data(), kBatch, MSG_WAITFORONE, nullptr);
      if (Ended(n)) return;
      std::uint64_t bytes = 0;
      for (int i = 0; i < n; ++i) bytes += messages[static_cast<std::size_t>(i)].msg_len;
      // A shut-down socket answers zero-length entries; they carry nothing to count.
      if (bytes == 0 && stop_.load(std::memory_order_relaxed)) return;
      tally->Add(bytes);
    }
  }

  bool batched_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The reference for `read`: a receiving thread fills the slots of a ring, a copying thread
// empties them in order into an area of its own, each watching the other's position (a
// yield between looks). With the ring full, a datagram is received into a scratch area and
// dropped, so that the socket never backs up.
class BareRelay final : public Receiver {
 public:
  ~BareRelay() override { Stop(); }

  std::uint16_t Start(Tally* tally) override {
    fd_ = bench::OpenUdpSocket(INADDR_LOOPBACK, 0);
    if (fd_ < 0) return 0;
    ring_.assign(static_cast<std::size_t>(kSlots) * kSlotSize, 0);
    lengths_.assign(kSlots, 0);
    receiving_ = std::thread(&BareRelay::Receive, this);
    copying_ = std::thread(&BareRelay::Copy, this, tally);
    return bench::LocalPort(fd_);
  }

  void Stop() override {
    if (fd_ < 0) return;
    stop_.store(true);
    shutdown(fd_, SHUT_RDWR);
    if (receiving_.joinable()) receiving_.join();
    if (copying_.joinable()) copying_.join();
    bench::CloseSocket(fd_);
    fd_ = -1;
  }

 private:
  static constexpr std::size_t kSlots = 64;
  static constexpr std::size_t kSlotSize = std::size_t{64} * 1024;

  void Receive() {
    std::vector<unsigned char> scratch(kMaxDatagram);
    while (!stop_.load(std::memory_order_relaxed)) {
      const std::size_t head = head_.load(std::memory_order_relaxed);
      const bool full = head - tail_.load(std::memory_order_acquire) == kSlots;
      unsigned char* const area = full ? scratch.data() : &ring_[(head % kSlots) * kSlotSize];
      const ssize_t n = recv(fd_, area, kMaxDatagram, 0);
      if (n <= 0 || full) continue;
      lengths_[head % kSlots] = static_cast<std::size_t>(n);
      head_.store(head + 1, std::memory_order_release);
    }
  }

  void Copy(Tally* tally) {
    std::vector<unsigned char> area(kReadSize);
    while (!stop_.load(std::memory_order_relaxed)) {
      const std::size_t tail = tail_.load(std::memory_order_relaxed);
      if (head_.load(std::memory_order_acquire) == tail) {
        std::this_thread::yield();
        continue;
      }
      const std::size_t n = lengths_[tail % kSlots];
      std::memcpy(area.data(), &ring_[(tail % kSlots) * kSlotSize], n);
      tail_.store(tail + 1, std::memory_order_release);
      tally->Add(n);
    }
  }

  int fd_ = -1;
  std::vector<unsigned char> ring_;
  std::vector<std::size_t> lengths_;
  std::atomic<std::size_t> head_{0};
  std::atomic<std::size_t> tail_{0};
  std::atomic<bool> stop_{false};
  std::thread receiving_;
  std::thread copying_;
};

// Counts and releases every block, as a host that consumes its data at once would.
class CountingHandler final : public CPortDataHandler {
 public:
  explicit CountingHandler(Tally* tally) : tally_(tally) {}
  CountingHandler(const CountingHandler&) = delete;
  CountingHandler& operator=(const CountingHandler&) = delete;
  ~CountingHandler() = default;

  void OnData(std::uint8_t* block, std::int32_t count) override {
    tally_->Add(static_cast<std::uint64_t>(count));
    ::operator delete(block);
  }

 private:
  Tally* tally_;
};

class PortReceiver final : public Receiver {
 public:
  PortReceiver(const bench::PluginLibrary& library, bool withHandler)
      : library_(library), withHandler_(withHandler) {}
  ~PortReceiver() override { Stop(); }

  std::uint16_t Start(Tally* tally) override {
    // The free port may be taken again between the pick and the port's bind: try again.
    for (int attempt = 0; attempt < 5 && port_ == nullptr; ++attempt) {
      const std::uint16_t number = bench::PickFreeUdpPort();
      if (number == 0) continue;
      bench::PortPtr port = library_.CreatePort("127.0.0.1", number, number);
      if (port == nullptr) return 0;
      if (withHandler_) {
        handler_ = std::make_unique<CountingHandler>(tally);
        port->SetDataHandler(handler_.get());
      }
      if (port->Open()) {
        port_ = std::move(port);
        number_ = number;
      }
    }
    if (port_ == nullptr) return 0;
    if (!withHandler_) reader_ = std::thread(&PortReceiver::ReadLoop, this, tally);
    return number_;
  }

  void Stop() override {
    stop_.store(true);
    if (reader_.joinable()) reader_.join();
    // Destroying the port stops its receiver thread, so the handler is called no more.
    port_.reset();
    handler_.reset();
  }

 private:
  void ReadLoop(Tally* tally) {
    std::vector<std::uint8_t> area(kReadSize);
    while (!stop_.load(std::memory_order_relaxed)) {
      const std::int32_t n = port_->Read(area.data(), kReadSize, kReadTimeoutMs);
      if (n > 0) tally->Add(static_cast<std::uint64_t>(n));
    }
  }

  const bench::PluginLibrary& library_;
  bool withHandler_;
  std::uint16_t number_ = 0;
  std::atomic<bool> stop_{false};
  std::unique_ptr<CountingHandler> handler_;
  bench::PortPtr port_;
  std::thread reader_;
};

// Waits until the tally has not moved for `quiet`, at most `limit`.
void WaitQuiet(const Tally& tally, milliseconds quiet, milliseconds limit) {
  const auto end = Clock::now() + limit;
  std::uint64_t last = tally.Get();
  auto lastChange = Clock::now();
  while (Clock::now() < end) {
    std::this_thread::sleep_for(milliseconds(10));
    const std::uint64_t now = tally.Get();
    if (now != last) {
      last = now;
      lastChange = Clock::now();
    } else if (Clock::now() - lastChange >= quiet) {
      return;
    }
  }
}

RoundResult RunRound(Receiver& receiver, std::int32_t size, int senderCount,
                     const Settings& settings) {
  RoundResult result;
  Tally tally;
  const std::uint16_t port = receiver.Start(&tally);
  if (port == 0) return result;
  const auto limit = settings.warmup + settings.duration + milliseconds(2000);
  bench::LoopbackSenders senders(port, size, senderCount, limit, kMaxPerSender,
                                 settings.senderCpus);
  std::this_thread::sleep_for(settings.warmup);
  const std::vector<int> sending = senders.ThreadIds();
  const double cpu0 = ProcessorNanosExcept(sending);
  const std::uint64_t bytes0 = tally.Get();
  const auto time0 = Clock::now();
  std::this_thread::sleep_for(settings.duration);
  const std::uint64_t bytes1 = tally.Get();
  const auto time1 = Clock::now();
  const double cpu1 = ProcessorNanosExcept(sending);
  const std::uint64_t sent = senders.Stop();
  WaitQuiet(tally, milliseconds(100), milliseconds(3000));
  const std::uint64_t received = tally.Get() / static_cast<std::uint64_t>(size);
  receiver.Stop();

  const double seconds = std::chrono::duration<double>(time1 - time0).count();
  const double bytes = static_cast<double>(bytes1 - bytes0);
  result.valid = true;
  result.megabytesPerSecond = bytes / seconds / 1e6;
  result.datagramsPerSecond = bytes / static_cast<double>(size) / seconds;
  result.loss = sent == 0 ? 0.0 : 1.0 - static_cast<double>(received) / static_cast<double>(sent);
  const double datagrams = bytes / static_cast<double>(size);
  result.cpuNanosPerDatagram = datagrams > 0 ? (cpu1 - cpu0) / datagrams : 0;
  return result;
}

std::unique_ptr<Receiver> MakeReceiver(const std::string& mode,
                                       const bench::PluginLibrary& library) {
  if (mode == "bare") return std::make_unique<BareRecvfrom>(false);
  if (mode == "control") return std::make_unique<BareRecvfrom>(false);
  if (mode == "mmsg") return std::make_unique<BareRecvfrom>(true);
  if (mode == "handler") return std::make_unique<PortReceiver>(library, true);
  if (mode == "read") return std::make_unique<PortReceiver>(library, false);
  if (mode == "relay") return std::make_unique<BareRelay>();
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Options options(argc, argv);
  const auto sizes = options.Numbers("sizes", {64, 1024, 8192, 65000});
  const auto senderCounts = options.Numbers("senders", {1, 6});
  const auto modes = options.Words("modes", {"bare", "mmsg", "handler", "read"});
  const Settings settings{static_cast<int>(options.Number("rounds", 5)),
                          milliseconds(options.Number("duration-ms", 500)),
                          milliseconds(options.Number("warmup-ms", 100)),
                          options.Numbers("sender-cpus", {})};
  const std::string path = options.Text("plugin", bench::PluginLibrary::DefaultPath());
  const bool check = options.Has("check");

  const auto library = bench::PluginLibrary::LoadOrReport(path);
  if (library == nullptr) return 2;
  for (const auto& mode : modes) {
    if (MakeReceiver(mode, *library) == nullptr) {
      std::fprintf(stderr, "unknown mode %s (bare, mmsg, handler, read, relay, control)\n",
                   mode.c_str());
      return 2;
    }
  }
  for (const auto size : sizes) {
    if (size < 1 || size > kMaxDatagram) {
      std::fprintf(stderr, "size %lld outside 1..%d\n", size, kMaxDatagram);
      return 2;
    }
  }

  std::printf("plug-in %s; %d rounds of %lld ms (after %lld ms warm-up) per mode\n\n", path.c_str(),
              settings.rounds, static_cast<long long>(settings.duration.count()),
              static_cast<long long>(settings.warmup.count()));
  std::printf(
      "| size B | senders | mode | datagrams/s | MB/s | loss | ratio to bare: median [min, max] "
      "| receiving side's processor ns per datagram | to bare: median |\n");
  std::printf("|---:|---:|---|---:|---:|---:|---|---:|---:|\n");
  std::fflush(stdout);
  bool failed = false;
  std::vector<std::string> shortfalls;
  for (const auto size : sizes) {
    for (const auto senderCount : senderCounts) {
      // results[mode][round]
      std::map<std::string, std::vector<RoundResult>> results;
      for (int round = 0; round < settings.rounds; ++round) {
        // Each round begins one mode further on: the first mode of a round ran slower than
        // the others (a second bare loop after the port modes, 65000 B: 1.39 of the first).
        for (std::size_t k = 0; k < modes.size(); ++k) {
          const std::string& mode = modes[(k + static_cast<std::size_t>(round)) % modes.size()];
          auto receiver = MakeReceiver(mode, *library);
          const RoundResult result = RunRound(*receiver, static_cast<std::int32_t>(size),
                                              static_cast<int>(senderCount), settings);
          if (!result.valid) {
            std::fprintf(stderr, "mode %s could not start\n", mode.c_str());
            failed = true;
          }
          results[mode].push_back(result);
        }
      }
      for (const auto& mode : modes) {
        std::vector<double> rates, megabytes, losses, ratios, cpus, cpuRatios;
        const auto& own = results[mode];
        for (std::size_t r = 0; r < own.size(); ++r) {
          rates.push_back(own[r].datagramsPerSecond);
          megabytes.push_back(own[r].megabytesPerSecond);
          losses.push_back(own[r].loss);
          cpus.push_back(own[r].cpuNanosPerDatagram);
          const auto bare = results.find("bare");
          if (bare != results.end() && bare->second[r].datagramsPerSecond > 0) {
            ratios.push_back(own[r].datagramsPerSecond / bare->second[r].datagramsPerSecond);
          }
          if (bare != results.end() && bare->second[r].cpuNanosPerDatagram > 0) {
            cpuRatios.push_back(own[r].cpuNanosPerDatagram / bare->second[r].cpuNanosPerDatagram);
          }
        }
        char ratio[64] = "-";
        if (!ratios.empty() && mode != "bare") {
          std::snprintf(ratio, sizeof ratio, "%.2f [%.2f, %.2f]", bench::Median(ratios),
                        bench::Smallest(ratios), bench::Largest(ratios));
        }
        char cpuRatio[32] = "-";
        if (!cpuRatios.empty() && mode != "bare") {
          std::snprintf(cpuRatio, sizeof cpuRatio, "%.2f", bench::Median(cpuRatios));
        }
        std::printf("| %lld | %lld | %s | %.0f | %.1f | %.1f %% | %s | %.0f | %s |\n", size,
                    senderCount, mode.c_str(), bench::Median(rates), bench::Median(megabytes),
                    100.0 * bench::Median(losses), ratio, bench::Median(cpus), cpuRatio);
        const double least = MustReach(mode, size);
        if (check && least > 0 && (ratios.empty() || bench::Median(ratios) < least)) {
          char text[128];
          std::snprintf(text, sizeof text, "%s at %lld B with %lld senders: %.2f, below %.2f",
                        mode.c_str(), size, senderCount,
                        ratios.empty() ? 0.0 : bench::Median(ratios), least);
          shortfalls.emplace_back(text);
        }
      }
      std::fflush(stdout);
    }
  }
  if (check) {
    std::printf("\ncheck: %s\n", shortfalls.empty() ? "every port mode reached its ratio"
                                                    : "below the ratio it must reach:");
    for (const std::string& shortfall : shortfalls) std::printf("  %s\n", shortfall.c_str());
    if (!shortfalls.empty() && !failed) return 3;
  }
  return failed ? 1 : 0;
}
