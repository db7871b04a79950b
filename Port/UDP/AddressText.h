// IPv4 address text to canonical dotted-quad text ("%u.%u.%u.%u", at most 15 characters).
//
// Both functions write their result the same way: all len bytes of dst are zeroed, then the
// text and its terminator are copied, cut to len bytes and always terminated. On failure,
// and for a len below 1, dst is not touched. Both may be called from several threads.
//
//   char ip[20];
//   if (!ParseDottedIp(text, ip, sizeof ip) && !ResolveHostIp(text, ip, sizeof ip)) fail();
#ifndef PORT_UDP_ADDRESSTEXT_H
#define PORT_UDP_ADDRESSTEXT_H

#include <cstdint>

// Accepts four decimal fields separated by dots (leading zeros allowed; runs of dots count
// as one, leading and trailing dots are ignored). The first field lies in 1..254, the others
// in 0..255; nothing but digits may appear in a field. A null text fails.
bool ParseDottedIp(const char* text, char* dst, std::int32_t len);

// Looks the name up with the system's resolver, IPv4 only, and gives its first address.
// May block while the resolver asks a name server. A null name fails.
bool ResolveHostIp(const char* name, char* dst, std::int32_t len);

#endif  // PORT_UDP_ADDRESSTEXT_H
