// The command line of udpport, parsed into plain values.
//
// GNU conventions (getopt_long): short options may be bundled (-xq) and take their value
// attached or apart (-r8000, -r 8000), long ones as --name=value or --name value, and "--"
// ends the options.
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
// --send-file with this name reads standard input.
inline constexpr const char* kStandardInput = "-";

struct Options {
  enum class Mode { kRun, kDemo, kHelp, kVersion };
  // What ends each line typed or piped in, in the datagram sent for it: the line end it had
  // (none for a last line without one), none, or LF or CR LF in place of its own.
  enum class LineEnd { kKeep, kNone, kLf, kCrLf };

  Mode mode = Mode::kRun;
  // Settings; unset ones come from the settings file, then from the plug-in's defaults.
  // The target as typed: IPv4 text, a host name (looked up at the start), or empty.
  std::optional<std::string> target;
  std::optional<std::int32_t> sendPort;
  std::optional<std::int32_t> receivePort;  // 0: a port the system picks
  std::string configFile;
  std::string pluginPath;  // empty: the libUDP.so beside udpport

  bool hex = false;     // hex input lines, hex-dump output
  bool raw = false;     // received payloads only, byte for byte, nothing added
  bool json = false;    // one JSON object a line per datagram, and one for the summary
  bool read = false;    // receive with Read: a byte stream, without boundaries or senders
  bool listen = false;  // receive only: standard input is not read
  bool echo = false;    // answer every datagram with its own bytes
  bool stats = false;
  bool quiet = false;  // no informational lines on standard error
  bool verbose = false;
  bool timestamps = false;  // the time of arrival before every record
  bool numeric = false;     // -n: host names are not looked up
  LineEnd lineEnd = LineEnd::kKeep;

  std::optional<std::int64_t> lingerMs;  // wait after the end of input
  std::optional<std::int64_t> idleMs;    // stop after this long with nothing received or sent
  std::optional<std::int64_t> count;     // stop after this many received datagrams

  std::string sendFile;  // kStandardInput: standard input, unchanged, in chunks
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

// A time: seconds, with a fraction if wanted ("0.5"), or a number with the unit ms, s, m or
// h ("250ms", "2m"); answered in milliseconds, at most a day.
[[nodiscard]] std::optional<std::int64_t> ParseTime(const std::string& text);

}  // namespace udpport

#endif  // TOOLS_OPTIONS_H
