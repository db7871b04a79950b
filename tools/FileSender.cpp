#include "tools/FileSender.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace udpport {

bool FileSender::Open(const std::string& path, std::int32_t chunk, std::optional<double> rate,
                      Clock::time_point start, std::string* error) {
  file_.open(path, std::ios::binary);
  if (!file_) {
    const int code = errno;
    *error = "cannot read '" + path + "': " + (code != 0 ? std::strerror(code) : "cannot open it");
    return false;
  }
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec)) {
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    totalBytes_ = ec ? 0 : size;
  }
  path_ = path;
  chunk_ = static_cast<std::size_t>(chunk);
  rate_ = rate;
  start_ = start;
  pieces_ = 0;
  done_ = false;
  return true;
}

Clock::time_point FileSender::NextDue() const {
  if (!rate_) return start_;
  const std::chrono::duration<double> offset(static_cast<double>(pieces_) / *rate_);
  return start_ + std::chrono::duration_cast<Clock::duration>(offset);
}

bool FileSender::Next(std::vector<std::uint8_t>* piece, std::string* error) {
  piece->resize(chunk_);
  file_.read(reinterpret_cast<char*>(piece->data()), static_cast<std::streamsize>(chunk_));
  const std::streamsize got = file_.gcount();
  if (file_.bad()) {
    *error = "reading '" + path_ + "' failed";
    piece->clear();
    done_ = true;
    return false;
  }
  piece->resize(static_cast<std::size_t>(got));
  if (got == 0) {
    done_ = true;
    return true;
  }
  ++pieces_;
  if (file_.eof()) done_ = true;
  return true;
}

}  // namespace udpport
