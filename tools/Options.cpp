#include "tools/Options.h"

#include <arpa/inet.h> /* inet_pton() */

#include <charconv>
#include <cmath>
#include <string_view>

namespace udpport {
namespace {

enum class Key {
  kTarget,
  kSendPort,
  kReceivePort,
  kConfig,
  kPlugin,
  kLinger,
  kCount,
  kSendFile,
  kChunk,
  kRate,
  kHex,
  kRaw,
  kHandler,
  kEcho,
  kStats,
  kQuiet,
  kHelp,
  kVersion
};

struct OptionEntry {
  std::string_view longName;
  char shortName;  // 0: none
  bool takesValue;
  Key key;
};

constexpr OptionEntry kOptionTable[] = {
    {"target", 't', true, Key::kTarget},
    {"send-port", 's', true, Key::kSendPort},
    {"receive-port", 'r', true, Key::kReceivePort},
    {"config", 'c', true, Key::kConfig},
    {"plugin", 0, true, Key::kPlugin},
    {"linger", 'l', true, Key::kLinger},
    {"count", 'n', true, Key::kCount},
    {"send-file", 'f', true, Key::kSendFile},
    {"chunk", 0, true, Key::kChunk},
    {"rate", 0, true, Key::kRate},
    {"hex", 'x', false, Key::kHex},
    {"raw", 0, false, Key::kRaw},
    {"handler", 0, false, Key::kHandler},
    {"echo", 'e', false, Key::kEcho},
    {"stats", 0, false, Key::kStats},
    {"quiet", 'q', false, Key::kQuiet},
    {"help", 'h', false, Key::kHelp},
    {"version", 'V', false, Key::kVersion},
};

const OptionEntry* FindLong(std::string_view name) {
  for (const OptionEntry& entry : kOptionTable) {
    if (entry.longName == name) return &entry;
  }
  return nullptr;
}

const OptionEntry* FindShort(char name) {
  for (const OptionEntry& entry : kOptionTable) {
    if (entry.shortName != 0 && entry.shortName == name) return &entry;
  }
  return nullptr;
}

std::optional<std::int64_t> ParseWhole(const std::string& text, std::int64_t low,
                                       std::int64_t high) {
  std::int64_t value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  auto [end, ec] = std::from_chars(first, last, value);
  if (text.empty() || ec != std::errc() || end != last || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

std::optional<double> ParseRate(const std::string& text) {
  double value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  auto [end, ec] = std::from_chars(first, last, value);
  if (text.empty() || ec != std::errc() || end != last || !std::isfinite(value) || value <= 0 ||
      value > 1e9) {
    return std::nullopt;
  }
  return value;
}

// Applies one option with its value (empty for flags). Answers false with `error` set.
bool Apply(const OptionEntry& entry, const std::string& shown, const std::string& value,
           Options& options, std::string* error) {
  auto fail = [&](const std::string& why) {
    *error = "option " + shown + ": " + why;
    return false;
  };
  switch (entry.key) {
    case Key::kTarget:
      if (!IsTargetText(value)) {
        return fail("'" + value + "' is not a dotted-quad IPv4 address such as 127.0.0.1");
      }
      options.target = value;
      return true;
    case Key::kSendPort:
    case Key::kReceivePort: {
      std::optional<std::int32_t> port = ParsePort(value);
      if (!port) return fail("'" + value + "' is not a port number (1 to 65535)");
      (entry.key == Key::kSendPort ? options.sendPort : options.receivePort) = *port;
      return true;
    }
    case Key::kConfig:
      if (value.empty()) return fail("needs a file name");
      options.configFile = value;
      return true;
    case Key::kPlugin:
      if (value.empty()) return fail("needs a file name");
      options.pluginPath = value;
      return true;
    case Key::kLinger: {
      std::optional<std::int64_t> ms = ParseWhole(value, 0, 24LL * 3600 * 1000);
      if (!ms) return fail("'" + value + "' is not a time in milliseconds (0 to 86400000)");
      options.lingerMs = *ms;
      return true;
    }
    case Key::kCount: {
      std::optional<std::int64_t> n = ParseWhole(value, 1, INT64_MAX);
      if (!n) return fail("'" + value + "' is not a positive count");
      options.count = *n;
      return true;
    }
    case Key::kSendFile:
      if (value.empty()) return fail("needs a file name");
      options.sendFile = value;
      return true;
    case Key::kChunk: {
      std::optional<std::int64_t> n = ParseWhole(value, 1, kMaxDatagram);
      if (!n) {
        return fail("'" + value + "' is not a datagram size (1 to " + std::to_string(kMaxDatagram) +
                    " bytes)");
      }
      options.chunk = static_cast<std::int32_t>(*n);
      return true;
    }
    case Key::kRate: {
      std::optional<double> r = ParseRate(value);
      if (!r) return fail("'" + value + "' is not a positive rate in datagrams per second");
      options.rate = *r;
      return true;
    }
    case Key::kHex:
      options.hex = true;
      return true;
    case Key::kRaw:
      options.raw = true;
      return true;
    case Key::kHandler:
      options.handler = true;
      return true;
    case Key::kEcho:
      options.echo = true;
      return true;
    case Key::kStats:
      options.stats = true;
      return true;
    case Key::kQuiet:
      options.quiet = true;
      return true;
    case Key::kHelp:
      options.mode = Options::Mode::kHelp;
      return true;
    case Key::kVersion:
      options.mode = Options::Mode::kVersion;
      return true;
  }
  return fail("not handled");
}

// Combinations that make no sense are refused rather than silently ignored.
bool CheckCombination(const Options& options, bool chunkGiven, std::string* error) {
  if (options.hex && options.raw) {
    *error = "--hex and --raw cannot be used together";
    return false;
  }
  if (options.sendFile.empty() && (chunkGiven || options.rate)) {
    *error = "--chunk and --rate only go with --send-file";
    return false;
  }
  if (options.mode == Options::Mode::kDemo) {
    const bool onlyDemoOptions = !options.target && options.configFile.empty() && !options.hex &&
                                 !options.raw && !options.handler && !options.echo &&
                                 !options.stats && !options.lingerMs && !options.count &&
                                 options.sendFile.empty();
    if (!onlyDemoOptions) {
      *error = "demo takes only --receive-port, --send-port, --plugin and --quiet";
      return false;
    }
    const std::int32_t first = options.receivePort.value_or(8000);
    const std::int32_t second = options.sendPort.value_or(9000);
    if (first == second) {
      *error = "demo needs two different ports (both are " + std::to_string(first) + ")";
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::int32_t> ParsePort(const std::string& text) {
  std::optional<std::int64_t> value = ParseWhole(text, 1, 65535);
  if (!value) return std::nullopt;
  return static_cast<std::int32_t>(*value);
}

bool IsTargetText(const std::string& text) {
  if (text.empty()) return true;
  in_addr address{};
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

std::optional<Options> ParseOptions(std::span<const char* const> args, std::string* error) {
  Options options;
  bool chunkGiven = false;
  bool sawPositional = false;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string arg = args[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      if (!sawPositional && arg == "demo") {
        sawPositional = true;
        options.mode = Options::Mode::kDemo;
        continue;
      }
      *error = "unexpected argument '" + arg + "'";
      return std::nullopt;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    const OptionEntry* entry = nullptr;
    std::string shown;
    std::optional<std::string> inlineValue;
    if (arg.starts_with("--")) {
      const std::size_t equals = arg.find('=');
      const std::string name =
          arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
      if (equals != std::string::npos) inlineValue = arg.substr(equals + 1);
      entry = FindLong(name);
      shown = "--" + name;
    } else if (arg.size() == 2) {
      entry = FindShort(arg[1]);
      shown = arg;
    }
    if (entry == nullptr) {
      *error = "unknown option '" + arg + "'";
      return std::nullopt;
    }
    std::string value;
    if (entry->takesValue) {
      if (inlineValue) {
        value = *inlineValue;
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        *error = "option " + shown + " needs a value";
        return std::nullopt;
      }
    } else if (inlineValue) {
      *error = "option " + shown + " takes no value";
      return std::nullopt;
    }
    if (entry->key == Key::kChunk) chunkGiven = true;
    const Options::Mode before = options.mode;
    if (!Apply(*entry, shown, value, options, error)) return std::nullopt;
    // --help and --version win over everything else, also over "demo".
    if (before == Options::Mode::kHelp || before == Options::Mode::kVersion) {
      options.mode = before;
    }
  }
  if (options.mode == Options::Mode::kHelp || options.mode == Options::Mode::kVersion) {
    return options;
  }
  if (!CheckCombination(options, chunkGiven, error)) return std::nullopt;
  return options;
}

std::string UsageText() {
  return R"(Usage: udpport [options]
       udpport demo [--receive-port A] [--send-port B] [--plugin PATH]

Sends and receives UDP datagrams through the libUDP.so plug-in. Every line typed (or read
from a pipe) is sent as one datagram; every block that arrives is printed with its sender.

Settings (options override the settings file; the plug-in's defaults fill in the rest:
target 127.0.0.1, send port 9000, receive port 8000):
  -t, --target IP          where to send (dotted quad); "" answers the last sender
  -s, --send-port PORT     destination port of what is sent
  -r, --receive-port PORT  local port to receive on (all interfaces)
  -c, --config FILE        settings file: TargetIP=, SendPort=, ReceivePort= lines, # comments
      --plugin PATH        the plug-in to load (default: the libUDP.so beside udpport)

Input and output:
  -x, --hex                input lines are hex bytes ("48 65 6c 6c 6f"); output is a hex dump
      --raw                print received payloads only, byte for byte
      --handler            receive through the data handler instead of Read (keeps the
                           boundaries of every datagram)
  -e, --echo               send every received block back (to the target, or to the last
                           sender when the target is "")
  -l, --linger MS          after the end of input, wait MS milliseconds for answers
                           (default 500; with --count, until that many have arrived)
  -n, --count N            stop after N received blocks
  -f, --send-file FILE     send FILE as datagrams instead of reading standard input
      --chunk N            datagram size for --send-file (default 1400, at most 65000)
      --rate R             at most R datagrams per second for --send-file
      --stats              live receive rate on a terminal, and a summary line at exit
  -q, --quiet              no informational lines on standard error
  -h, --help               this text
  -V, --version            the version

demo: two ports in this process (8000 and 9000, or the two given) exchange datagrams
through the plug-in and show each one with its sender.

Exit status: 0 done, 1 failed at run time (plug-in not loadable, port not opened, data not
sent), 2 usage error (bad option or settings file).
)";
}

}  // namespace udpport
