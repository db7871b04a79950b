/*
 * Turns the totals that Add collects into text: Render describes a transfer under way, Summary a
 * finished or shortened one. Both only read the counters and take the current time from the
 * caller, so neither affects what the other answers. A total of zero leaves out the bar, the
 * percentage and the time left.
 */
#include "tools/ProgressLine.h"

#include <algorithm>
#include <cstdio>

namespace udpport {

std::string ProgressLine::Render(Clock::time_point now) const {
  constexpr int kBarWidth = 20;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  // The first moments give no rate worth showing: one datagram in no time is "infinitely" fast.
  const double rate = seconds >= 0.25 ? static_cast<double>(bytes_) / seconds : 0.0;
  std::string line;
  if (totalBytes_ > 0) {
    // Capped at 1 so that more bytes than announced still give a full bar; otherwise kBarWidth -
    // filled would go negative and its cast to size_t become a huge length. At 0.4, 8 of the 20
    // cells are filled.
    const double done =
        std::min(1.0, static_cast<double>(bytes_) / static_cast<double>(totalBytes_));
    const int filled = static_cast<int>(done * kBarWidth);
    // Built by appending: GCC 12 warns falsely (-Wrestrict) on "[" + std::string(...).
    line += '[';
    line.append(static_cast<std::size_t>(filled), '#');
    line.append(static_cast<std::size_t>(kBarWidth - filled), '.');
    line += "] ";
    char percent[8];
    std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(done * 100));
    line += percent;
    line += "  " + FormatBytes(static_cast<double>(bytes_)) + " of " +
            FormatBytes(static_cast<double>(totalBytes_));
  } else {
    line = FormatBytes(static_cast<double>(bytes_));
  }
  line += "  " + Counted(datagrams_, "datagram");
  if (rate > 0) line += "  " + FormatRate(rate);
  if (totalBytes_ > 0 && rate > 0 && bytes_ < totalBytes_) {
    // The conditions above keep the division from zero and the unsigned subtraction from wrapping.
    // Seconds are rounded down: 125.9 left shows as 2:05.
    const auto left = static_cast<long long>(static_cast<double>(totalBytes_ - bytes_) / rate);
    char eta[32];
    std::snprintf(eta, sizeof eta, "  %lld:%02lld left", left / 60, left % 60);
    line += eta;
  }
  return line;
}

std::string ProgressLine::Summary(Clock::time_point now, std::uint64_t failed) const {
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const double rate = seconds > 0 ? static_cast<double>(bytes_) / seconds : 0.0;
  char time[32];
  std::snprintf(time, sizeof time, "%.2f s", seconds);
  // A transfer cut short names what it should have been.
  const std::string amount = bytes_ < totalBytes_
                                 ? std::to_string(bytes_) + " of " + Counted(totalBytes_, "byte")
                                 : Counted(bytes_, "byte");
  std::string line = "sent " + amount + " in " + Counted(datagrams_, "datagram") + " in " + time +
                     " (" + FormatRate(rate) + ")";
  if (failed > 0) line += "; " + Counted(failed, "datagram") + " could not be sent";
  return line;
}

}  // namespace udpport
