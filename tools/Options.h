// The command line of udpport, parsed into plain values.
//
// Parsing never prints and never exits: it answers the options, or false with one line
// of text that says what was wrong, so that main decides how to report it (exit code 2).
#ifndef TOOLS_OPTIONS_H
#define TOOLS_OPTIONS_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace udpport {

// The largest datagram payload the plug-in's receiver accepts; a longer datagram would end
// reception at a receiving port of the same kind, so udpport never sends one.
inline constexpr std::int32_t kMaxDatagram = 65000;
inline constexpr std::int32_t kDefaultChunk = 1400;
// How long udpport waits for answers after the end of its input when --linger is not given.
inline constexpr std::int64_t kDefaultLingerMs = 500;

struct Options {
  enum class Mode { kRun, kDemo, kHelp, kVersion };

  Mode mode = Mode::kRun;
  // Settings; unset ones come from the settings file, then from the plug-in's defaults.
  std::optional<std::string> target;
  std::optional<std::int32_t> sendPort;
  std::optional<std::int32_t> receivePort;
  std::string configFile;
  std::string pluginPath;  // empty: the libUDP.so beside udpport

  bool hex = false;      // hex input lines, hex-dump output
  bool raw = false;      // received payloads only, byte for byte, nothing added
  bool handler = false;  // receive through the data handler instead of Read
  bool echo = false;     // send every received block back
  bool stats = false;
  bool quiet = false;  // no informational lines on standard error

  std::optional<std::int64_t> lingerMs;  // wait after the end of input
  std::optional<std::int64_t> count;     // stop after this many received blocks

  std::string sendFile;
  std::int32_t chunk = kDefaultChunk;
  std::optional<double> rate;  // datagrams per second
};

// Parses `args` (argv without the program name). Answers nothing, with `error` set to one
// line, on any bad option or combination.
[[nodiscard]] std::optional<Options> ParseOptions(std::span<const char* const> args,
                                                  std::string* error);

// The text of --help.
std::string UsageText();

// Checks a decimal port number, 1 to 65535, with nothing around it.
[[nodiscard]] std::optional<std::int32_t> ParsePort(const std::string& text);

// True for dotted-quad IPv4 text (the plug-in never resolves host names) or empty text,
// which makes the port answer the last sender.
[[nodiscard]] bool IsTargetText(const std::string& text);

}  // namespace udpport

#endif  // TOOLS_OPTIONS_H
