#include <memory>

#include "Port/UDP/CUdpPort.h"

void DeliverStaged(CUdpPort* port, void* context) {
  const std::int32_t staged = port->StagedSize();
  if (staged < 1) {
    return;
  }
  // One block for everything staged, with room for the zero byte behind the data. If it
  // cannot be had, std::bad_alloc goes to the receive loop with the bytes still staged.
  auto block = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(staged) + 1);
  // Fewer bytes than asked for only when a shutdown cleared the queue in between.
  const std::int32_t taken = port->ReadStaged(block.get(), staged);
  if (taken < 1) {
    return;
  }
  block[static_cast<std::size_t>(taken)] = 0;
  static_cast<CPortBase*>(context)->OnDataReceived(block.get(), taken);
}
