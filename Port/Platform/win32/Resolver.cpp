#include "Port/Platform/Resolver.h"

#include <cstring> /* memcpy() */
#include <memory>

#include "Port/Platform/win32/Win32.h"
// After winsock2.h.
#include <ws2tcpip.h> /* getaddrinfo(), freeaddrinfo() */

namespace port::platform {

namespace {

struct AddrInfoDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// The resolver is part of Winsock, which counts its users: this lookup is one for its span,
// whether or not a port has started the library.
class WinsockUse {
 public:
  WinsockUse() {
    WSADATA data{};
    started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~WinsockUse() {
    if (started_) WSACleanup();
  }
  WinsockUse(const WinsockUse&) = delete;
  WinsockUse& operator=(const WinsockUse&) = delete;

  bool Started() const { return started_; }

 private:
  bool started_ = false;
};

}  // namespace

bool ResolveIpv4(const char* name, Ipv4Bytes& address) {
  // The empty name is no host; Windows's resolver would answer it with the loopback address.
  if (name == nullptr || *name == '\0') return false;
  const WinsockUse winsock;
  if (!winsock.Started()) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // One entry per address: without a socket type the answer repeats each address for
  // datagram, stream and raw sockets.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* raw = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &raw) != 0) return false;
  const std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || entry->ai_addr == nullptr ||
        entry->ai_addrlen < sizeof(sockaddr_in)) {
      continue;
    }
    sockaddr_in ipv4{};
    std::memcpy(&ipv4, entry->ai_addr, sizeof ipv4);
    // The address is stored in network order, so its bytes are already most significant first.
    static_assert(sizeof ipv4.sin_addr.s_addr == std::tuple_size_v<Ipv4Bytes>);
    std::memcpy(address.data(), &ipv4.sin_addr.s_addr, address.size());
    return true;
  }
  return false;
}

}  // namespace port::platform
