// The data handler: takes each datagram from the plug-in and queues it, with its sender,
// for the main loop.
//
// OnData runs on the plug-in's receiver thread with the port's lock held, once for each
// datagram, so it does only the light work: it asks the port for the sender (exactly this
// datagram's while the call runs), answers it when asked to echo, moves the bytes into the
// queue and releases the plug-in's block. The answer is sent here, not on the main loop,
// because only during this call is the datagram's sender the port's last sender, where an
// answer to the last sender goes. Printing happens on the main loop; Open and the port's
// destruction are never called from here.
//
// While the port may call OnData, no other thread may ask the port for its sender: a call
// there could rewrite the address text that OnData is copying.
//
// With an echo limit, only the first that many datagrams are answered: udpport told to take
// N datagrams shows N and answers N, and what comes before it closes goes unanswered.
//
// The handler and the queue must outlive the port it is registered with.
#ifndef TOOLS_QUEUEINGHANDLER_H
#define TOOLS_QUEUEINGHANDLER_H

#include <UDP/CPortDataHandler.h>

#include <cstdint>
#include <optional>

#include "tools/BlockQueue.h"

class CPort;

namespace udpport {

class QueueingHandler final : public CPortDataHandler {
 public:
  QueueingHandler(CPort& port, BlockQueue& queue, bool echo = false,
                  std::optional<std::uint64_t> echoLimit = std::nullopt)
      : port_(port), queue_(queue), echo_(echo), echoLimit_(echoLimit) {}
  QueueingHandler(const QueueingHandler&) = delete;
  QueueingHandler& operator=(const QueueingHandler&) = delete;

  void OnData(std::uint8_t* block, std::int32_t count) override;

 private:
  CPort& port_;
  BlockQueue& queue_;
  bool echo_;
  std::optional<std::uint64_t> echoLimit_;
  std::uint64_t handled_ = 0;  // only the port's receiver thread calls OnData
};

}  // namespace udpport

#endif  // TOOLS_QUEUEINGHANDLER_H
