// A manual-reset event: Set leaves it signalled, releasing every waiter, until Reset.
//
// Given a name, every CEventObject of the process created with that name shares one event
// while any of them holds it (the first Create decides the initial state); without a name
// the event is private to the wrapper.
//
// Contract:
// - Any thread may Set, Reset or Wait on one event. Create and Close are called by the
//   wrapper's owner while no other thread uses this wrapper.
// - Wait(ms) answers true only when the event is signalled within ms milliseconds
//   (kInfinite: no limit); false on a time-out and when the wrapper holds no event.
// - Set, Reset and Close answer false when the wrapper holds no event.
// - Create on a wrapper that already holds an event lets go of that one first.
// - Destruction lets go of a held event, as Close does.
#ifndef PORT_KIT_CEVENTOBJECT_H
#define PORT_KIT_CEVENTOBJECT_H

#include <cstdint>

#include "Port/Platform/ManualEvent.h"

class CEventObject {
 public:
  static constexpr std::uint32_t kInfinite = port::platform::ManualEvent::kInfinite;

  CEventObject();
  ~CEventObject();
  CEventObject(const CEventObject&) = delete;
  CEventObject& operator=(const CEventObject&) = delete;

  // `name` null: a private event. True when the wrapper now holds an event.
  bool Create(const char* name, bool initialState);
  bool Wait(std::uint32_t milliseconds);
  bool Set();
  bool Reset();
  bool Close();

 private:
  port::platform::ManualEvent event_;
};

#endif  // PORT_KIT_CEVENTOBJECT_H
