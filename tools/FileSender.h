// Reads a file in datagram-sized pieces for --send-file, and paces them when a rate is set.
//
//   FileSender file;
//   if (!file.Open(path, 1400, 100.0, start, &error)) ...
//   while (!file.Done()) {
//     wait until file.NextDue();           // now, when no rate is set
//     std::vector<std::uint8_t> piece;
//     if (!file.Next(&piece, &error)) ...  // a read error
//   }
//
// Not thread-safe; the main loop alone uses it.
#ifndef TOOLS_FILESENDER_H
#define TOOLS_FILESENDER_H

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tools/StatsLine.h"

namespace udpport {

// When the next of a run of datagrams is due at `rate` datagrams a second from `start`:
// the n-th at start + n / rate, so that a late pass catches up; at once without a rate.
class Pacer {
 public:
  Pacer() = default;
  Pacer(std::optional<double> rate, Clock::time_point start) : rate_(rate), start_(start) {}

  Clock::time_point NextDue() const;
  void Count() { ++sent_; }

 private:
  std::optional<double> rate_;
  Clock::time_point start_;
  std::uint64_t sent_ = 0;
};

class FileSender {
 public:
  FileSender() = default;
  FileSender(const FileSender&) = delete;
  FileSender& operator=(const FileSender&) = delete;

  [[nodiscard]] bool Open(const std::string& path, std::int32_t chunk, std::optional<double> rate,
                          Clock::time_point start, std::string* error);

  // The file's size when it was opened.
  std::uint64_t TotalBytes() const { return totalBytes_; }
  bool Done() const { return done_; }
  // When the next piece is due; the start time itself when no rate is set.
  Clock::time_point NextDue() const { return pacer_.NextDue(); }
  // The next piece, 1 to chunk bytes; false with `error` set when reading fails. Done()
  // becomes true with the last piece (a file that grew meanwhile is sent as it was opened),
  // or with an empty piece when the file is empty or shrank.
  [[nodiscard]] bool Next(std::vector<std::uint8_t>* piece, std::string* error);

 private:
  std::ifstream file_;
  std::string path_;
  std::size_t chunk_ = 0;
  Pacer pacer_;
  std::uint64_t totalBytes_ = 0;
  std::uint64_t sentBytes_ = 0;
  bool done_ = true;
};

}  // namespace udpport

#endif  // TOOLS_FILESENDER_H
