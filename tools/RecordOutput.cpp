/*
 * Writes records through WriteAll and remembers how the writing ended. Put keeps the unsent tail
 * of an interrupted record, and Drain sends that tail before any waiting record. closed_ and
 * failed_ are not reset, so once either is set, later calls write nothing.
 */
#include "tools/RecordOutput.h"

#include <cerrno>

namespace udpport {

WriteResult RecordOutput::Write(const std::string& text, int waitMs) {
  std::size_t done = 0;
  const WriteResult result = WriteAll(fd_, text, signalFd_, waitMs, &done);
  // Copied right after WriteAll, before another call can change errno.
  error_ = errno;
  if (result == WriteResult::kClosed) closed_ = true;
  if (result == WriteResult::kFailed) failed_ = true;
  if (result == WriteResult::kInterrupted || result == WriteResult::kStalled) {
    held_ = text.substr(done);
  }
  return result;
}

WriteResult RecordOutput::Put(const ReceivedBlock& block) {
  if (!Open()) return closed_ ? WriteResult::kClosed : WriteResult::kFailed;
  const WriteResult result = Write(writer_.Record(block), kWaitForever);
  holding_ = result == WriteResult::kInterrupted;
  if (holding_) heldPayload_ = block.bytes.size();
  return result;
}

WriteResult RecordOutput::PutText(const std::string& text, int waitMs) {
  if (!Open()) return closed_ ? WriteResult::kClosed : WriteResult::kFailed;
  return Write(text, waitMs);
}

std::uint64_t RecordOutput::Drain(std::deque<ReceivedBlock>& blocks, int waitMs,
                                  const Written& written) {
  // With one record held and three waiting this starts at 4; if the held one and the first go out
  // and the second stalls, 2 is answered.
  std::uint64_t left = blocks.size() + (holding_ ? 1 : 0);
  bool going = Open();
  if (going && holding_) {
    going = Write(held_, waitMs) == WriteResult::kDone;
    if (going) {
      holding_ = false;
      --left;
      written(heldPayload_);
    }
  }
  while (going && !blocks.empty()) {
    going = Write(writer_.Record(blocks.front()), waitMs) == WriteResult::kDone;
    if (going) {
      --left;
      written(blocks.front().bytes.size());
    }
    // Removed even when its write did not finish: left still counts it.
    blocks.pop_front();
  }
  blocks.clear();
  holding_ = false;
  return left;
}

}  // namespace udpport
