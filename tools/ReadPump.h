// Receives through CPort::Read on a thread of its own and queues each block read for the
// main loop.
//
// The port's receive buffer keeps no datagram boundaries: datagrams that arrive close
// together, from one sender or several, may come out of one Read as one block. So a block
// carries no sender: the port's last sender need not be the sender of its bytes.
//
// Start and Stop are called on the main thread. Stop returns once the thread has left
// Read (at most one Read time-out later); the port may be destroyed only after that. The
// destructor stops a running pump.
#ifndef TOOLS_READPUMP_H
#define TOOLS_READPUMP_H

#include <atomic>
#include <thread>

#include "tools/BlockQueue.h"

class CPort;

namespace udpport {

class ReadPump {
 public:
  ReadPump() = default;
  ~ReadPump() { Stop(); }
  ReadPump(const ReadPump&) = delete;
  ReadPump& operator=(const ReadPump&) = delete;

  void Start(CPort& port, BlockQueue& queue);
  void Stop();

 private:
  void Run(CPort& port, BlockQueue& queue);

  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: it goes first
};

}  // namespace udpport

#endif  // TOOLS_READPUMP_H
