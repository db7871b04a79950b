// The data handler of --handler mode: takes each datagram from the plug-in and queues it,
// with its sender, for the main loop.
//
// OnData runs on the plug-in's receiver thread with the port's lock held, so it does only
// the light work: it asks the port for the sender (exactly this datagram's, since the
// receiver thread delivers one datagram at a time), moves the bytes into the queue and
// releases the plug-in's block. Printing and answering happen on the main loop; Open and
// the port's destruction are never called from here.
//
// The handler and the queue must outlive the port it is registered with.
#ifndef TOOLS_QUEUEINGHANDLER_H
#define TOOLS_QUEUEINGHANDLER_H

#include <UDP/CPortDataHandler.h>

#include "tools/BlockQueue.h"

class CPort;

namespace udpport {

class QueueingHandler final : public CPortDataHandler {
 public:
  QueueingHandler(CPort& port, BlockQueue& queue) : port_(port), queue_(queue) {}
  QueueingHandler(const QueueingHandler&) = delete;
  QueueingHandler& operator=(const QueueingHandler&) = delete;

  void OnData(std::uint8_t* block, std::int32_t count) override;

 private:
  CPort& port_;
  BlockQueue& queue_;
};

}  // namespace udpport

#endif  // TOOLS_QUEUEINGHANDLER_H
