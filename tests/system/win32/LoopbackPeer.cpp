#include "tests/LoopbackPeer.h"

#include <winsock2.h>
// After winsock2.h, which it needs.
#include <mswsock.h> /* SIO_UDP_CONNRESET */

namespace loopback {
namespace {

// 127.0.0.1 at `port` (0: let the system pick one when binding).
sockaddr_in Address(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

SOCKET Handle(std::uint64_t handle) { return static_cast<SOCKET>(handle); }

// Wine counts Winsock's starts without a lock: two threads starting or stopping at once can
// lose a count, and a count that falls to nought early closes every socket of the process,
// the port's among them. So the peers start it once, at the first, and keep it to the end.
bool WinsockStarted() {
  struct Use {
    Use() {
      WSADATA data{};
      started = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~Use() {
      if (started) ::WSACleanup();
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    bool started = false;
  };
  static const Use use;
  return use.started;
}

}  // namespace

Peer::Peer(std::uint16_t port) {
  if (!WinsockStarted()) return;
  const SOCKET socket = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (socket == INVALID_SOCKET) {
    bindError_ = ::WSAGetLastError();
    return;
  }
  handle_ = static_cast<std::uint64_t>(socket);
  open_ = true;
  // A send to a port nobody holds would otherwise fail the next receive (WSAECONNRESET), as
  // the peer of a port that was just closed often does.
  BOOL report = FALSE;
  DWORD unused = 0;
  ::WSAIoctl(socket, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &unused, nullptr,
             nullptr);
  sockaddr_in address = Address(port);
  if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    bindError_ = ::WSAGetLastError();
    return;
  }
  int length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    bound_ = true;
    port_ = ntohs(address.sin_port);
  }
}

Peer::~Peer() {
  if (!open_) return;
  ::closesocket(Handle(handle_));
}

bool Peer::SendTo(int port, const void* data, std::size_t size) const {
  const sockaddr_in to = Address(port);
  return ::sendto(Handle(handle_), static_cast<const char*>(data), static_cast<int>(size), 0,
                  reinterpret_cast<const sockaddr*>(&to), sizeof to) == static_cast<int>(size);
}

int Peer::Receive(void* area, std::size_t size, int timeoutMs, std::uint16_t* fromPort) const {
  const SOCKET socket = Handle(handle_);
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(socket, &readable);
  timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  if (::select(0, &readable, nullptr, nullptr, &limit) != 1) return -1;
  sockaddr_in from{};
  int length = sizeof from;
  const int n = ::recvfrom(socket, static_cast<char*>(area), static_cast<int>(size), 0,
                           reinterpret_cast<sockaddr*>(&from), &length);
  if (fromPort != nullptr) *fromPort = ntohs(from.sin_port);
  return n;  // SOCKET_ERROR is -1.
}

int AddressInUseError() { return WSAEADDRINUSE; }

int MessageTooLongError() { return WSAEMSGSIZE; }

int InvalidArgumentError() { return WSAEINVAL; }

bool TellsCutDatagramSize() { return false; }

bool EnterMulticastNamespace(std::string& whyNot) {
  whyNot = "Windows has no network namespaces to keep a multicast group on this machine";
  return false;
}

}  // namespace loopback
