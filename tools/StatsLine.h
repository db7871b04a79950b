// Counts what udpport received and sent, for --stats: a live line (totals and the rate over
// the last second) and a summary line at exit.
//
// Times are passed in, so the lines depend on nothing but the calls. Not thread-safe: the
// main loop alone counts and renders.
#ifndef TOOLS_STATSLINE_H
#define TOOLS_STATSLINE_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

namespace udpport {

using Clock = std::chrono::steady_clock;

// "512 B", "1.5 KiB", "12.0 MiB"
std::string FormatBytes(double bytes);
// "1.5 KiB/s"
std::string FormatRate(double bytesPerSecond);
// "1 datagram", "2 datagrams": `n` and the noun, with an s unless n is 1.
std::string Counted(std::uint64_t n, const std::string& noun);

class StatsLine {
 public:
  // With `datagrams` false, what arrives is counted as reads of a byte stream (--read).
  explicit StatsLine(Clock::time_point start, bool datagrams = true)
      : start_(start), noun_(datagrams ? "datagram" : "read") {}
  StatsLine(const StatsLine&) = delete;
  StatsLine& operator=(const StatsLine&) = delete;

  void AddReceived(std::uint64_t bytes, Clock::time_point now);
  void AddSent(std::uint64_t bytes);

  std::uint64_t ReceivedBlocks() const { return receivedBlocks_; }
  std::uint64_t ReceivedBytes() const { return receivedBytes_; }
  std::uint64_t SentDatagrams() const { return sentDatagrams_; }
  std::uint64_t SentBytes() const { return sentBytes_; }

  // "received 12 datagrams, 4.1 KiB; last second: 3 datagrams, 1.0 KiB/s"
  std::string Render(Clock::time_point now);
  // "received 12 datagrams (4200 bytes), sent 3 datagrams (30 bytes) in 2.5 s"
  std::string Summary(Clock::time_point now) const;

 private:
  struct Sample {
    Clock::time_point when;
    std::uint64_t bytes;
  };
  void DropOld(Clock::time_point now);

  Clock::time_point start_;
  std::string noun_;
  std::uint64_t receivedBlocks_ = 0;
  std::uint64_t receivedBytes_ = 0;
  std::uint64_t sentDatagrams_ = 0;
  std::uint64_t sentBytes_ = 0;
  std::deque<Sample> lastSecond_;  // received blocks of the last second, oldest first
};

}  // namespace udpport

#endif  // TOOLS_STATSLINE_H
