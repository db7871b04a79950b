/*
 * Keeps count of received blocks that were not written and words the losses for the stats line,
 * the closing messages and the JSON summary. Blocks move from the shared queue into waiting_,
 * where the caller takes them. The drop figures are asked for anew at each call.
 */
#include "tools/ReceivedAccount.h"

#include "tools/StatsLine.h"

namespace udpport {

void ReceivedAccount::TakeQueued() {
  for (ReceivedBlock& block : queue_.TakeAll()) waiting_.push_back(std::move(block));
}

void ReceivedAccount::EndWaiting(bool countReached) {
  // With 5 blocks waiting this adds 5, or nothing once the count was reached. Clearing afterwards
  // keeps a repeated call from counting them twice.
  if (!countReached) notWritten_ += waiting_.size();
  waiting_.clear();
}

std::string ReceivedAccount::Drops() const {
  std::string text;
  const std::uint64_t ours = queue_.Dropped();
  if (ours > 0) text += "; udpport dropped " + std::to_string(ours) + " (output too slow)";
  if (notWritten_ > 0) {
    text +=
        "; " + std::to_string(notWritten_) + " received and not written (the output took no more)";
  }
  const std::optional<std::uint64_t> system = systemDrops_.Dropped();
  // An unset figure is passed over here just like zero.
  if (system && *system > 0) {
    text += "; the system dropped " + Counted(*system, "datagram") + " (receive buffer full)";
  }
  return text;
}

std::vector<std::string> ReceivedAccount::Losses(const std::string& noun) const {
  std::vector<std::string> lines;
  const std::uint64_t dropped = queue_.Dropped();
  if (dropped > 0) {
    lines.push_back(Counted(dropped, noun) + " dropped because the output could not keep up");
  }
  if (notWritten_ > 0) {
    lines.push_back(Counted(notWritten_, noun) + " not written: the output took no more");
  }
  return lines;
}

void ReceivedAccount::Fill(SummaryFacts* facts) const {
  facts->notWritten = notWritten_;
  facts->dropped = queue_.Dropped();
  facts->systemDropped = systemDrops_.Dropped();
}

}  // namespace udpport
