// The far end of a port under test: a UDP socket of the test's own on 127.0.0.1, on a port
// the system picked, that sends datagrams to the port and receives what it sends.
//
// It speaks to the system's sockets directly (tests/system/<platform>/), never through the
// port's own socket layer, so that a fault in that layer cannot hide on both ends at once.
#ifndef TESTS_LOOPBACKPEER_H
#define TESTS_LOOPBACKPEER_H

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace loopback {

class Peer {
 public:
  // Larger than any UDP payload, so that a received datagram is never cut.
  static constexpr std::size_t kLargestDatagram = 70000;

  struct Datagram {
    std::vector<std::uint8_t> data;
    std::uint16_t sourcePort = 0;
  };

  // Bound to a port the system picks; a test that got no socket fails here.
  Peer() : Peer(0) {
    // Whatever the test checks next would fail for a reason far from here.
    EXPECT_TRUE(Valid()) << "the peer socket could not bind to 127.0.0.1";
  }
  // Bound to 127.0.0.1:`port` if it can be; BindError() says why not.
  explicit Peer(std::uint16_t port);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  [[nodiscard]] bool Valid() const { return bound_ && port_ != 0; }
  [[nodiscard]] std::uint16_t Port() const { return port_; }
  // The system's error code from a bind that failed; 0 when it bound.
  [[nodiscard]] int BindError() const { return bindError_; }

  // Answers whether the whole datagram went out.
  bool SendTo(int port, const void* data, std::size_t size) const;
  bool SendTo(int port, const std::vector<std::uint8_t>& data) const {
    return SendTo(port, data.data(), data.size());
  }

  // One datagram into `area` within `timeoutMs`: its size, or -1 when none came. `fromPort`
  // gets the sender's port.
  int Receive(void* area, std::size_t size, int timeoutMs, std::uint16_t* fromPort = nullptr) const;

  // The next datagram and who sent it, or nothing after `timeoutMs`.
  [[nodiscard]] std::optional<Datagram> Receive(int timeoutMs) const {
    Datagram datagram;
    datagram.data.resize(kLargestDatagram);
    const int n =
        Receive(datagram.data.data(), datagram.data.size(), timeoutMs, &datagram.sourcePort);
    if (n < 0) return std::nullopt;
    datagram.data.resize(static_cast<std::size_t>(n));
    return datagram;
  }

 private:
  // Wide enough for a descriptor and for a 64-bit SOCKET alike.
  std::uint64_t handle_ = 0;
  bool open_ = false;
  bool bound_ = false;
  int bindError_ = 0;
  std::uint16_t port_ = 0;
};

// A port that was free a moment ago. It is picked below the range that the system hands
// out for a bind to port 0 (from 32768 on Linux, 49152 on Windows), so that a socket of a
// test running beside this one cannot be given it before the port under test binds it.
// Successive picks of one process differ.
inline std::uint16_t FreePort() {
  constexpr unsigned kFirst = 20000;
  constexpr unsigned kCount = 12768;  // up to 32767
  constexpr unsigned kStep = 7919;    // a prime: kCount picks before one comes again
  static std::atomic<unsigned> next{std::random_device{}()};
  for (int attempt = 0; attempt < 64; ++attempt) {
    const auto candidate = static_cast<std::uint16_t>(kFirst + next.fetch_add(kStep) % kCount);
    const Peer probe(candidate);
    if (probe.Valid()) return candidate;
  }
  const Peer probe;
  return probe.Port();
}

// The system's socket error codes for an address another socket holds, for a datagram
// larger than the area it was received into, and for an argument the call refuses.
int AddressInUseError();
int MessageTooLongError();
int InvalidArgumentError();

// Whether a receive tells the real size of a datagram it had to cut (Linux does; Winsock
// tells only that there was more).
bool TellsCutDatagramSize();

// Moves the calling thread into a network namespace of its own with multicast routed over
// its loopback, where a group can be joined and sent to without anything leaving the
// machine. False, with the reason in `whyNot`, where the system cannot.
bool EnterMulticastNamespace(std::string& whyNot);

}  // namespace loopback

#endif  // TESTS_LOOPBACKPEER_H
