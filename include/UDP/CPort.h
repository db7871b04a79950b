// The port contract: the operation table through which a host drives every port.
//
// Binary contract: the virtual destructor comes first, then the thirteen operations in the
// order below. Nothing may be added, removed or reordered, because hosts are compiled
// separately against their own copy of this header. Under the Itanium C++ ABI (g++,
// clang++) the destructor takes two table entries, so slot N is table entry N + 1 for
// N >= 1; docs/hosts.md lists the entries for hosts that index the table by number.
//
// Results: booleans are one byte; counts are signed 32-bit, 0 when nothing was done.
// The port raises no exceptions of its own (LoadConfig passes on what the host's reader
// throws). Failures reach the host only as false, 0 or an empty text.
#ifndef UDP_CPORT_H
#define UDP_CPORT_H

#include <cstdint>

class CPortConfig;
class CPortDataHandler;
class CPortSink;

class CPort {
 public:
  // Slot 0. A port made by CreatePort is destroyed with `delete`, which also releases it.
  virtual ~CPort() = default;
  // Slot 1: whether the host opened the port and has not closed it since.
  virtual bool IsOpen() = 0;
  // Slot 2: the same answer as IsOpen.
  virtual bool IsActive() = 0;
  // Slot 3: tells the listener (OnMessage, "清除数据接收缓冲区" in GBK), then empties the
  // receive buffer.
  virtual void ClearReceiveBuffer() = 0;
  // Slot 4: binds the receive port and starts receiving. True at once when already open.
  virtual bool Open() = 0;
  // Slot 5: clears the open flag and the receive buffer; reception goes on until the next
  // Open or the port's destruction. Always true.
  virtual bool Close() = 0;
  // Slot 6: sends `data` as one datagram; true when all `count` bytes were sent.
  virtual bool Send(const std::uint8_t* data, std::int32_t count) = 0;
  // Slot 7: copies up to `count` received bytes into `dest` and answers how many. Waits up to
  // `timeoutMs` milliseconds only when nothing is buffered; a negative time-out never waits.
  virtual std::int32_t Read(std::uint8_t* dest, std::int32_t count, std::int32_t timeoutMs) = 0;
  // Slot 8: registers the listener (null unregisters). The port never releases it.
  virtual void SetSink(CPortSink* sink) = 0;
  // Slot 9: the last sender's address as dotted-quad text; valid as long as the port.
  virtual const char* GetPeerAddress() = 0;
  // Slot 10: registers the data handler (null unregisters). The port never releases it.
  virtual void SetDataHandler(CPortDataHandler* handler) = 0;
  // Slot 11: reads the settings again from `config`, each with its current value as default.
  virtual void LoadConfig(CPortConfig* config) = 0;
  // Slots 12 and 13: reserved; they answer false.
  virtual bool ReservedA(std::int32_t value) = 0;
  virtual bool ReservedB(std::int32_t a, std::int32_t b) = 0;

 protected:
  CPort() = default;
  CPort(const CPort&) = default;
  CPort& operator=(const CPort&) = default;
};

#endif  // UDP_CPORT_H
