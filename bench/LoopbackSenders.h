// Sender threads that flood one port on 127.0.0.1 with datagrams of one size, and the few
// loopback socket and thread helpers the measurement programs share.
//
// Contract:
// - The constructor starts `threads` senders at once, each on its own socket. Each sends
//   as fast as the kernel takes datagrams until Stop, or until `limit` has passed or it has
//   sent `maxPerThread` datagrams, whichever comes first: a sender always stops by itself.
// - Stop (also run by the destructor) joins the senders and answers the number of datagrams
//   the kernel accepted from them; it may be called more than once.
// - Every datagram begins with its sender's index (4 bytes) and its sequence number within
//   that sender (4 bytes) when it is long enough to hold them.
// - One owning thread calls Stop and Sent.
#ifndef BENCH_LOOPBACKSENDERS_H
#define BENCH_LOOPBACKSENDERS_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace bench {

// A UDP socket bound to `address`:`port` (port 0: any free one); -1 on failure.
int OpenUdpSocket(std::uint32_t address, std::uint16_t port);
// The local port that `fd` is bound to; 0 on failure.
std::uint16_t LocalPort(int fd);
// A port number that was free on all interfaces a moment ago (for a port that binds it
// itself); 0 on failure.
std::uint16_t PickFreeUdpPort();
// Closes `fd` when it is not -1.
void CloseSocket(int fd);
// Keeps the calling thread on processor `cpu` from now on.
void PinThisThread(int cpu);

class LoopbackSenders {
 public:
  // Sender i runs on processor cpus[i % cpus.size()] when `cpus` is not empty.
  LoopbackSenders(std::uint16_t port, std::int32_t size, int threads,
                  std::chrono::milliseconds limit, std::uint64_t maxPerThread,
                  std::vector<long long> cpus = {});
  LoopbackSenders(const LoopbackSenders&) = delete;
  LoopbackSenders& operator=(const LoopbackSenders&) = delete;
  ~LoopbackSenders();

  std::uint64_t Stop();
  // Datagrams accepted so far.
  std::uint64_t Sent() const;
  // The system's thread ids of the sending threads that have started.
  std::vector<int> ThreadIds() const;

 private:
  // One cache line per counter, so that the senders do not slow each other down.
  struct alignas(64) Counter {
    std::atomic<std::uint64_t> sent{0};
    std::atomic<int> threadId{0};
  };

  void Run(int index, std::uint16_t port, std::int32_t size,
           std::chrono::steady_clock::time_point deadline, std::uint64_t maxCount);

  std::vector<long long> cpus_;

  std::atomic<bool> stop_{false};
  std::unique_ptr<Counter[]> counters_;
  int count_;
  // Last, so that the threads are joined before anything they use goes.
  std::vector<std::thread> threads_;
};

}  // namespace bench

#endif  // BENCH_LOOPBACKSENDERS_H
