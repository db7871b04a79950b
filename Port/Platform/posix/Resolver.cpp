#include "Port/Platform/Resolver.h"

#include <netdb.h>      /* getaddrinfo(), freeaddrinfo() */
#include <netinet/in.h> /* sockaddr_in */
#include <sys/socket.h> /* AF_INET, SOCK_DGRAM */

#include <cstring> /* memcpy() */
#include <memory>

namespace port::platform {

namespace {

struct AddrInfoDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

}  // namespace

bool ResolveIpv4(const char* name, Ipv4Bytes& address) {
  if (name == nullptr) return false;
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
    // s_addr is stored in network order, so its bytes are already most significant first.
    static_assert(sizeof ipv4.sin_addr.s_addr == std::tuple_size_v<Ipv4Bytes>);
    std::memcpy(address.data(), &ipv4.sin_addr.s_addr, address.size());
    return true;
  }
  return false;
}

}  // namespace port::platform
