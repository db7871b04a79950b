#include "tools/StderrSink.h"

#include <unistd.h> /* write() */

#include <cerrno>

namespace udpport {

void StderrSink::Say(const std::string& what) {
  if (quiet_) return;
  // One write for the whole line, so that lines from several threads do not mix.
  const std::string line = "udpport: " + name_ + ": " + what + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // Standard error is gone; there is nobody left to tell.
    done += static_cast<std::size_t>(n);
  }
}

void StderrSink::OnValue(std::int32_t value) { Say("value " + std::to_string(value)); }

void StderrSink::OnMessage(const std::string& text) {
  if (!quiet_) Say(gbk_.ToUtf8(text));
}

void StderrSink::OnValues(std::int32_t a, std::int32_t b, std::int32_t c) {
  Say("values " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c));
}

void StderrSink::OnSignalA() { Say("signal A"); }

void StderrSink::OnSignalB() { Say("signal B"); }

}  // namespace udpport
