// Calls a piece of work and swallows every exception it throws, except the unwinding by
// which a thread's cancellation ends it: that must go on, or the thread would neither end
// nor keep working (the runtime aborts the process when cancellation's unwinding is caught
// and not passed on).
//
// Cancellation's unwinding is not a C++ exception of the program: inside catch (...) the
// runtime has no exception object for it, so std::current_exception() is empty. That tells
// it apart without naming the runtime's own tag type, whose catch clause binds a reference
// to no object (UndefinedBehaviorSanitizer reports that).
//
// Example:
//   const bool threw = !port::platform::CallSwallowingExceptions([&] { callback(argument); });
#ifndef PORT_PLATFORM_SWALLOWEXCEPTIONS_H
#define PORT_PLATFORM_SWALLOWEXCEPTIONS_H

#include <exception>
#include <utility>

namespace port::platform {

// True when the work returned normally, false when it threw (the exception is dropped).
template <typename Work>
bool CallSwallowingExceptions(Work&& work) {
  try {
    std::forward<Work>(work)();
    return true;
  } catch (...) {
    if (!std::current_exception()) {
      throw;  // Unwinding by cancellation (or another foreign unwinding): let it go on.
    }
    return false;
  }
}

}  // namespace port::platform

#endif  // PORT_PLATFORM_SWALLOWEXCEPTIONS_H
