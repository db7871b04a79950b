// udpport: the reference host of the UDP port plug-in, and a small UDP tool.
#include <signal.h> /* signal(), SIGPIPE */

#include <UDP/Version.h>

#include <cstdio>
#include <span>
#include <string>

#include "tools/Demo.h"
#include "tools/HostSession.h"
#include "tools/Options.h"

int main(int argc, char** argv) {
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
