// Standard input as text lines (without --send-file): each line becomes one datagram, with
// its line end as --eol says, or with --hex the bytes its hex digits spell. A line may come
// in pieces over several reads; one too long for a datagram is refused and the rest of it,
// up to its line end, is passed over. Lines that send nothing (empty, or hex with no digit)
// are left out without a word, and counted for Note.
//
// Not thread-safe: the main loop alone reads standard input.
#ifndef TOOLS_LINEINPUT_H
#define TOOLS_LINEINPUT_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/Options.h"

namespace udpport {

class LineInput {
 public:
  struct Line {
    std::string where;                   // "line 3", for what is said of it
    std::vector<std::uint8_t> datagram;  // to send; empty when `problem` says why not
    std::string problem;                 // why the line is not sent
  };

  LineInput(Options::LineEnd lineEnd, bool hex) : lineEnd_(lineEnd), hex_(hex) {}

  // The lines that `data` completes, in order; a line without its line end yet is kept.
  std::vector<Line> Take(std::string_view data);
  // At the end of input: the last line, when it had no line end.
  std::optional<Line> End();
  // What text mode left out, where it looks like a loss (or always with `verbose`): empty
  // when there is nothing to say. `terminal`: the lines were typed.
  std::string Note(bool terminal, bool verbose) const;

 private:
  // `ended`: the line had a line end, which is not part of `line`.
  std::optional<Line> Finish(std::string_view line, bool ended);

  Options::LineEnd lineEnd_;
  bool hex_;
  std::string pending_;  // the line so far
  bool discarding_ = false;
  std::uint64_t lineNumber_ = 0;
  std::uint64_t emptyLines_ = 0;       // not sent: a datagram needs a byte
  std::uint64_t lineEndsLeftOut_ = 0;  // with --eol none
  bool sawNul_ = false;                // a sign that the input was not text
};

}  // namespace udpport

#endif  // TOOLS_LINEINPUT_H
