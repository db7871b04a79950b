/*
 * Keeps running totals for the whole run beside a queue of the last second's arrivals, from which
 * Render works out the live rate, while Summary uses the totals and the start time alone.
 */
#include "tools/StatsLine.h"

#include <cstdio>

namespace udpport {

std::string FormatBytes(double bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  std::size_t unit = 0;
  // Stops at the last unit, so larger amounts stay in TiB. 1536 is divided once and gives "1.5
  // KiB"; 1023 stays "1023 B".
  while (bytes >= 1024.0 && unit + 1 < std::size(kUnits)) {
    bytes /= 1024.0;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%.0f B", bytes);
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", bytes, kUnits[unit]);
  }
  return text;
}

std::string FormatRate(double bytesPerSecond) { return FormatBytes(bytesPerSecond) + "/s"; }

void StatsLine::AddReceived(std::uint64_t bytes, Clock::time_point now) {
  ++receivedBlocks_;
  receivedBytes_ += bytes;
  lastSecond_.push_back({now, bytes});
  DropOld(now);
}

void StatsLine::AddSent(std::uint64_t bytes) {
  ++sentDatagrams_;
  sentBytes_ += bytes;
}

void StatsLine::DropOld(Clock::time_point now) {
  // Stops at the first sample young enough, which relies on callers passing times that do not go
  // back. A sample exactly one second old stays.
  while (!lastSecond_.empty() && now - lastSecond_.front().when > std::chrono::seconds(1)) {
    lastSecond_.pop_front();
  }
}

std::string StatsLine::Render(Clock::time_point now) {
  // Pruned here too, so the rate falls to zero when nothing more arrives.
  DropOld(now);
  std::uint64_t recentBytes = 0;
  // The window is one second long, so this sum serves as bytes per second without a division.
  for (const Sample& sample : lastSecond_) recentBytes += sample.bytes;
  return "received " + Counted(receivedBlocks_, noun_) + ", " +
         FormatBytes(static_cast<double>(receivedBytes_)) +
         "; last second: " + Counted(lastSecond_.size(), noun_) + ", " +
         FormatRate(static_cast<double>(recentBytes));
}

std::string Counted(std::uint64_t n, const std::string& noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

std::string StatsLine::Summary(Clock::time_point now) const {
  const double seconds = std::chrono::duration<double>(now - start_).count();
  char time[32];
  std::snprintf(time, sizeof time, "%.1f s", seconds);
  return "received " + Counted(receivedBlocks_, noun_) + " (" + Counted(receivedBytes_, "byte") +
         "), sent " + Counted(sentDatagrams_, "datagram") + " (" + Counted(sentBytes_, "byte") +
         ") in " + time;
}

}  // namespace udpport
