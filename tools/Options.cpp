/*
 * Turns the command line into an Options value, or into one line of text saying why it is refused.
 * ParseOptions lets getopt_long walk the arguments and gives each option to Apply, which checks
 * its value alone; the words left over go to ApplyPositional, which may fill in the target, a port
 * or demo mode. CheckCombination comes last, since it weighs the results of both against each
 * other. The first refusal sets the error text and ends the parse. The usage text at the end is a
 * plain constant.
 */
#include "tools/Options.h"

#include <getopt.h> /* getopt_long() */

#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

#include "tools/TargetAddress.h"

namespace udpport {
namespace {

// Values of the options that have no short letter; above every character.
enum LongOnly : int {
  // Starting at 256 lets Apply switch on one int for both kinds of option: a letter is its own
  // character code, and no value here can equal one. OptionError relies on it too, taking an
  // optopt from kConfig up as a known long option, so kConfig must stay the smallest.
  kConfig = 256,
  kPlugin,
  kLinger,
  kChunk,
  kRate,
  kRaw,
  kRead,
  kHandler,
  kStats,
  kEol,
  kTimestamps,
  kJson,
};

// The leading ':' makes getopt_long answer ':' rather than '?' when a value is missing, which is
// how OptionError tells the two apart. A letter followed by ':' takes a value. -p has no long name
// and shares its case in Apply with -r.
constexpr const char* kShortOptions = ":t:s:r:p:lxew:c:f:CvqunhV";

// With a null third field, getopt_long answers the fourth, which is the key Apply switches on, so
// a new entry needs a case there. Unique beginnings of a name are accepted too: --rec means
// --receive-port. A new name can therefore make a shortened form ambiguous that worked before. The
// entry of nulls marks the end of the table.
const option kLongOptions[] = {
    {"target", required_argument, nullptr, 't'},
    {"send-port", required_argument, nullptr, 's'},
    {"receive-port", required_argument, nullptr, 'r'},
    {"config", required_argument, nullptr, kConfig},
    {"plugin", required_argument, nullptr, kPlugin},
    {"listen", no_argument, nullptr, 'l'},
    {"hex", no_argument, nullptr, 'x'},
    {"raw", no_argument, nullptr, kRaw},
    {"json", no_argument, nullptr, kJson},
    {"read", no_argument, nullptr, kRead},
    {"handler", no_argument, nullptr, kHandler},
    {"echo", no_argument, nullptr, 'e'},
    {"eol", required_argument, nullptr, kEol},
    {"crlf", no_argument, nullptr, 'C'},
    {"linger", required_argument, nullptr, kLinger},
    {"idle", required_argument, nullptr, 'w'},
    {"count", required_argument, nullptr, 'c'},
    {"send-file", required_argument, nullptr, 'f'},
    {"chunk", required_argument, nullptr, kChunk},
    {"rate", required_argument, nullptr, kRate},
    {"stats", no_argument, nullptr, kStats},
    {"timestamps", no_argument, nullptr, kTimestamps},
    {"verbose", no_argument, nullptr, 'v'},
    {"quiet", no_argument, nullptr, 'q'},
    {"udp", no_argument, nullptr, 'u'},
    {"numeric", no_argument, nullptr, 'n'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// The option as the user wrote it, for messages: "--count" or "-c".
std::string Shown(int key, int longIndex) {
  // The index is set only for long options and stays at the caller's -1 for letters. The name
  // comes from the table, so a shortened --cou is reported as --count.
  if (longIndex >= 0) return std::string("--") + kLongOptions[longIndex].name;
  return std::string("-") + static_cast<char>(key);
}

// What getopt_long found wrong with `given` (the argument it stopped at), as one line.
std::string OptionError(int key, const char* given) {
  const std::string_view text = given;
  const bool isLong = text.starts_with("--");
  const std::string name(text.substr(0, text.find('=')));
  // optopt is the letter that lacks its value. A long option is named from the argument itself,
  // since its key may lie above the character range.
  if (key == ':') {
    return "option " + (isLong ? name : std::string("-") + static_cast<char>(optopt)) +
           " needs a value";
  }
  // A known option with a value it does not take: getopt names it in optopt.
  const bool known =
      optopt >= kConfig || (optopt > 0 && std::strchr(kShortOptions, optopt) != nullptr);
  // For --hex=1, getopt_long sets optopt to 'x', and the name was cut at '=' to --hex.
  if (isLong && known) return "option " + name + " takes no value";
  if (!isLong && optopt > 0)
    return std::string("unknown option '-") + static_cast<char>(optopt) + "'";
  // What is left is a long name that getopt_long could not settle; the table shows whether it fits
  // several names or none. --re gives "ambiguous option '--re' (--receive-port, --read?)", while
  // --foo begins no name and is unknown.
  std::string matches;
  for (const option& entry : kLongOptions) {
    if (entry.name != nullptr && std::string_view(entry.name).starts_with(name.substr(2))) {
      matches += (matches.empty() ? " (--" : ", --") + std::string(entry.name);
    }
  }
  if (!matches.empty()) return "ambiguous option '" + name + "'" + matches + "?)";
  return "unknown option '" + name + "'";
}

std::optional<std::int64_t> ParseWhole(const std::string& text, std::int64_t low,
                                       std::int64_t high) {
  // The whole text must be a decimal number: from_chars takes no leading space or plus sign, it
  // must stop at the very end ("80x" stops at the x), and a value too large for 64 bits comes back
  // as an error instead of wrapping. Both bounds belong to the range.
  std::int64_t value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  auto [end, ec] = std::from_chars(first, last, value);
  if (text.empty() || ec != std::errc() || end != last || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

// Zero passes, despite the name: a caller that needs more must test for it, as --rate does.
// from_chars also reads "inf" and "nan", hence the test with isfinite, and it takes exponents, so
// 1e3 is 1000.
std::optional<double> ParsePositive(std::string_view text, double high) {
  double value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  auto [end, ec] = std::from_chars(first, last, value);
  if (text.empty() || ec != std::errc() || end != last || !std::isfinite(value) || value < 0 ||
      value > high) {
    return std::nullopt;
  }
  return value;
}

struct Parsed {
  Options options;
  // Tells --chunk with the default size from no --chunk at all, which options.chunk cannot, so
  // that CheckCombination can refuse it without --send-file.
  bool chunkGiven = false;
  std::vector<std::string> positional;
};

// Why `word`, where the target belongs, is refused, or empty when it is not.
std::string BadTarget(const std::string& word) {
  if (IsTargetText(word) || IsHostName(word)) return "";
  // DottedQuad serves the message only: the word is refused already, and showing all four numbers
  // tells the user which address a short spelling stands for.
  const std::optional<std::string> quad = DottedQuad(word);
  if (quad) {
    return "'" + word + "' is not an IPv4 address that can be sent to (it is " + *quad + ")";
  }
  return "'" + word + "' is not an IPv4 address such as 127.0.0.1, nor a host name";
}

// Applies one option with its value (null for flags). Answers false with `error` set.
bool Apply(int key, const std::string& shown, const char* text, Parsed& parsed,
           std::string* error) {
  // Each case checks its own value and assigns over what was there, so the last of a repeated
  // option wins: -c 3 -c 5 leaves a count of 5. Conflicts between different options are left to
  // CheckCombination.
  Options& options = parsed.options;
  const std::string value = text != nullptr ? text : "";
  // Always answers false, so that a case can set the message and leave in one return statement.
  auto fail = [&](const std::string& why) {
    *error = "option " + shown + ": " + why;
    return false;
  };
  auto time = [&](std::optional<std::int64_t>& into) {
    std::optional<std::int64_t> ms = ParseTime(value);
    if (!ms) {
      return fail("'" + value +
                  "' is not a time: seconds (0.5), or with a unit: 250ms, 2s, 5m, 1h "
                  "(at most a day)");
    }
    into = *ms;
    return true;
  };
  switch (key) {
    case 't':
      if (const std::string bad = BadTarget(value); !bad.empty()) return fail(bad);
      options.target = value;
      return true;
    case 's': {
      std::optional<std::int32_t> port = ParsePort(value);
      if (!port) return fail("'" + value + "' is not a port number (1 to 65535)");
      options.sendPort = *port;
      return true;
    }
    // ParsePort starts at 1, so 0 is let in by its exact spelling; "00" is refused.
    case 'r':
    case 'p': {
      // 0 lets the system pick the port, as the plug-in allows.
      std::optional<std::int32_t> port =
          value == "0" ? std::optional<std::int32_t>(0) : ParsePort(value);
      if (!port) return fail("'" + value + "' is not a port number (0 to 65535)");
      options.receivePort = *port;
      return true;
    }
    case kConfig:
      if (value.empty()) return fail("needs a file name");
      options.configFile = value;
      return true;
    case kPlugin:
      if (value.empty()) return fail("needs a file name");
      options.pluginPath = value;
      return true;
    case 'l':
      options.listen = true;
      return true;
    case 'x':
      options.hex = true;
      return true;
    case kRaw:
      options.raw = true;
      return true;
    case kJson:
      options.json = true;
      return true;
    case kRead:
      options.read = true;
      return true;
    case kHandler:
      // One record per datagram, through the data handler, is what udpport does anyway.
      return true;
    case 'e':
      options.echo = true;
      return true;
    case kEol:
      if (value == "keep") {
        options.lineEnd = Options::LineEnd::kKeep;
      } else if (value == "none") {
        options.lineEnd = Options::LineEnd::kNone;
      } else if (value == "lf") {
        options.lineEnd = Options::LineEnd::kLf;
      } else if (value == "crlf") {
        options.lineEnd = Options::LineEnd::kCrLf;
      } else {
        return fail("'" + value + "' is not a line end: keep, none, lf or crlf");
      }
      return true;
    case 'C':
      options.lineEnd = Options::LineEnd::kCrLf;
      // Shares its field with --eol, so whichever of the two comes last on the command line
      // counts.
      return true;
    case kLinger:
      return time(options.lingerMs);
    case 'w':
      if (!time(options.idleMs)) return false;
      // The time is already rounded to whole milliseconds, so 0.0001 (0.1 ms) has become 0 and is
      // refused too. --linger has no such test and may be 0.
      if (*options.idleMs == 0) return fail("needs a time above 0");
      return true;
    case 'c': {
      std::optional<std::int64_t> n = ParseWhole(value, 1, INT64_MAX);
      if (!n) return fail("'" + value + "' is not a positive count");
      options.count = *n;
      return true;
    }
    case 'f':
      if (value.empty()) return fail("needs a file name, or - for standard input");
      options.sendFile = value;
      return true;
    case kChunk: {
      std::optional<std::int64_t> n = ParseWhole(value, 1, kMaxDatagram);
      if (!n) {
        return fail("'" + value + "' is not a datagram size (1 to " + std::to_string(kMaxDatagram) +
                    " bytes)");
      }
      options.chunk = static_cast<std::int32_t>(*n);
      parsed.chunkGiven = true;
      return true;
    }
    case kRate: {
      std::optional<double> r = ParsePositive(value, 1e9);
      if (!r || *r <= 0)
        return fail("'" + value + "' is not a positive rate in datagrams per second");
      options.rate = *r;
      return true;
    }
    case kStats:
      options.stats = true;
      return true;
    case kTimestamps:
      options.timestamps = true;
      return true;
    case 'v':
      options.verbose = true;
      return true;
    case 'q':
      options.quiet = true;
      return true;
    case 'u':
      // nc's habit: udpport speaks UDP only.
      return true;
    case 'n':
      options.numeric = true;
      return true;
    case 'h':
      options.mode = Options::Mode::kHelp;
      return true;
    case 'V':
      // --help wins in either order: -h -V and -V -h both end in kHelp.
      if (options.mode != Options::Mode::kHelp) options.mode = Options::Mode::kVersion;
      return true;
    default:
      // Reached only by a key that stands in the option tables but has no case above.
      return fail("not handled");
  }
}

// The words after the options: "demo", or a port to listen on (-l PORT), or where to send
// (IP [PORT]), as nc takes them.
bool ApplyPositional(Parsed& parsed, std::string* error) {
  Options& options = parsed.options;
  std::vector<std::string>& words = parsed.positional;
  // Only the first word can mean demo mode, so a host of that name has to be given with --target.
  // The word is taken out, and any other word beside it is then unexpected.
  if (!words.empty() && words.front() == "demo") {
    options.mode = Options::Mode::kDemo;
    words.erase(words.begin());
  }
  auto unexpected = [&](const std::string& word) {
    *error = "unexpected argument '" + word + "'";
    return false;
  };
  if (words.empty()) return true;
  if (options.mode == Options::Mode::kDemo) return unexpected(words.front());
  // A port given both as an option and as a word is accepted when the two agree: -l -p 8000 8000
  // passes, -l -p 8000 9000 is refused. A word cannot be port 0; that takes -r or -p.
  auto port = [&](const std::string& word, std::optional<std::int32_t>& into, const char* what) {
    std::optional<std::int32_t> value = ParsePort(word);
    if (!value) {
      *error = "'" + word + "' is not a port number (1 to 65535)";
      return false;
    }
    if (into && *into != *value) {
      *error = std::string("the ") + what + " is given twice (" + std::to_string(*into) + " and " +
               word + ")";
      return false;
    }
    into = *value;
    return true;
  };
  // The empty word is ruled out first: --target '' has a meaning of its own (answer the last
  // sender), but an empty word names no place to send to.
  auto isAddress = [](const std::string& word) {
    return !word.empty() && (IsTargetText(word) || IsHostName(word));
  };
  if (options.listen) {
    // nc -l takes an address to listen on; the plug-in always listens on every one.
    if (isAddress(words[0]) && !IsBareNumber(words[0])) {
      *error = "the plug-in listens on every interface: '" + words[0] +
               "' cannot be chosen (udpport -l " + (words.size() > 1 ? words[1] : "PORT") + ")";
      return false;
    }
    if (words.size() > 1) return unexpected(words[1]);
    return port(words[0], options.receivePort, "receive port");
  }
  if (words.size() > 2) return unexpected(words[2]);
  std::string where = words[0];
  // IP:PORT, as socat writes it.
  const std::size_t colon = where.find(':');
  if (colon != std::string::npos && where.find(':', colon + 1) == std::string::npos) {
    if (words.size() > 1) return unexpected(words[1]);
    words.push_back(where.substr(colon + 1));
    where.resize(colon);
  }
  // Must come before the address tests: inet_aton takes a bare number as an address, so the 9000
  // of udpport 9000 could otherwise become the target 0.0.35.40.
  if (IsBareNumber(where)) {
    *error = "'" + where + "' is a number where the address belongs (udpport 127.0.0.1 " + where +
             " sends to that port; udpport -l " + where + " receives on it)";
    return false;
  }
  // A word that reads as an address but cannot be sent to gets the same message as with --target,
  // which spells out the address; the general message below is for the rest.
  if (!isAddress(where) && DottedQuad(where)) {
    *error = BadTarget(where);
    return false;
  }
  if (!isAddress(where)) {
    *error = "unexpected argument '" + where +
             "' (where to send is an IPv4 address or a host name, then a port if wanted)";
    return false;
  }
  if (options.target && *options.target != where) {
    *error = "the target is given twice ('" + *options.target + "' and '" + where + "')";
    return false;
  }
  options.target = where;
  // Without a second word the send port stays as the options left it.
  return words.size() < 2 || port(words[1], options.sendPort, "send port");
}

// Combinations that make no sense are refused rather than silently ignored.
bool CheckCombination(const Parsed& parsed, std::string* error) {
  // Sees the command line only: options.configFile is just a name here, and what the file says is
  // not weighed. When several conflicts are present, the first in the order below is the one
  // reported.
  const Options& options = parsed.options;
  auto refuse = [&](const char* why) {
    *error = why;
    return false;
  };
  if (options.hex && options.raw) return refuse("--hex and --raw cannot be used together");
  if (options.json && (options.hex || options.raw)) {
    return refuse("--json is a format of its own: not with --hex or --raw");
  }
  if (options.json && options.read) {
    return refuse(
        "--json shows datagrams, which --read cannot tell apart (it reads a byte stream)");
  }
  if (options.json && options.timestamps) {
    return refuse("--json gives every datagram its time already: leave out --timestamps");
  }
  if (options.numeric && options.target && !IsTargetText(*options.target)) {
    *error = "'" + *options.target + "' is a host name, and -n looks up none";
    return false;
  }
  // receivePort is an optional, and an empty one does not equal 0: -l without a port passes, and
  // only a 0 given by the user is refused.
  if (options.listen && options.receivePort == 0) {
    return refuse("--listen needs a port to receive on: with port 0 nobody knows where to send");
  }
  if (options.sendFile.empty() && (parsed.chunkGiven || options.rate)) {
    return refuse("--chunk and --rate only go with --send-file");
  }
  if (options.listen && !options.sendFile.empty()) {
    return refuse("--listen only receives; --send-file sends");
  }
  if (options.listen && options.lingerMs) {
    return refuse("--linger waits after the end of input, which --listen does not read");
  }
  // Since keep is also the default, an explicit --eol keep looks the same as no --eol and passes,
  // here and with --hex below.
  if (!options.sendFile.empty() && options.lineEnd != Options::LineEnd::kKeep) {
    return refuse("--send-file sends bytes unchanged: --eol and --crlf are for lines");
  }
  if (options.hex && options.lineEnd != Options::LineEnd::kKeep) {
    return refuse("--eol and --crlf go with text lines, not with --hex");
  }
  if ((options.raw || options.read) && options.timestamps) {
    return refuse("--timestamps goes with records, which --raw and --read do not print");
  }
  if (options.read && options.count) {
    return refuse(
        "--count counts datagrams, which --read cannot tell apart (it reads a byte stream)");
  }
  // Only a target given as '' asks for the last sender. With a named target the answers have a
  // fixed destination, so --echo and --read may go together.
  if (options.read && options.echo && options.target && options.target->empty()) {
    return refuse(
        "--echo to the last sender needs one record per datagram: leave out --read, which "
        "cannot tell whose bytes it read");
  }
  if (options.mode == Options::Mode::kDemo) {
    // --chunk and --rate need no entry in this list: without --send-file, which is on it, they
    // were refused above.
    const bool onlyDemoOptions =
        !options.target && options.configFile.empty() && !options.hex && !options.raw &&
        !options.read && !options.listen && !options.echo && !options.stats && !options.lingerMs &&
        !options.idleMs && !options.count && options.sendFile.empty() && !options.timestamps &&
        !options.json && options.lineEnd == Options::LineEnd::kKeep;
    if (!onlyDemoOptions) {
      return refuse("demo takes only --receive-port, --send-port, --plugin and --quiet");
    }
    // The defaults take part in the comparison, so demo -s 8000 is refused: the receive port, not
    // given, is 8000 as well. The send port needs no test for 0, since ParsePort does not let 0
    // through.
    const std::int32_t first = options.receivePort.value_or(8000);
    if (first == 0) return refuse("demo needs ports of its own: not 0");
    const std::int32_t second = options.sendPort.value_or(9000);
    if (first == second) {
      *error = "demo needs two different ports (both are " + std::to_string(first) + ")";
      return false;
    }
  }
  return true;
}

}  // namespace

// Takes 1 to 65535. Port 0 is left out because nothing can be sent to it; where it is allowed, for
// -r and -p, the caller tests for it first.
std::optional<std::int32_t> ParsePort(const std::string& text) {
  std::optional<std::int64_t> value = ParseWhole(text, 1, 65535);
  if (!value) return std::nullopt;
  return static_cast<std::int32_t>(*value);
}

// Answers whole milliseconds. 250ms loses its suffix and is scaled by 1; 5m gives 300000; 0.5 has
// no suffix and counts as seconds, giving 500. A unit alone leaves an empty number, which
// ParsePositive refuses, as it does a number with a space before the unit.
std::optional<std::int64_t> ParseTime(const std::string& text) {
  struct Unit {
    std::string_view suffix;
    double ms;
  };
  // "ms" before "s", "m" and "h" after it: the first suffix that fits is taken.
  static constexpr Unit kUnits[] = {{"ms", 1}, {"s", 1000}, {"m", 60000}, {"h", 3600000}};
  constexpr double kDayMs = 24.0 * 3600 * 1000;
  std::string_view number = text;
  double scale = 1000;
  for (const Unit& unit : kUnits) {
    if (number.ends_with(unit.suffix)) {
      number.remove_suffix(unit.suffix.size());
      scale = unit.ms;
      break;
    }
  }
  std::optional<double> value = ParsePositive(number, kDayMs);
  // ParsePositive bounded the bare number, so the scaled value needs a test of its own: 25h passes
  // there as 25 but comes to 90000000 ms, above the 86400000 of a day. The first bound also keeps
  // the product far from overflowing.
  if (!value || *value * scale > kDayMs) return std::nullopt;
  return static_cast<std::int64_t>(std::llround(*value * scale));
}

std::optional<Options> ParseOptions(std::span<const char* const> args, std::string* error) {
  // getopt_long reorders its vector: it gets a copy, led by the program's name.
  std::vector<std::string> storage{"udpport"};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of storage, so storage must not grow or be changed from
  // here on. The null added after them ends the vector as it ends main's argv, and argc does not
  // count it.
  for (std::string& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(storage.size());

  Parsed parsed;
  optind = 0;  // 0, not 1: getopt starts afresh, also after an earlier parse
  opterr = 0;  // errors are said here, not printed by getopt
  for (;;) {
    // Set back to -1 in every round: getopt_long writes it only for long options, and an index
    // left from an earlier one would make Shown name the wrong option.
    int longIndex = -1;
    const int key = getopt_long(argc, argv.data(), kShortOptions, kLongOptions, &longIndex);
    if (key == -1) break;
    if (key == '?' || key == ':') {
      *error = OptionError(key, argv[static_cast<std::size_t>(optind - 1)]);
      return std::nullopt;
    }
    // A bad value ends the parse at once, even when --help stands elsewhere on the command line.
    if (!Apply(key, Shown(key, longIndex), optarg, parsed, error)) return std::nullopt;
  }
  for (int i = optind; i < argc; ++i)
    parsed.positional.emplace_back(argv[static_cast<std::size_t>(i)]);

  Options& options = parsed.options;
  // --help and --version win over everything else, also over "demo".
  if (options.mode == Options::Mode::kHelp || options.mode == Options::Mode::kVersion) {
    return options;
  }
  // The order matters: the words may set the target, a port and demo mode, all of which
  // CheckCombination tests.
  if (!ApplyPositional(parsed, error) || !CheckCombination(parsed, error)) return std::nullopt;
  return options;
}

}  // namespace udpport

namespace udpport {

// The text repeats by hand what the code above enforces, such as the datagram limit, the one-day
// bound on times and the demo's options, so a change there needs one here. The raw string ends at
// the first closing parenthesis followed directly by a double quote, so that pair must not appear
// in the text; the reverse order, as in the --hex example, does no harm.
std::string UsageText() {
  return R"(Usage: udpport [options] [HOST [PORT]]    send lines to HOST:PORT, print what arrives
       udpport [options] HOST:PORT
       udpport -l [options] [PORT]          receive only, on PORT, until Ctrl-C
       udpport demo [-r A] [-s B] [--plugin PATH]

Sends and receives UDP datagrams through the libUDP.so plug-in. Every line typed (or read
from a pipe) is sent as one datagram, with its line end; every datagram that arrives is
printed as one record, after its sender's address. The plug-in sends from the receive
port, and answers to a sender go to its address at the send port,
not to the port it sent from: a peer that wants answers binds the send port (socat:
sourceport=PORT; nc: -p PORT).

Settings (options override the settings file; the plug-in's defaults fill in the rest:
target 127.0.0.1, send port 9000, receive port 8000):
  -t, --target HOST        where to send: IPv4 as inet_aton reads it (127.0.0.1, 127.1),
                           or a host name, resolved by udpport to IPv4 (not with -n);
                           shown as the address used; not 0.0.0.0 nor 255.255.255.255;
                           '' answers the sender of the datagram received last
  -s, --send-port PORT     destination port of everything sent, answers included
  -r, -p, --receive-port PORT
                           local port to receive on (all interfaces) and to send from;
                           0: one the system picks (answers cannot be awaited)
      --config FILE        settings file: TargetIP=, SendPort=, ReceivePort= lines, # comments
      --plugin PATH        the plug-in to load (default: the libUDP.so beside udpport)

Sending:
      --eol keep|none|lf|crlf
                           line end sent after each line (default keep: the one it had;
                           none: the line alone; lf, crlf: that in place of its own)
  -C, --crlf               the same as --eol crlf
  -x, --hex                input lines are hex bytes ("48 65 6c 6c 6f"); output is a hex dump
  -f, --send-file FILE     send FILE unchanged, in datagrams; - sends standard input
      --chunk N            datagram size for --send-file (default 1400, at most 65000)
      --rate R             at most R datagrams per second for --send-file
  -e, --echo               answer every datagram with its own bytes, to its sender's
                           address with --target '' (at the send port), else to the target

Receiving:
  -l, --listen             receive only: standard input is not read; runs until Ctrl-C,
                           SIGTERM, --count or --idle
  -c, --count N            stop after N received datagrams (exit 1 if fewer came)
  -w, --idle TIME          stop when nothing was received or sent for TIME
      --linger TIME        after the end of input, wait TIME for answers (default 0.5s;
                           with --count, until that many have arrived)
      --raw                print received payloads only, byte for byte
      --json               one JSON object a line per datagram (time, sender, size, text
                           or base64), and one for the summary
      --timestamps         the time of arrival before every record
      --read               receive with Read instead of the data handler: the bytes as one
                           stream, without datagram boundaries or senders
      --stats              a live line on a terminal; a summary line at exit

Other:
  -v, --verbose            say more: every datagram sent, where answers go, the port's
                           notice that its receive buffer was cleared
  -q, --quiet              no informational lines on standard error
  -u                       accepted for nc's sake: udpport is always UDP
  -n, --numeric            resolve no host names
  -h, --help               this text
  -V, --version            the version

TIME is seconds (0.5) or a number with a unit: 250ms, 2s, 5m, 1h.
Datagrams of 1 to 65000 bytes are received; the plug-in drops empty and longer ones.

After a signal, what was received is still written while the output takes it (for up to
3 s without progress; a second signal ends at once); the summary names what was not.

Exit status: 0 done, 1 failed at run time (plug-in not loadable, port not opened, name not
resolved, data not or only partly sent, --count not reached), 2 usage error (bad option or
settings file), 128+N ended by signal N (130 Ctrl-C, 143 SIGTERM, 129 SIGHUP; 141 when the
reader of the output went away, as for yes | head).
)";
}

}  // namespace udpport
