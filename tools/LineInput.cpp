/*
 * Cuts a byte stream into lines and turns each into one datagram, or into a message saying why it
 * cannot be sent. Take gathers bytes in pending_ until a line end comes, then hands the line to
 * Finish, which numbers it and applies the hex or line-end rule; End does the same for a last line
 * without a line end. Numbers, counters and the discard state carry over between calls, so pieces
 * must come in stream order, then End, then Note.
 */
#include "tools/LineInput.h"

#include "tools/HexFormat.h"
#include "tools/StatsLine.h"

namespace udpport {
namespace {

// A hex line may spell a full datagram with separators: "0x41, " is six characters a byte.
constexpr std::size_t kMaxLineBytes = 6 * static_cast<std::size_t>(kMaxDatagram) + 64;
const std::string kTooLong =
    " is too long for one datagram (at most " + std::to_string(kMaxDatagram) + " bytes)";

}  // namespace

std::vector<LineInput::Line> LineInput::Take(std::string_view data) {
  std::vector<Line> lines;
  if (data.find('\0') != std::string_view::npos) sawNul_ = true;
  while (!data.empty()) {
    const std::size_t end = data.find('\n');
    const std::string_view part = data.substr(0, end);
    if (!discarding_) {
      pending_.append(part);
      // Refused as soon as the limit is passed, not at the line end, so that input without line
      // ends does not pile up in pending_. The number is taken here because Finish, which numbers
      // the other lines, is not called for this one.
      if (pending_.size() > kMaxLineBytes) {
        ++lineNumber_;
        const std::string where = "line " + std::to_string(lineNumber_);
        lines.push_back({where, {}, where + kTooLong});
        pending_.clear();
        discarding_ = true;
      }
    }
    if (end == std::string_view::npos) break;
    if (lineEnd_ == Options::LineEnd::kNone && !hex_) ++lineEndsLeftOut_;
    if (!discarding_) {
      std::optional<Line> line = Finish(pending_, true);
      if (line) lines.push_back(std::move(*line));
    }
    pending_.clear();
    discarding_ = false;
    data.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<LineInput::Line> LineInput::End() {
  std::optional<Line> line;
  // Input that ended with a line end leaves pending_ empty, so no extra empty line is made up.
  if (!pending_.empty() && !discarding_) line = Finish(pending_, false);
  pending_.clear();
  return line;
}

std::optional<LineInput::Line> LineInput::Finish(std::string_view line, bool ended) {
  ++lineNumber_;
  const std::string where = "line " + std::to_string(lineNumber_);
  if (hex_) {
    std::string error;
    std::optional<std::vector<std::uint8_t>> bytes = ParseHex(line, &error);
    if (!bytes) return Line{where, {}, where + ": " + error};
    // A line with no bytes is skipped: a datagram needs at least one.
    if (bytes->empty()) return std::nullopt;
    if (bytes->size() > static_cast<std::size_t>(kMaxDatagram)) {
      return Line{where,
                  {},
                  where + " holds " + std::to_string(bytes->size()) +
                      " bytes, more than one datagram takes (" + std::to_string(kMaxDatagram) +
                      ")"};
    }
    return Line{where, std::move(*bytes), {}};
  }
  std::string datagram(line);
  switch (lineEnd_) {
    case Options::LineEnd::kKeep:
      if (ended) datagram += '\n';
      break;
    case Options::LineEnd::kNone:
      break;
    case Options::LineEnd::kLf:
      datagram += '\n';
      break;
    case Options::LineEnd::kCrLf:
      datagram += "\r\n";
      break;
  }
  // Reached only with --eol none: in the other modes an empty line still sends its line end.
  if (datagram.empty()) {
    ++emptyLines_;
    return std::nullopt;
  }
  // Tested after the line end is added: with keep, an ended line of exactly kMaxDatagram bytes is
  // one too long.
  if (datagram.size() > static_cast<std::size_t>(kMaxDatagram)) {
    return Line{where, {}, where + kTooLong};
  }
  return Line{where, std::vector<std::uint8_t>(datagram.begin(), datagram.end()), {}};
}

// Text mode sends lines, not bytes: what it left out is said where it looks like a loss.
std::string LineInput::Note(bool terminal, bool verbose) const {
  // Lines keep their own line ends by default: nothing is left out.
  if (lineEnd_ != Options::LineEnd::kNone || hex_) return "";
  // Empty lines typed at a terminal are no sign of binary input; a NUL is one anywhere.
  const bool looksBinary = sawNul_ || (emptyLines_ > 0 && !terminal);
  if (!looksBinary && !(verbose && (emptyLines_ > 0 || lineEndsLeftOut_ > 0))) return "";
  std::string text = "text mode: ";
  if (emptyLines_ > 0) text += Counted(emptyLines_, "empty line") + " not sent, ";
  text += Counted(lineEndsLeftOut_, "line end") +
          " left out (--eol keep, the default, sends them; --send-file - sends standard input "
          "unchanged)";
  return text;
}

}  // namespace udpport
