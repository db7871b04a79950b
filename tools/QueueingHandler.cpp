#include "tools/QueueingHandler.h"

#include <UDP/CPort.h>

#include <memory>
#include <new>

namespace udpport {
namespace {

// The plug-in allocates every block with ::operator new (count + 1 bytes or more, never a size
// we could pass back); it is ours to release.
struct PluginBlockDeleter {
  void operator()(std::uint8_t* block) const { ::operator delete(block); }
};

}  // namespace

void QueueingHandler::OnData(std::uint8_t* block, std::int32_t count) {
  std::unique_ptr<std::uint8_t, PluginBlockDeleter> owned(block);
  if (!owned || count < 1) return;
  ReceivedBlock received;
  received.when = std::chrono::system_clock::now();
  const char* peer = port_.GetPeerAddress();
  received.peer = peer != nullptr ? peer : "";
  ++handled_;
  if (echo_ && (!echoLimit_ || handled_ <= *echoLimit_)) {
    received.echoed = port_.Send(owned.get(), count);
  }
  received.bytes.assign(owned.get(), owned.get() + count);
  queue_.Push(std::move(received));
}

}  // namespace udpport
