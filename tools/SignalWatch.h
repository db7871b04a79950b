// Turns SIGINT, SIGTERM and SIGHUP into readable events on a descriptor (signalfd), so that
// Ctrl-C ends udpport through its main loop: the port is closed and destroyed as at the
// end of input, and no work is ever done in a signal handler.
//
// Construct it on the main thread before any other thread starts: the signals are blocked
// in the constructing thread, and threads started afterwards (the plug-in's receiver
// threads among them) inherit the mask, so the signals stay pending for the descriptor.
// The destructor restores the previous mask.
#ifndef TOOLS_SIGNALWATCH_H
#define TOOLS_SIGNALWATCH_H

#include <signal.h> /* sigset_t */

namespace udpport {

class SignalWatch {
 public:
  SignalWatch();
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  [[nodiscard]] bool IsValid() const { return fd_ >= 0; }
  // Readable when one of the signals is pending; for poll().
  int Fd() const { return fd_; }
  // The pending signal's number, taken; 0 when none is pending.
  int Take();

 private:
  sigset_t previous_;
  int fd_;
};

}  // namespace udpport

#endif  // TOOLS_SIGNALWATCH_H
