// The host's listener for notifications. The port calls it on the thread that raised the
// notification, with no port lock held (unless the host's data handler itself raised it, by
// calling ClearReceiveBuffer or Close: then it runs inside the handler, under the lock the
// handler holds). The library itself raises only OnMessage, from ClearReceiveBuffer, with an
// 18-byte GBK text (see CPort.h).
//
// Binary contract: slot N of this table is virtual-table entry N. Slots 0, 1, 2, 5 and 6
// are never called and keep their places. Every slot has an empty default, so a host
// overrides only what it listens to. No virtual destructor: the library never deletes it.
#ifndef UDP_CPORTSINK_H
#define UDP_CPORTSINK_H

#include <cstdint>
#include <string>

class CPortSink {
 public:
  virtual void ReservedSlot0() {}
  virtual void ReservedSlot1() {}
  virtual void ReservedSlot2() {}
  // Slot 3.
  virtual void OnValue(std::int32_t value) { static_cast<void>(value); }
  // Slot 4: `text` is valid only during the call.
  virtual void OnMessage(const std::string& text) { static_cast<void>(text); }
  virtual void ReservedSlot5() {}
  virtual void ReservedSlot6() {}
  // Slot 7: the three values in the order the port was given them.
  virtual void OnValues(std::int32_t a, std::int32_t b, std::int32_t c) {
    static_cast<void>(a);
    static_cast<void>(b);
    static_cast<void>(c);
  }
  // Slot 8.
  virtual void OnSignalA() {}
  // Slot 9.
  virtual void OnSignalB() {}

 protected:
  CPortSink() = default;
  CPortSink(const CPortSink&) = default;
  CPortSink& operator=(const CPortSink&) = default;
  ~CPortSink() = default;
};

#endif  // UDP_CPORTSINK_H
