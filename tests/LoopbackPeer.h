// The far end of a port under test: a UDP socket of the test's own on 127.0.0.1, on a port
// the system picked, that sends datagrams to the port and receives what it sends.
#ifndef TESTS_LOOPBACKPEER_H
#define TESTS_LOOPBACKPEER_H

#include <arpa/inet.h>  /* htons(), htonl() */
#include <netinet/in.h> /* sockaddr_in, INADDR_LOOPBACK */
#include <poll.h>       /* poll() */
#include <sys/socket.h> /* socket(), bind(), sendto(), recvfrom() */
#include <unistd.h>     /* close() */

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace loopback {

// 127.0.0.1 at `port` (0: let the system pick one when binding).
inline sockaddr_in Address(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

class Peer {
 public:
  // Larger than any UDP payload, so that a received datagram is never cut.
  static constexpr std::size_t kLargestDatagram = 70000;

  struct Datagram {
    std::vector<std::uint8_t> data;
    std::uint16_t sourcePort = 0;
  };

  Peer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address = Address(0);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      socklen_t length = sizeof address;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
      port_ = ntohs(address.sin_port);
    }
    // Whatever the test checks next would fail for a reason far from here.
    EXPECT_TRUE(Valid()) << "the peer socket could not bind to 127.0.0.1";
  }
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  [[nodiscard]] bool Valid() const { return fd_ >= 0 && port_ != 0; }
  [[nodiscard]] std::uint16_t Port() const { return port_; }
  [[nodiscard]] int Fd() const { return fd_; }

  // Answers whether the whole datagram went out.
  bool SendTo(int port, const void* data, std::size_t size) const {
    const sockaddr_in to = Address(port);
    return ::sendto(fd_, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(size);
  }
  bool SendTo(int port, const std::vector<std::uint8_t>& data) const {
    return SendTo(port, data.data(), data.size());
  }

  // One datagram into `area` within `timeoutMs`: its size, or -1 when none came. `fromPort`
  // gets the sender's port.
  int Receive(void* area, std::size_t size, int timeoutMs,
              std::uint16_t* fromPort = nullptr) const {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, timeoutMs) != 1) return -1;
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(fd_, area, size, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (fromPort != nullptr) *fromPort = ntohs(from.sin_port);
    return n < 0 ? -1 : static_cast<int>(n);
  }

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
  int fd_;
  std::uint16_t port_ = 0;
};

// A port that was free a moment ago: bound to 0, read back, released.
inline std::uint16_t FreePort() {
  const Peer probe;
  return probe.Port();
}

}  // namespace loopback

#endif  // TESTS_LOOPBACKPEER_H
