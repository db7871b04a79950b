#include "Port/Platform/Resolver.h"

#include <cstring> /* memcpy() */

#include "Port/Platform/Socket.h"
#include "Port/Platform/win32/Win32.h"

namespace port::platform {

namespace {

// The resolver is part of Winsock, which counts its users: this lookup is one for its span,
// whether or not a port has started the library. It is counted with the sockets' own use, so
// that no WSAStartup or WSACleanup of this module runs beside another: Wine's last cleanup,
// beside another thread's start, leaves that thread's lookup answering WSANOTINITIALISED.
class WinsockUse {
 public:
  WinsockUse() : started_(sockets::StartLibrary()) {}
  ~WinsockUse() {
    if (started_) sockets::StopLibrary();
  }
  WinsockUse(const WinsockUse&) = delete;
  WinsockUse& operator=(const WinsockUse&) = delete;

  bool Started() const { return started_; }

 private:
  bool started_;
};

}  // namespace

bool ResolveIpv4(const char* name, Ipv4Bytes& address) {
  // The empty name is no host; Windows's resolver would answer it with the loopback address.
  if (name == nullptr || *name == '\0') return false;
  const WinsockUse winsock;
  if (!winsock.Started()) return false;
  // gethostbyname rather than getaddrinfo: getaddrinfo sorts its answer by address
  // preference, while the first address wanted is the one the resolver lists first. Winsock
  // keeps its answer per thread, so concurrent lookups on other threads do not disturb it.
  const hostent* answer = gethostbyname(name);
  if (answer == nullptr || answer->h_addrtype != AF_INET ||
      answer->h_length != static_cast<int>(std::tuple_size_v<Ipv4Bytes>) ||
      answer->h_addr_list == nullptr || answer->h_addr_list[0] == nullptr) {
    return false;
  }
  // The entries are stored in network order, most significant byte first.
  std::memcpy(address.data(), answer->h_addr_list[0], address.size());
  return true;
}

}  // namespace port::platform
