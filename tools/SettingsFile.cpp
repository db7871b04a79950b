/*
 * Turns settings text into three optional values and answers the plug-in from them by key. Load
 * reads the whole file and hands it to Parse, which checks each line and stores its results in the
 * members that the command-line setters also write. Whichever wrote last wins, so overrides have
 * to be set after Load. GetInt and GetString look the key up, fall back to the caller's default
 * and keep a copy of the answer for the Answered getters.
 */
#include "tools/SettingsFile.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "tools/Options.h"
#include "tools/TargetAddress.h"

namespace udpport {
namespace {

constexpr const char* kTargetKey = "TargetIP";
constexpr const char* kSendPortKey = "SendPort";
constexpr const char* kReceivePortKey = "ReceivePort";

// Strips the CR that std::getline leaves on lines ending in CR LF. Text of nothing but blanks
// gives an empty string.
std::string Trim(std::string_view text) {
  const char* const kSpace = " \t\r\f\v";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(kSpace);
  return std::string(text.substr(first, last - first + 1));
}

// Folds ASCII letters by hand, so the locale has no say in which keys match.
bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool SettingsFile::Load(const std::string& path, std::string* error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    // Saved first, because building the message may change errno.
    const int code = errno;
    *error = "cannot read settings file '" + path +
             "': " + (code != 0 ? std::strerror(code) : "cannot open it");
    return false;
  }
  // A directory opens as a stream but gives nothing: said so, not read as an empty file.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    *error = "cannot read settings file '" + path + "': " + std::strerror(EISDIR);
    return false;
  }
  std::ostringstream text;
  // An empty file sets the fail state of `text`, not of `file`, so it passes the check below and
  // parses as no settings.
  text << file.rdbuf();
  if (file.bad()) {
    *error = "cannot read settings file '" + path + "'";
    return false;
  }
  return Parse(text.str(), path, error);
}

bool SettingsFile::Parse(const std::string& text, const std::string& name, std::string* error) {
  std::optional<std::string> target;
  std::optional<std::int32_t> sendPort;
  std::optional<std::int32_t> receivePort;
  int seenOn[3] = {0, 0, 0};  // line of each key's first setting, for "given twice"

  std::istringstream lines(text);
  std::string line;
  // Raised before each line is looked at, so real lines start at 1 and a 0 in seenOn can mean "not
  // given yet".
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    auto fail = [&](const std::string& why) {
      *error = name + ":" + std::to_string(number) + ": " + why;
      return false;
    };
    // A byte-order mark that some editors write in front of the first line.
    if (number == 1 && line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
    // Without a '#', hash is npos and substr keeps the whole line.
    const std::size_t hash = line.find('#');
    const std::string content = Trim(std::string_view(line).substr(0, hash));
    if (content.empty()) continue;
    // The first '=' splits the line: "SendPort=1=2" has the value "1=2", which then has to pass as
    // a port.
    const std::size_t equals = content.find('=');
    if (equals == std::string::npos) {
      return fail("expected Key=Value, found '" + content + "'");
    }
    const std::string key = Trim(std::string_view(content).substr(0, equals));
    const std::string value = Trim(std::string_view(content).substr(equals + 1));
    int slot = -1;
    if (SameKey(key, kTargetKey)) {
      slot = 0;
    } else if (SameKey(key, kSendPortKey)) {
      slot = 1;
    } else if (SameKey(key, kReceivePortKey)) {
      slot = 2;
    } else {
      return fail("unknown setting '" + key + "' (known: TargetIP, SendPort, ReceivePort)");
    }
    if (seenOn[slot] != 0) {
      return fail(key + " is given twice (first on line " + std::to_string(seenOn[slot]) + ")");
    }
    seenOn[slot] = number;
    if (slot == 0) {
      if (!IsTargetText(value)) {
        return fail("TargetIP '" + value + "' is not an IPv4 address");
      }
      target = value;
    } else {
      std::optional<std::int32_t> port = ParsePort(value);
      if (!port) {
        return fail(key + " '" + value + "' is not a port number (1 to 65535)");
      }
      (slot == 1 ? sendPort : receivePort) = *port;
    }
  }
  if (target) target_ = target;
  if (sendPort) sendPort_ = sendPort;
  if (receivePort) receivePort_ = receivePort;
  return true;
}

std::int32_t SettingsFile::GetInt(const char* key, std::int32_t def) {
  if (key == nullptr) return def;
  if (SameKey(key, kSendPortKey)) {
    answeredSendPort_ = sendPort_.value_or(def);
    return *answeredSendPort_;
  }
  if (SameKey(key, kReceivePortKey)) {
    answeredReceivePort_ = receivePort_.value_or(def);
    return *answeredReceivePort_;
  }
  return def;
}

std::string SettingsFile::GetString(const char* key, const char* def) {
  // A std::string must not be built from a null pointer, so a null `def` becomes empty text.
  std::string fallback = def != nullptr ? def : "";
  if (key == nullptr) return fallback;
  if (SameKey(key, kTargetKey)) {
    // A target that was set to empty text still counts as set, and is answered instead of `def`.
    answeredTarget_ = target_.value_or(fallback);
    return *answeredTarget_;
  }
  return fallback;
}

}  // namespace udpport
