#include "tools/StderrSink.h"

#include <unistd.h> /* STDERR_FILENO */

#include "tools/WriteAll.h"

namespace udpport {
namespace {

// "清除数据接收缓冲区", receive buffer cleared: said by every port that closes.
const std::string kClearedNotice =
    "\xE6\xB8\x85\xE9\x99\xA4\xE6\x95\xB0\xE6\x8D\xAE\xE6\x8E\xA5\xE6\x94\xB6\xE7\xBC\x93"
    "\xE5\x86\xB2\xE5\x8C\xBA";

}  // namespace

void StderrSink::Say(const std::string& what) {
  if (quiet_) return;
  // One write for the whole line (shorter than PIPE_BUF), so that lines from several threads
  // do not mix. A failure leaves nobody to tell.
  const bool wait = wait_.load();
  static_cast<void>(WriteAll(STDERR_FILENO, "udpport: " + name_ + ": " + what + "\n",
                             wait ? signalFd_ : -1, wait ? kWaitForever : kNoWait));
}

void StderrSink::OnValue(std::int32_t value) { Say("value " + std::to_string(value)); }

void StderrSink::OnMessage(const std::string& text) {
  if (quiet_) return;
  const std::string decoded = gbk_.ToUtf8(text);
  if (!routine_ && decoded == kClearedNotice) return;
  Say(decoded);
}

void StderrSink::OnValues(std::int32_t a, std::int32_t b, std::int32_t c) {
  Say("values " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c));
}

void StderrSink::OnSignalA() { Say("signal A"); }

void StderrSink::OnSignalB() { Say("signal B"); }

}  // namespace udpport
