#include "tools/ReadPump.h"

#include <UDP/CPort.h>

#include <vector>

#include "tools/Options.h"

namespace udpport {
namespace {

// Short enough that Stop is prompt, long enough that an idle pump costs nothing.
constexpr std::int32_t kReadTimeoutMs = 100;

}  // namespace

void ReadPump::Start(CPort& port, BlockQueue& queue) {
  Stop();
  stop_.store(false);
  thread_ = std::thread([this, &port, &queue] { Run(port, queue); });
}

void ReadPump::Stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

void ReadPump::Run(CPort& port, BlockQueue& queue) {
  // One datagram's worth at most, so a single datagram is never split by this side.
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(kMaxDatagram));
  while (!stop_.load()) {
    const std::int32_t got =
        port.Read(buffer.data(), static_cast<std::int32_t>(buffer.size()), kReadTimeoutMs);
    if (got <= 0) continue;
    ReceivedBlock block;
    block.when = std::chrono::system_clock::now();
    block.bytes.assign(buffer.begin(), buffer.begin() + got);
    queue.Push(std::move(block));
  }
}

}  // namespace udpport
