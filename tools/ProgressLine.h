// The progress of --send-file: a bar with bytes, datagrams, rate and time left for a
// terminal, and a one-line summary at the end.
//
//   [########............]  40%  1.2 MiB of 3.0 MiB  900 datagrams  2.1 MiB/s  0:01 left
//
// Times are passed in. Not thread-safe: the main loop alone updates and renders.
#ifndef TOOLS_PROGRESSLINE_H
#define TOOLS_PROGRESSLINE_H

#include <cstdint>
#include <string>

#include "tools/StatsLine.h"

namespace udpport {

class ProgressLine {
 public:
  // `totalBytes` 0 means unknown (a pipe or device), then no bar and no time left.
  ProgressLine(std::uint64_t totalBytes, Clock::time_point start)
      : totalBytes_(totalBytes), start_(start) {}
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void Add(std::uint64_t bytes) {
    bytes_ += bytes;
    ++datagrams_;
  }
  std::uint64_t Bytes() const { return bytes_; }
  std::uint64_t Datagrams() const { return datagrams_; }
  std::uint64_t TotalBytes() const { return totalBytes_; }

  std::string Render(Clock::time_point now) const;
  // "sent 3000000 bytes in 2143 datagrams in 1.4 s (2.0 MiB/s)", or "sent 1400 of 3000000
  // bytes ..." when it ended early; `failed` datagrams that were not sent are named too.
  std::string Summary(Clock::time_point now, std::uint64_t failed) const;

 private:
  std::uint64_t totalBytes_;
  Clock::time_point start_;
  std::uint64_t bytes_ = 0;
  std::uint64_t datagrams_ = 0;
};

}  // namespace udpport

#endif  // TOOLS_PROGRESSLINE_H
