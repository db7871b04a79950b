// Calls a piece of work and swallows every exception it throws, except the unwinding by
// which a thread's cancellation ends it: that must go on, or the thread would neither end
// nor keep working (the runtime aborts the process when cancellation's unwinding is caught
// and not passed on).
//
// IsCancellationUnwinding tells that unwinding apart inside catch (...); each back end knows
// what its cancellation unwinds with.
//
// Example:
//   const bool threw = !port::platform::CallSwallowingExceptions([&] { callback(argument); });
#ifndef PORT_PLATFORM_SWALLOWEXCEPTIONS_H
#define PORT_PLATFORM_SWALLOWEXCEPTIONS_H

#include <utility>

namespace port::platform {

// Only inside a catch (...) handler: whether what it caught is the unwinding by which a
// cancellation ends the thread (Thread::RequestCancel). Such a handler must rethrow it.
bool IsCancellationUnwinding();

// True when the work returned normally, false when it threw (the exception is dropped).
template <typename Work>
bool CallSwallowingExceptions(Work&& work) {
  try {
    std::forward<Work>(work)();
    return true;
  } catch (...) {
    if (IsCancellationUnwinding()) {
      throw;
    }
    return false;
  }
}

}  // namespace port::platform

#endif  // PORT_PLATFORM_SWALLOWEXCEPTIONS_H
