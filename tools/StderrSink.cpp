#include "tools/StderrSink.h"

#include <unistd.h> /* STDERR_FILENO */

#include "tools/WriteAll.h"

namespace udpport {

void StderrSink::Say(const std::string& what) {
  if (quiet_) return;
  // One write for the whole line (shorter than PIPE_BUF), so that lines from several threads
  // do not mix. A failure leaves nobody to tell.
  const bool wait = wait_.load();
  static_cast<void>(WriteAll(STDERR_FILENO, "udpport: " + name_ + ": " + what + "\n",
                             wait ? signalFd_ : -1, wait));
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
