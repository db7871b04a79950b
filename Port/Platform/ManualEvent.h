// A manual-reset event: once set it stays set, releasing every waiter, until it is reset.
//
// An event opened with a name is shared by every ManualEvent of the process opened with the
// same name while any of them holds it; the last Close (or destruction) removes it, and the
// next Open of that name makes a fresh one. An event opened without a name is private.
//
// Contract:
// - Open attaches a new or named event; it answers false when the object already holds one
//   or the event could not be made. For a named event that already exists, `initiallySet`
//   is ignored (its state is left as it is).
// - Set, Reset and WaitFor may be called from any thread on the same shared event (through
//   different ManualEvent objects). One ManualEvent object is used by one thread at a time
//   for Open and Close, and not destroyed while another thread waits through it.
// - WaitFor(ms) blocks until the event is set or ms milliseconds have passed (kInfinite:
//   no limit); it answers true only when the event was set. Time runs on the monotonic
//   clock, so a change of the wall clock neither shortens nor stretches a wait.
// - Every call on an object that holds no event answers false at once.
#ifndef PORT_PLATFORM_MANUALEVENT_H
#define PORT_PLATFORM_MANUALEVENT_H

#include <cstdint>
#include <memory>

namespace port::platform {

class ManualEvent {
 public:
  static constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

  ManualEvent();
  ~ManualEvent();
  ManualEvent(const ManualEvent&) = delete;
  ManualEvent& operator=(const ManualEvent&) = delete;

  // `name` null: a private event.
  [[nodiscard]] bool Open(const char* name, bool initiallySet);
  [[nodiscard]] bool IsOpen() const { return state_ != nullptr; }
  // Lets go of the event; false when none was held.
  bool Close();

  bool Set();
  bool Reset();
  [[nodiscard]] bool WaitFor(std::uint32_t milliseconds);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace port::platform

#endif  // PORT_PLATFORM_MANUALEVENT_H
