/*
 * Formats received blocks and the closing figures as text, and leaves the writing to the caller.
 * Record picks the form by style_.format: the bare bytes, a JSON object on a line of its own, or a
 * text or hex form behind an optional time and sender. style_.stream leaves out the sender, and
 * style_.terminal sends the text form through TerminalSafe.
 */
#include "tools/RecordWriter.h"

#include <time.h> /* localtime_r(), gmtime_r() */

#include <cstdio>
#include <span>

#include "tools/HexFormat.h"
#include "tools/StatsLine.h"
#include "tools/TerminalText.h"

namespace udpport {
namespace {

using SystemTime = std::chrono::system_clock::time_point;

long long Microseconds(SystemTime when) {
  return std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch() %
                                                               std::chrono::seconds(1))
      .count();
}

// "14:03:07.250113", local time.
std::string TimeOfDay(SystemTime when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  // Fills the caller's own struct, where localtime would use a static one shared between threads.
  localtime_r(&seconds, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%06lld", local.tm_hour, local.tm_min,
                local.tm_sec, Microseconds(when));
  return text;
}

// "2026-01-02T14:03:07.250113Z": UTC, so that records from several machines compare.
std::string Iso8601(SystemTime when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[96];
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 0 print as 2026-01.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                Microseconds(when));
  return text;
}

// A JSON string of UTF-8 text: quotes, backslashes and control characters escaped.
std::string JsonString(std::span<const std::uint8_t> text) {
  std::string out = "\"";
  for (const std::uint8_t b : text) {
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (b < 0x20) {
          char cell[8];
          std::snprintf(cell, sizeof cell, "\\u%04x", b);
          out += cell;
        } else {
          out += static_cast<char>(b);
        }
    }
  }
  return out + "\"";
}

// Turns each three bytes into four characters of six bits, padding a short last group with '='.
// The two bytes of "Hi", 0x48 0x69, form the group 0x486900 and give "SGk=".
std::string Base64(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    // Bytes past the end count as zero; the tests on left keep them from being read.
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) |
                                (left > 1 ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                                (left > 2 ? std::uint32_t{bytes[i + 2]} : 0);
    out += kDigits[(group >> 18) & 63];
    out += kDigits[(group >> 12) & 63];
    out += left > 1 ? kDigits[(group >> 6) & 63] : '=';
    out += left > 2 ? kDigits[group & 63] : '=';
  }
  return out;
}

// The length of the one line end that closes `bytes`: 2 for CR LF, 1 for LF, else 0.
std::size_t TrailingLineEnd(std::span<const std::uint8_t> bytes) {
  // The empty test must come first, since back() needs at least one element.
  if (bytes.empty() || bytes.back() != '\n') return 0;
  return bytes.size() >= 2 && bytes[bytes.size() - 2] == '\r' ? 2 : 1;
}

}  // namespace

// Raw and JSON return from the switch, so the time and sender prefix below reaches only hex and
// text. Raw adds no separator either, so datagram boundaries do not show in its output.
std::string RecordWriter::Record(const ReceivedBlock& block) const {
  switch (style_.format) {
    case Format::kRaw:
      return std::string(block.bytes.begin(), block.bytes.end());
    case Format::kJson:
      return Json(block);
    case Format::kHex:
    case Format::kText:
      break;
  }
  std::string text;
  if (style_.timestamps) text = TimeOfDay(block.when) + " ";
  // A block read with Read has no sender of its own: the port's last sender need not be the
  // sender of its bytes, so none is shown.
  if (!style_.stream) text += "[" + block.peer + "] ";
  if (style_.format == Format::kHex) {
    return text + Counted(block.bytes.size(), "byte") + "\n" + HexDump(block.bytes);
  }
  return text + Text(block);
}

// A stream block may end in the middle of a line, so no line end is added to it or taken away. A
// datagram is a record of its own and ends with a line end in both remaining cases.
std::string RecordWriter::Text(const ReceivedBlock& block) const {
  const std::span<const std::uint8_t> bytes(block.bytes);
  if (style_.stream) {
    return style_.terminal ? TerminalSafe(bytes) : std::string(bytes.begin(), bytes.end());
  }
  if (!style_.terminal) {
    // A pipe gets the bytes as they came; a CR before the line end is the data's own.
    std::string text(bytes.begin(), bytes.end());
    // A payload that already ends in LF gets no second one; an empty one still gets its line end.
    if (bytes.empty() || bytes.back() != '\n') text += '\n';
    return text;
  }
  // One line end is cut off before TerminalSafe sees the bytes, and a plain LF is put back: "hi",
  // "hi\n" and "hi\r\n" all show as the same line.
  return TerminalSafe(bytes.first(bytes.size() - TrailingLineEnd(bytes))) + "\n";
}

std::string RecordWriter::Json(const ReceivedBlock& block) const {
  const std::span<const std::uint8_t> bytes(block.bytes);
  std::string line = "{\"type\":\"datagram\",\"time\":\"" + Iso8601(block.when) + "\"";
  if (!style_.stream) line += ",\"sender\":\"" + block.peer + "\"";
  line += ",\"size\":" + std::to_string(bytes.size());
  // A JSON string cannot carry arbitrary bytes, so a payload that is not UTF-8 goes out as Base64.
  // The key, text or base64, tells a reader which it got, while size counts the payload's bytes in
  // both cases.
  if (IsUtf8(bytes)) {
    line += ",\"text\":" + JsonString(bytes);
  } else {
    line += ",\"base64\":\"" + Base64(bytes) + "\"";
  }
  return line + "}\n";
}

// Answers an empty string for formats other than JSON, whose output holds records alone.
std::string RecordWriter::Summary(const SummaryFacts& facts) const {
  if (style_.format != Format::kJson) return "";
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", facts.seconds);
  std::string line = "{\"type\":\"summary\",\"received\":" + std::to_string(facts.received) +
                     ",\"received_bytes\":" + std::to_string(facts.receivedBytes) +
                     ",\"sent\":" + std::to_string(facts.sent) +
                     ",\"sent_bytes\":" + std::to_string(facts.sentBytes) +
                     ",\"not_written\":" + std::to_string(facts.notWritten) +
                     ",\"dropped\":" + std::to_string(facts.dropped);
  // The key is left out when there is no figure, so that a reader can tell unknown from zero.
  if (facts.systemDropped) line += ",\"system_dropped\":" + std::to_string(*facts.systemDropped);
  return line + ",\"seconds\":" + seconds + "}\n";
}

}  // namespace udpport
