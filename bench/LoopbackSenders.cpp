/*
 * Floods one loopback UDP port from several threads and counts what the kernel accepts. The
 * constructor starts the threads, each running Run with its own socket and its own counter slot,
 * and hands them one common deadline. The owner reads those slots while the senders work, and Stop
 * raises a shared flag, joins the threads and returns the final sum. The free functions wrap the
 * socket and processor calls that the senders and the receivers use.
 */
#include "bench/LoopbackSenders.h"

#include <arpa/inet.h>  /* htonl(), htons() */
#include <netinet/in.h> /* sockaddr_in */
#include <pthread.h>    /* pthread_setaffinity_np() */
#include <sched.h>      /* cpu_set_t */
#include <sys/socket.h> /* socket(), bind(), connect(), send() */
#include <unistd.h>     /* close() */

#include <cstring>
#include <utility>

namespace bench {

// Address and port are taken in host byte order and converted here. The caller owns the returned
// descriptor and must close it.
int OpenUdpSocket(std::uint32_t address, std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(address);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// After a bind to port 0 this is how the number chosen by the kernel becomes known.
std::uint16_t LocalPort(int fd) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  return ntohs(local.sin_port);
}

std::uint16_t PickFreeUdpPort() {
  const int fd = OpenUdpSocket(INADDR_ANY, 0);
  if (fd < 0) return 0;
  const std::uint16_t port = LocalPort(fd);
  close(fd);
  return port;
}

void CloseSocket(int fd) {
  if (fd >= 0) close(fd);
}

// The result of the call is ignored: if the system refuses the processor, the thread keeps its
// previous placement.
void PinThisThread(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

LoopbackSenders::LoopbackSenders(std::uint16_t port, std::int32_t size, int threads,
                                 std::chrono::milliseconds limit, std::uint64_t maxPerThread,
                                 std::vector<long long> cpus)
    : cpus_(std::move(cpus)),
      counters_(std::make_unique<Counter[]>(static_cast<std::size_t>(threads))),
      count_(threads) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  threads_.reserve(static_cast<std::size_t>(threads));
  // A thread may run before the loop ends, so the counters and the processor list must be complete
  // by now.
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back(&LoopbackSenders::Run, this, i, port, size, deadline, maxPerThread);
  }
}

LoopbackSenders::~LoopbackSenders() { Stop(); }

std::uint64_t LoopbackSenders::Stop() {
  stop_.store(true, std::memory_order_relaxed);
  for (auto& thread : threads_) {
    // A joined thread is no longer joinable, so a repeated Stop only adds up the counters again.
    if (thread.joinable()) thread.join();
  }
  return Sent();
}

std::uint64_t LoopbackSenders::Sent() const {
  std::uint64_t total = 0;
  for (int i = 0; i < count_; ++i) total += counters_[static_cast<std::size_t>(i)].sent.load();
  return total;
}

std::vector<int> LoopbackSenders::ThreadIds() const {
  std::vector<int> ids;
  for (int i = 0; i < count_; ++i) {
    const int id = counters_[static_cast<std::size_t>(i)].threadId.load();
    // Zero marks a sender that has not yet stored its id.
    if (id != 0) ids.push_back(id);
  }
  return ids;
}

void LoopbackSenders::Run(int index, std::uint16_t port, std::int32_t size,
                          std::chrono::steady_clock::time_point deadline, std::uint64_t maxCount) {
  counters_[static_cast<std::size_t>(index)].threadId.store(static_cast<int>(gettid()));
  if (!cpus_.empty()) {
    // With processors 4 and 5, senders 0, 1 and 2 run on 4, 5 and 4.
    PinThisThread(static_cast<int>(cpus_[static_cast<std::size_t>(index) % cpus_.size()]));
  }
  const int fd = OpenUdpSocket(INADDR_LOOPBACK, 0);
  if (fd < 0) return;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A connected socket skips the route lookup of every send, so the senders cost less CPU
  // and the receiver stays the bottleneck.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
    close(fd);
    return;
  }
  std::vector<unsigned char> payload(static_cast<std::size_t>(size), 0x5A);
  auto& sent = counters_[static_cast<std::size_t>(index)].sent;
  std::uint64_t count = 0;
  const auto index32 = static_cast<std::uint32_t>(index);
  while (count < maxCount && !stop_.load(std::memory_order_relaxed)) {
    // Looking at the clock every 256 sends keeps its cost out of the loop.
    if ((count & 0xFF) == 0 && std::chrono::steady_clock::now() >= deadline) break;
    // A refused send leaves count unchanged, so the next attempt carries the same sequence number
    // and accepted datagrams are numbered without gaps. Both fields are in host byte order, and
    // the sequence wraps after 2^32 datagrams.
    if (payload.size() >= 8) {
      const auto sequence = static_cast<std::uint32_t>(count);
      std::memcpy(payload.data(), &index32, 4);
      std::memcpy(payload.data() + 4, &sequence, 4);
    }
    // A datagram that the receiving socket has no room for is dropped by the kernel after
    // send succeeded; that is the loss the programs report. A refused send is not counted.
    if (send(fd, payload.data(), payload.size(), 0) == static_cast<ssize_t>(payload.size())) {
      ++count;
      // Only this thread writes the slot, so storing the running total suffices and no atomic
      // addition is needed.
      sent.store(count, std::memory_order_relaxed);
    }
  }
  close(fd);
}

}  // namespace bench
