#include "Port/Platform/ManualEvent.h"

#include <new> /* std::bad_alloc */

#include "Port/Platform/win32/Win32.h"

// A kernel event of manual reset. A name is the system's: every holder of an event of that
// name shares it, in this process and in others, while any handle to it is open.

namespace port::platform {

struct ManualEvent::State {
  explicit State(HANDLE h) : event(h) {}
  ~State() { CloseHandle(event); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  HANDLE event;
};

ManualEvent::ManualEvent() = default;

ManualEvent::~ManualEvent() = default;

bool ManualEvent::Open(const char* name, bool initiallySet) {
  if (state_ != nullptr) return false;
  // For a name that exists already the system opens that event and ignores the state.
  HANDLE const event = CreateEventA(nullptr, TRUE, initiallySet ? TRUE : FALSE, name);
  if (event == nullptr) return false;
  try {
    state_ = std::make_shared<State>(event);
  } catch (const std::bad_alloc&) {
    // Creation failure is a result for our callers, not an exception.
    CloseHandle(event);
    return false;
  }
  return true;
}

bool ManualEvent::Close() {
  if (state_ == nullptr) return false;
  state_.reset();
  return true;
}

bool ManualEvent::Set() { return state_ != nullptr && SetEvent(state_->event) != FALSE; }

bool ManualEvent::Reset() { return state_ != nullptr && ResetEvent(state_->event) != FALSE; }

bool ManualEvent::WaitFor(std::uint32_t milliseconds) {
  if (state_ == nullptr) return false;
  // Holding our own reference keeps the event alive for the whole wait.
  const std::shared_ptr<State> state = state_;
  const WaitResult result =
      WaitStoppable(state->event, milliseconds == kInfinite ? INFINITE : milliseconds);
  if (result == WaitResult::kStopRequested) ThrowStop();
  return result == WaitResult::kSignalled;
}

}  // namespace port::platform
