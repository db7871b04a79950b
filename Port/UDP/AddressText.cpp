#include "Port/UDP/AddressText.h"

#include <algorithm>
#include <array>
#include <cstdio>  /* snprintf() */
#include <cstring> /* memcpy() */

#include "Port/Platform/Resolver.h"

namespace {

using port::platform::Ipv4Bytes;

constexpr int kFieldCount = 4;
constexpr unsigned kFirstFieldMin = 1;
constexpr unsigned kFirstFieldMax = 254;
constexpr unsigned kFieldMax = 255;

// Requires: len >= 1.
void WriteAddress(const Ipv4Bytes& address, char* dst, std::int32_t len) {
  // "255.255.255.255" and its terminator.
  std::array<char, 16> text{};
  std::snprintf(text.data(), text.size(), "%u.%u.%u.%u", unsigned{address[0]}, unsigned{address[1]},
                unsigned{address[2]}, unsigned{address[3]});
  std::fill_n(dst, len, '\0');
  const std::size_t copied = std::min(std::strlen(text.data()) + 1, static_cast<std::size_t>(len));
  std::memcpy(dst, text.data(), copied);
  dst[copied - 1] = '\0';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the text without changing it, so no copy of it is needed.
bool ParseFields(const char* text, Ipv4Bytes& address) {
  int fields = 0;
  const char* p = text;
  while (true) {
    while (*p == '.') ++p;
    if (*p == '\0') break;
    if (fields == kFieldCount) return false;
    // A value past kFieldMax stays there, so that a long run of digits cannot wrap around
    // into range. Leading zeros add nothing, so "0000000255" is still 255.
    unsigned value = 0;
    for (; *p != '\0' && *p != '.'; ++p) {
      if (!IsDigit(*p)) return false;
      value = std::min(value * 10u + static_cast<unsigned>(*p - '0'), kFieldMax + 1);
    }
    const unsigned low = fields == 0 ? kFirstFieldMin : 0;
    const unsigned high = fields == 0 ? kFirstFieldMax : kFieldMax;
    if (value < low || value > high) return false;
    address[static_cast<std::size_t>(fields)] = static_cast<std::uint8_t>(value);
    ++fields;
  }
  return fields == kFieldCount;
}

}  // namespace

bool ParseDottedIp(const char* text, char* dst, std::int32_t len) {
  if (text == nullptr || dst == nullptr || len < 1) return false;
  Ipv4Bytes address{};
  if (!ParseFields(text, address)) return false;
  WriteAddress(address, dst, len);
  return true;
}

bool ResolveHostIp(const char* name, char* dst, std::int32_t len) {
  if (name == nullptr || dst == nullptr || len < 1) return false;
  Ipv4Bytes address{};
  if (!port::platform::ResolveIpv4(name, address)) return false;
  WriteAddress(address, dst, len);
  return true;
}
