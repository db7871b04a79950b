#include "tools/SignalWatch.h"

#include <sys/signalfd.h> /* signalfd() */
#include <unistd.h>       /* read(), close() */

#include <cerrno>

namespace udpport {
namespace {

sigset_t WatchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

SignalWatch::SignalWatch() : fd_(-1) {
  const sigset_t set = WatchedSignals();
  sigemptyset(&previous_);
  if (pthread_sigmask(SIG_BLOCK, &set, &previous_) != 0) return;
  fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

SignalWatch::~SignalWatch() {
  if (fd_ >= 0) close(fd_);
  // Signals still pending are delivered now, with their default action; that is what an
  // impatient second Ctrl-C during shutdown asks for.
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

int SignalWatch::Take() {
  if (fd_ < 0) return 0;
  signalfd_siginfo info{};
  ssize_t got = 0;
  do {
    got = read(fd_, &info, sizeof info);
  } while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo) : 0;
}

}  // namespace udpport
