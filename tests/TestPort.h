// The smallest concrete port for the port base's tests: no transport, so blocks come in only
// through the base's delivery entries, which it opens to the tests with the counters they
// watch.
#ifndef TESTS_TESTPORT_H
#define TESTS_TESTPORT_H

#include <chrono>
#include <cstdint>
#include <vector>

#include "Port/Common/CPortBase.h"

namespace port_test {

// No test may hang: every wait for another thread is bounded by this.
inline constexpr std::chrono::seconds kBound{5};
// A Read time-out far above kBound: a reader that returns within kBound was woken, not timed
// out.
inline constexpr std::int32_t kLongTimeoutMs = 20000;

class TestPort : public CPortBase {
 public:
  bool IsOpen() override { return false; }
  bool IsActive() override { return false; }
  bool Open() override { return false; }
  bool Close() override { return true; }
  bool Send(const std::uint8_t*, std::int32_t) override { return false; }

  using CPortBase::AppendDatagrams;
  using CPortBase::Block;
  using CPortBase::BlockedReaders;
  using CPortBase::BufferedCapacity;
  using CPortBase::BufferedLength;
  using CPortBase::CommitReceive;
  using CPortBase::Datagram;
  using CPortBase::HandOverBlock;
  using CPortBase::HandToReader;
  using CPortBase::QueuedReaders;
  using CPortBase::ReserveReceive;

  // One block, as the receive loop hands over a datagram.
  void Deliver(const std::vector<std::uint8_t>& bytes) {
    OnDataReceived(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  }
};

}  // namespace port_test

#endif  // TESTS_TESTPORT_H
