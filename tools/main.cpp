// udpport: the reference host of the UDP port plug-in, and a small UDP tool.
#include <fcntl.h>  /* open(), fcntl() */
#include <signal.h> /* signal(), SIGPIPE */

#include <UDP/Version.h>

#include <cerrno>
#include <cstdio>
#include <span>
#include <string>

#include "tools/Demo.h"
#include "tools/HostSession.h"
#include "tools/Options.h"

namespace {

// Started with standard input, output or error closed, the next descriptor opened (the
// signal watch's, say) would take that number, and reads of input or writes of output would
// go to it. /dev/null holds each closed one of them instead.
void HoldClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      static_cast<void>(open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  HoldClosedStandardDescriptors();
  // A reader that goes away shows up as EPIPE from write(), which the session handles.
  signal(SIGPIPE, SIG_IGN);

  std::string error;
  const std::span<const char* const> args(argv + 1, static_cast<std::size_t>(argc - 1));
  const std::optional<udpport::Options> options = udpport::ParseOptions(args, &error);
  if (!options) {
    std::fprintf(stderr, "udpport: %s\nTry 'udpport --help' for the options.\n", error.c_str());
    return 2;
  }
  switch (options->mode) {
    case udpport::Options::Mode::kHelp:
      std::fputs(udpport::UsageText().c_str(), stdout);
      return 0;
    case udpport::Options::Mode::kVersion:
      std::printf("udpport %s\n", UDP_VERSION_STRING);
      return 0;
    case udpport::Options::Mode::kDemo:
      return udpport::RunDemo(*options);
    case udpport::Options::Mode::kRun:
      break;
  }
  udpport::HostSession session(*options);
  return session.Run();
}
