// The listener udpport registers: every notification of the port goes to standard error,
// its text decoded from GBK; none with --quiet, for they only inform.
//
// The port calls it on whichever thread raised the notification, with no port lock held.
#ifndef TOOLS_STDERRSINK_H
#define TOOLS_STDERRSINK_H

#include <UDP/CPortSink.h>

#include <string>

#include "tools/GbkText.h"

namespace udpport {

class StderrSink final : public CPortSink {
 public:
  // `name` says which port speaks ("port" for one, "port 8000" in the demo).
  explicit StderrSink(std::string name, bool quiet = false)
      : name_(std::move(name)), quiet_(quiet) {}
  StderrSink(const StderrSink&) = delete;
  StderrSink& operator=(const StderrSink&) = delete;

  void OnValue(std::int32_t value) override;
  void OnMessage(const std::string& text) override;
  void OnValues(std::int32_t a, std::int32_t b, std::int32_t c) override;
  void OnSignalA() override;
  void OnSignalB() override;

 private:
  void Say(const std::string& what);

  std::string name_;
  bool quiet_;
  GbkText gbk_;
};

}  // namespace udpport

#endif  // TOOLS_STDERRSINK_H
