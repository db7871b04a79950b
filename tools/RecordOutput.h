// Records on standard output, and what became of each datagram given: written whole, or
// received and not written.
//
// A record is written whole while the output takes it, giving way to a signal; what a signal
// cut off is held, so that after the signal Drain can write it and the records still
// waiting, as far as the output takes them. A closed or failed output takes nothing more.
// Not thread-safe: the main loop alone writes.
#ifndef TOOLS_RECORDOUTPUT_H
#define TOOLS_RECORDOUTPUT_H

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "tools/BlockQueue.h"
#include "tools/RecordWriter.h"
#include "tools/WriteAll.h"

namespace udpport {

class RecordOutput {
 public:
  // Told of each datagram whose record went out whole, with its payload's size.
  using Written = std::function<void(std::size_t payload)>;

  RecordOutput(RecordWriter writer, int fd, int signalFd)
      : writer_(writer), fd_(fd), signalFd_(signalFd) {}
  RecordOutput(const RecordOutput&) = delete;
  RecordOutput& operator=(const RecordOutput&) = delete;

  const RecordWriter& Writer() const { return writer_; }
  // False once the output was closed by its reader or failed.
  bool Open() const { return !closed_ && !failed_; }
  bool Closed() const { return closed_; }
  // The errno of the failed write.
  int Error() const { return error_; }
  // Whether a signal cut a record short, whose rest Drain writes.
  bool Holding() const { return holding_; }

  // Writes the record of `block`, waiting as long as the output takes nothing. kInterrupted:
  // a signal came first, and the rest of the record is held for Drain.
  WriteResult Put(const ReceivedBlock& block);
  // Text that is no record (the --json summary), written as far as the output takes it
  // within `waitMs` a piece; a signal ends it.
  WriteResult PutText(const std::string& text, int waitMs);

  // After a signal: the held rest of a record, then the records of `blocks`, oldest first,
  // while the output takes them. It ends when a further signal comes or the output took
  // nothing for `waitMs`. Answers how many datagrams were left not written, the one cut
  // short among them; `written` is told of the others.
  std::uint64_t Drain(std::deque<ReceivedBlock>& blocks, int waitMs, const Written& written);

 private:
  WriteResult Write(const std::string& text, int waitMs);

  RecordWriter writer_;
  int fd_;
  int signalFd_;
  bool closed_ = false;
  bool failed_ = false;
  int error_ = 0;
  // What a signal kept from going out of the last record, and that datagram's size.
  std::string held_;
  std::size_t heldPayload_ = 0;
  bool holding_ = false;
};

}  // namespace udpport

#endif  // TOOLS_RECORDOUTPUT_H
