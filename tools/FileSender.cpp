#include "tools/FileSender.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace udpport {

bool FileSender::Open(const std::string& path, std::int32_t chunk, std::optional<double> rate,
                      Clock::time_point start, std::string* error) {
  // Only a regular file: opening a FIFO waits for a writer, and reading a pipe or a device
  // waits for its data, and neither wait could be interrupted with Ctrl-C.
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  if (ec) {
    *error = "cannot read '" + path + "': " + ec.message();
    return false;
  }
  if (!std::filesystem::is_regular_file(status)) {
    *error = "cannot send '" + path + "': it is not a regular file";
    return false;
  }
  file_.open(path, std::ios::binary);
  if (!file_) {
    const int code = errno;
    *error = "cannot read '" + path + "': " + (code != 0 ? std::strerror(code) : "cannot open it");
    return false;
  }
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  totalBytes_ = ec ? 0 : size;
  sentBytes_ = 0;
  path_ = path;
  chunk_ = static_cast<std::size_t>(chunk);
  pacer_ = Pacer(rate, start);
  done_ = false;
  return true;
}

Clock::time_point Pacer::NextDue() const {
  if (!rate_) return start_;
  const std::chrono::duration<double> offset(static_cast<double>(sent_) / *rate_);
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
  pacer_.Count();
  sentBytes_ += static_cast<std::uint64_t>(got);
  // Done with the last piece itself, also when the size is a multiple of the chunk: the read
  // that would find the end is not waited for at the pace of a piece.
  if (file_.eof() || sentBytes_ >= totalBytes_) done_ = true;
  return true;
}

}  // namespace udpport
