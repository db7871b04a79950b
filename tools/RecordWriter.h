// How udpport prints what it received: one record per datagram (per read with --read), in
// the format asked for, and for --json the summary that closes the run.
//
//   text  [127.0.0.1] hello                  the time of arrival first with --timestamps
//   hex   [127.0.0.1] 5 bytes                and a hex dump of them
//   raw   the payload alone, byte for byte
//   json  {"type":"datagram","time":"2026-01-02T14:03:07.250113Z","sender":"127.0.0.1",
//          "size":5,"text":"hello"}           (one line; "base64" when it is not UTF-8)
//
// A text record ends with a line end: a datagram's own trailing line end (LF or CR LF)
// serves as it, else one is added. A stream of reads gets none: its bytes are shown as
// they came.
#ifndef TOOLS_RECORDWRITER_H
#define TOOLS_RECORDWRITER_H

#include <cstdint>
#include <optional>
#include <string>

#include "tools/BlockQueue.h"

namespace udpport {

// What the --json summary tells.
struct SummaryFacts {
  std::uint64_t received = 0;       // datagrams written
  std::uint64_t receivedBytes = 0;  // of their payloads
  std::uint64_t sent = 0;
  std::uint64_t sentBytes = 0;
  std::uint64_t notWritten = 0;  // received, but not written
  std::uint64_t dropped = 0;     // by udpport, its output too slow
  std::optional<std::uint64_t> systemDropped;
  double seconds = 0;
};

class RecordWriter {
 public:
  enum class Format { kText, kHex, kRaw, kJson };
  struct Style {
    Format format = Format::kText;
    bool timestamps = false;
    bool stream = false;    // --read: no sender, no boundaries
    bool terminal = false;  // standard output is a terminal: text is made safe for it
  };

  explicit RecordWriter(Style style) : style_(style) {}

  std::string Record(const ReceivedBlock& block) const;
  // The summary as one JSON line; empty in the other formats, which say it on standard error.
  std::string Summary(const SummaryFacts& facts) const;

 private:
  std::string Json(const ReceivedBlock& block) const;
  std::string Text(const ReceivedBlock& block) const;

  Style style_;
};

}  // namespace udpport

#endif  // TOOLS_RECORDWRITER_H
