#include "tests/LoopbackPeer.h"

#include <arpa/inet.h>  /* htons(), htonl() */
#include <netinet/in.h> /* sockaddr_in, INADDR_LOOPBACK */
#include <poll.h>       /* poll() */
#include <sched.h>      /* unshare(), CLONE_NEWNET */
#include <sys/socket.h> /* socket(), bind(), sendto(), recvfrom() */
#include <unistd.h>     /* close() */

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace loopback {
namespace {

// 127.0.0.1 at `port` (0: let the system pick one when binding).
sockaddr_in Address(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int Fd(std::uint64_t handle) { return static_cast<int>(handle); }

}  // namespace

Peer::Peer(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    bindError_ = errno;
    return;
  }
  handle_ = static_cast<std::uint64_t>(fd);
  // Set before bind, so that the destructor closes the descriptor even when bind fails.
  open_ = true;
  sockaddr_in address = Address(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    bindError_ = errno;
    return;
  }
  // Port 0 lets bind choose a free port, so the real number is read back from the socket.
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    bound_ = true;
    port_ = ntohs(address.sin_port);
  }
}

Peer::~Peer() {
  if (open_) ::close(Fd(handle_));
}

bool Peer::SendTo(int port, const void* data, std::size_t size) const {
  const sockaddr_in to = Address(port);
  return ::sendto(Fd(handle_), data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(size);
}

int Peer::Receive(void* area, std::size_t size, int timeoutMs, std::uint16_t* fromPort) const {
  pollfd ready{Fd(handle_), POLLIN, 0};
  // A timeout (0) and a poll error, EINTR included, both end as -1; a negative timeoutMs waits
  // without limit.
  if (::poll(&ready, 1, timeoutMs) != 1) return -1;
  sockaddr_in from{};
  socklen_t length = sizeof from;
  const ssize_t n =
      ::recvfrom(Fd(handle_), area, size, 0, reinterpret_cast<sockaddr*>(&from), &length);
  if (fromPort != nullptr) *fromPort = ntohs(from.sin_port);
  // 0 is an empty datagram, not a failure; a datagram longer than size is cut to size.
  return n < 0 ? -1 : static_cast<int>(n);
}

int AddressInUseError() { return EADDRINUSE; }

int MessageTooLongError() { return EMSGSIZE; }

int InvalidArgumentError() { return EINVAL; }

bool EnterMulticastNamespace(std::string& whyNot) {
  // Moves only the calling thread, and threads it starts later inherit the namespace. A new
  // namespace has its loopback interface down, hence the ip commands below.
  if (::unshare(CLONE_NEWNET) != 0) {
    whyNot = std::string("no network namespace: ") + std::strerror(errno);
    return false;
  }
  // The commands run in a child of this thread, and so in its namespace.
  if (std::system("ip link set lo up multicast on >/dev/null 2>&1 && "
                  "ip route add 224.0.0.0/4 dev lo >/dev/null 2>&1") != 0) {
    whyNot = "cannot enable multicast on loopback (ip from iproute2 is needed)";
    return false;
  }
  return true;
}

}  // namespace loopback
