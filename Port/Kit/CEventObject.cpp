#include "Port/Kit/CEventObject.h"

CEventObject::CEventObject() = default;

// Releasing here keeps a forgotten Close from leaking the event (and, for a named event,
// from keeping it shared for the rest of the process).
CEventObject::~CEventObject() = default;

bool CEventObject::Create(const char* name, bool initialState) {
  // Ignore the result: a wrapper that holds no event has nothing to let go of.
  static_cast<void>(event_.Close());
  return event_.Open(name, initialState);
}

bool CEventObject::Wait(std::uint32_t milliseconds) { return event_.WaitFor(milliseconds); }

bool CEventObject::Set() { return event_.Set(); }

bool CEventObject::Reset() { return event_.Reset(); }

bool CEventObject::Close() { return event_.Close(); }
