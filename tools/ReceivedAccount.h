// What became of the datagrams (or reads) received, so that the summary leaves none
// unmentioned: taken from the queue and waiting to be written, written (which the caller
// counts), or received and not written; beside them, what udpport's queue dropped and what
// the system dropped at the receive port.
//
// At the end of a run the port is closed first; then TakeQueued gathers what it left in the
// queue, and EndWaiting counts whatever was still not written.
//
// Not thread-safe: the main loop alone uses it (the queue it takes from is shared).
#ifndef TOOLS_RECEIVEDACCOUNT_H
#define TOOLS_RECEIVEDACCOUNT_H

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "tools/BlockQueue.h"
#include "tools/RecordWriter.h"
#include "tools/SocketProbe.h"

namespace udpport {

class ReceivedAccount {
 public:
  explicit ReceivedAccount(BlockQueue& queue) : queue_(queue) {}
  ReceivedAccount(const ReceivedAccount&) = delete;
  ReceivedAccount& operator=(const ReceivedAccount&) = delete;

  // The system's drops at `port` are counted from now.
  void Watch(std::int32_t port) { systemDrops_.Start(port); }
  // Before the port is closed: the system's figures go with its socket.
  void Freeze() { systemDrops_.Freeze(); }

  // Moves what the queue holds behind what waits already.
  void TakeQueued();
  // Taken from the queue and not yet written, oldest first.
  std::deque<ReceivedBlock>& Waiting() { return waiting_; }
  void AddNotWritten(std::uint64_t count) { notWritten_ += count; }
  // The run is over: what still waits was received and not written, except beyond
  // --count (`countReached`), where the caller asked for exactly N and the rest is no loss.
  void EndWaiting(bool countReached);

  // "; udpport dropped 3 (output too slow); ...": the losses, for the end of a --stats line.
  std::string Drops() const;
  // A line for each loss of udpport's own, counted in `noun`s ("received datagram").
  std::vector<std::string> Losses(const std::string& noun) const;
  // The losses, for the --json summary.
  void Fill(SummaryFacts* facts) const;

 private:
  BlockQueue& queue_;
  std::deque<ReceivedBlock> waiting_;
  std::uint64_t notWritten_ = 0;
  SystemDropWatch systemDrops_;
};

}  // namespace udpport

#endif  // TOOLS_RECEIVEDACCOUNT_H
