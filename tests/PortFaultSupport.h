// Helpers of the fault tests (PortFaultTest.cpp, PortPosixFaultTest.cpp): the port's bound
// port, a data handler that records whole blocks and can be told to throw, and a reader that
// checks a stream.
#ifndef TESTS_PORTFAULTSUPPORT_H
#define TESTS_PORTFAULTSUPPORT_H

#include <UDP/CPortDataHandler.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "Port/UDP/CUdpPort.h"
#include "tests/LoadSupport.h"

namespace fault {

inline std::uint16_t BoundPort(CUdpPort& port) {
  std::int32_t bound = 0;
  port.GetLocalAddress(nullptr, 0, &bound);
  return static_cast<std::uint16_t>(bound);
}

// Collects whole blocks on the receiver thread, and can be told to throw.
class RecordingHandler final : public CPortDataHandler {
 public:
  // 0: never throws; n: every n-th block throws (after releasing it).
  explicit RecordingHandler(int throwEvery = 0) : throwEvery_(throwEvery) {}

  void OnData(std::uint8_t* block, std::int32_t count) override {
    std::vector<std::uint8_t> copy(block, block + count);
    const bool zeroAfter = block[count] == 0;
    ::operator delete(block);
    std::lock_guard<std::mutex> hold(mutex_);
    blocks_.push_back(std::move(copy));
    if (!zeroAfter) badTerminator_ = true;
    const auto n = static_cast<int>(blocks_.size());
    if (throwEvery_ > 0 && n % throwEvery_ == 0) {
      if (n % (2 * throwEvery_) == 0) throw 42;  // Not even a std::exception.
      throw std::runtime_error("handler refuses the block");
    }
  }

  std::vector<std::vector<std::uint8_t>> Blocks() {
    std::lock_guard<std::mutex> hold(mutex_);
    return blocks_;
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> hold(mutex_);
    return blocks_.size();
  }
  bool BadTerminator() {
    std::lock_guard<std::mutex> hold(mutex_);
    return badTerminator_;
  }

 private:
  const int throwEvery_;
  std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> blocks_;
  bool badTerminator_ = false;
};

// Reads from the port into `checker` until `want` datagrams were checked or `timeoutMs`
// passed without progress.
inline void ReadInto(CUdpPort& port, load::StreamChecker& checker, std::uint64_t want,
                     int timeoutMs) {
  std::vector<std::uint8_t> area(70000);
  auto lastMove = load::Clock::now();
  while (checker.Datagrams() < want && checker.Error().empty() &&
         load::Clock::now() - lastMove < std::chrono::milliseconds(timeoutMs)) {
    const std::int32_t n = port.Read(area.data(), static_cast<std::int32_t>(area.size()), 20);
    if (n > 0) {
      checker.Feed(area.data(), static_cast<std::size_t>(n));
      lastMove = load::Clock::now();
    }
  }
}

}  // namespace fault

#endif  // TESTS_PORTFAULTSUPPORT_H
