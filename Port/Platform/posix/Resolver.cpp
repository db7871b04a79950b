#include "Port/Platform/Resolver.h"

#include <netdb.h>      /* gethostbyname_r(), hostent */
#include <sys/socket.h> /* AF_INET */

#include <cerrno>  /* ERANGE */
#include <cstring> /* memcpy() */
#include <vector>

namespace port::platform {

namespace {

// The answer's names and addresses live in a caller's area; most fit in the first size, a
// name with very many addresses or aliases needs a few doublings.
constexpr std::size_t kFirstAreaSize = 1024;
constexpr std::size_t kLargestAreaSize = std::size_t{1} << 20;

}  // namespace

bool ResolveIpv4(const char* name, Ipv4Bytes& address) {
  if (name == nullptr) return false;
  // gethostbyname_r rather than getaddrinfo: getaddrinfo sorts its answer by address
  // preference, while the first address wanted is the one the resolver lists first (the
  // first line of the hosts file that names the host, say).
  std::vector<char> area(kFirstAreaSize);
  for (;;) {
    hostent entry{};
    hostent* answer = nullptr;
    int lookupError = 0;
    const int rc = gethostbyname_r(name, &entry, area.data(), area.size(), &answer, &lookupError);
    if (rc == ERANGE && area.size() < kLargestAreaSize) {
      area.resize(area.size() * 2);
      continue;
    }
    if (rc != 0 || answer == nullptr) return false;
    if (answer->h_addrtype != AF_INET ||
        answer->h_length != static_cast<int>(std::tuple_size_v<Ipv4Bytes>) ||
        answer->h_addr_list == nullptr || answer->h_addr_list[0] == nullptr) {
      return false;
    }
    // The entries are stored in network order, most significant byte first.
    std::memcpy(address.data(), answer->h_addr_list[0], address.size());
    return true;
  }
}

}  // namespace port::platform
