#include "tools/WriteAll.h"

#include <limits.h> /* PIPE_BUF */
#include <poll.h>   /* poll() */
#include <unistd.h> /* write() */

#include <algorithm>
#include <cerrno>

namespace udpport {
namespace {

WriteResult WriteFrom(int fd, std::string_view text, int signalFd, int waitMs, std::size_t& done) {
  while (done < text.size()) {
    // A negative descriptor is left out by poll. Each write is at most PIPE_BUF bytes, which
    // a pipe that polls writable takes without blocking.
    pollfd fds[2] = {{fd, POLLOUT, 0}, {signalFd, POLLIN, 0}};
    const int ready = poll(fds, 2, waitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return WriteResult::kFailed;
    if ((fds[1].revents & POLLIN) != 0) return WriteResult::kInterrupted;
    if (ready == 0) return WriteResult::kStalled;
    const std::size_t piece = std::min<std::size_t>(text.size() - done, PIPE_BUF);
    const ssize_t n = write(fd, text.data() + done, piece);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0 && errno == EPIPE) return WriteResult::kClosed;
    if (n <= 0) return WriteResult::kFailed;
    done += static_cast<std::size_t>(n);
  }
  return WriteResult::kDone;
}

}  // namespace

WriteResult WriteAll(int fd, std::string_view text, int signalFd, int waitMs,
                     std::size_t* written) {
  std::size_t done = 0;
  const WriteResult result = WriteFrom(fd, text, signalFd, waitMs, done);
  if (written != nullptr) *written = done;
  return result;
}

}  // namespace udpport
