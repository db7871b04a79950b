// The host's data handler. When registered with CPort::SetDataHandler it takes every
// received datagram in place of the port's receive buffer.
//
// OnData runs on the port's receiver thread, with the port's base lock held: Read on other
// threads waits until it returns. From inside it the host may call Send, Read and the other
// light operations of the port, but never Open or the port's destruction, which wait for
// the receiver thread and so for the handler itself.
//
// Binary contract: slot 0 is virtual-table entry 0. No virtual destructor.
#ifndef UDP_CPORTDATAHANDLER_H
#define UDP_CPORTDATAHANDLER_H

#include <cstdint>

class CPortDataHandler {
 public:
  // Slot 0: `block` holds `count` (at least 1) data bytes followed by one zero byte. It was
  // allocated with ::operator new, of count + 1 bytes or up to twice that (the block the
  // datagram was received into, where it filled half of it), and now belongs to the handler,
  // which releases it with ::operator delete(block), the form without a size.
  virtual void OnData(std::uint8_t* block, std::int32_t count) = 0;

 protected:
  CPortDataHandler() = default;
  CPortDataHandler(const CPortDataHandler&) = default;
  CPortDataHandler& operator=(const CPortDataHandler&) = default;
  ~CPortDataHandler() = default;
};

#endif  // UDP_CPORTDATAHANDLER_H
