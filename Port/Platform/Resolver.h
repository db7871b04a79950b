// IPv4 host-name lookup, safe to call from several threads at once.
#ifndef PORT_PLATFORM_RESOLVER_H
#define PORT_PLATFORM_RESOLVER_H

#include <array>
#include <cstdint>

namespace port::platform {

// The four bytes of an IPv4 address, most significant first (network order).
using Ipv4Bytes = std::array<std::uint8_t, 4>;

// Looks `name` up through the system's resolver (hosts file, DNS, ...), IPv4 only, and
// gives the first address of its answer in the resolver's own order, unsorted (for a name
// on several lines of the hosts file, the address of the first line). False when `name` is
// null or has no IPv4 address. May block while the resolver asks a name server.
[[nodiscard]] bool ResolveIpv4(const char* name, Ipv4Bytes& address);

}  // namespace port::platform

#endif  // PORT_PLATFORM_RESOLVER_H
