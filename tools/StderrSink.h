// The listener udpport registers: every notification of the port goes to standard error,
// its text decoded from GBK; none with --quiet, for they only inform. The notice that the
// receive buffer was cleared, which closing the port always gives, is left out unless
// `routine` is true (--verbose).
//
// The port calls it on whichever thread raised the notification, with no port lock held.
// A line waits for a stalled standard error only until a signal is pending on `signalFd`
// or StopWaiting was called, so that no thread of the port's hangs there after Ctrl-C.
#ifndef TOOLS_STDERRSINK_H
#define TOOLS_STDERRSINK_H

#include <UDP/CPortSink.h>

#include <atomic>
#include <string>

#include "tools/GbkText.h"

namespace udpport {

class StderrSink final : public CPortSink {
 public:
  // `name` says which port speaks ("port" for one, "port 8000" in the demo).
  explicit StderrSink(std::string name, bool quiet = false, int signalFd = -1, bool routine = true)
      : name_(std::move(name)), quiet_(quiet), routine_(routine), signalFd_(signalFd) {}
  StderrSink(const StderrSink&) = delete;
  StderrSink& operator=(const StderrSink&) = delete;

  void OnValue(std::int32_t value) override;
  void OnMessage(const std::string& text) override;
  void OnValues(std::int32_t a, std::int32_t b, std::int32_t c) override;
  void OnSignalA() override;
  void OnSignalB() override;

  // From now on a line that standard error cannot take at once is left out. Any thread.
  void StopWaiting() { wait_.store(false); }

 private:
  void Say(const std::string& what);

  std::string name_;
  bool quiet_;
  bool routine_;
  int signalFd_;
  std::atomic<bool> wait_{true};
  GbkText gbk_;
};

}  // namespace udpport

#endif  // TOOLS_STDERRSINK_H
