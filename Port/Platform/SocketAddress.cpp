// The address records' conversions (Socket.h): plain arithmetic on the record's layout,
// the same on every system, so that every back end reads and writes address text alike.
#include <bit>
#include <cstdio>
#include <cstring>

#include "Port/Platform/Socket.h"

namespace port::platform::sockets {

namespace {

// Network byte order is most significant byte first.
std::uint32_t NetworkFromHost(std::uint32_t value) {
  if constexpr (std::endian::native == std::endian::little) {
    return ((value & 0xFFU) << 24) | ((value & 0xFF00U) << 8) | ((value >> 8) & 0xFF00U) |
           (value >> 24);
  } else {
    return value;
  }
}

std::uint16_t NetworkFromHost(std::uint16_t value) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::uint16_t>((value << 8) | (value >> 8));
  } else {
    return value;
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The value of a hexadecimal digit, or -1.
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Address text as inet_addr reads it: one to four parts separated by dots, each decimal,
// octal (leading 0) or hexadecimal (leading 0x); the last part fills the bytes that are
// left. The text ends at its end or at a blank. The answer is in host order.
bool ParseAddressText(const char* text, std::uint32_t& hostAddress) {
  std::uint32_t parts[3] = {};
  std::size_t dots = 0;
  const char* at = text;
  std::uint64_t value = 0;
  for (;;) {
    if (!IsDigit(*at)) return false;
    unsigned base = 10;
    if (*at == '0') {
      ++at;
      base = 8;
      if (*at == 'x' || *at == 'X') {
        ++at;
        base = 16;
      }
    }
    value = 0;
    for (;; ++at) {
      const int digit = base == 16 ? HexValue(*at) : (IsDigit(*at) ? *at - '0' : -1);
      if (digit < 0) break;
      if (base == 8 && digit > 7) return false;
      value = value * base + static_cast<unsigned>(digit);
      if (value > 0xFFFFFFFFU) return false;
    }
    if (*at != '.') break;
    if (dots == 3 || value > 0xFFU) return false;
    parts[dots++] = static_cast<std::uint32_t>(value);
    ++at;
  }
  if (*at != '\0' && !IsSpace(*at)) return false;
  // What the last part may hold: the bytes the parts before it left.
  static constexpr std::uint64_t kLastPartLimit[] = {0xFFFFFFFFU, 0xFFFFFFU, 0xFFFFU, 0xFFU};
  if (value > kLastPartLimit[dots]) return false;
  std::uint32_t address = static_cast<std::uint32_t>(value);
  for (std::size_t i = 0; i < dots; ++i) {
    address |= parts[i] << (24 - 8 * i);
  }
  hostAddress = address;
  return true;
}

}  // namespace

SocketAddress MakeAddress(std::uint32_t networkAddress, std::int32_t port) {
  SocketAddress address{};
  address.family = kFamilyIpv4;
  address.port = NetworkFromHost(static_cast<std::uint16_t>(port & 0xFFFF));
  address.address = networkAddress;
  return address;
}

// The conversion is its own inverse.
std::int32_t PortOf(const SocketAddress& address) { return NetworkFromHost(address.port); }

std::uint32_t AnyAddress() { return 0; }

bool TextToAddress(const char* text, std::uint32_t& networkAddress) {
  if (text == nullptr) {
    return false;
  }
  // 255.255.255.255 is refused as inet_addr's callers must, since its answer for that text
  // is the same as for a failure: no text may become a broadcast.
  std::uint32_t hostAddress = 0;
  if (!ParseAddressText(text, hostAddress) || hostAddress == 0xFFFFFFFFU) {
    return false;
  }
  networkAddress = NetworkFromHost(hostAddress);
  return true;
}

bool AddressToText(const SocketAddress& address, char* text, std::int32_t size) {
  if (text == nullptr || size < 1) {
    return false;
  }
  unsigned char bytes[4];
  static_assert(sizeof bytes == sizeof address.address);
  std::memcpy(bytes, &address.address, sizeof bytes);
  char formatted[16] = {};  // "255.255.255.255" and its end
  std::snprintf(formatted, sizeof formatted, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
  const auto area = static_cast<std::size_t>(size);
  std::memset(text, 0, area);
  const std::size_t length = std::strlen(formatted);
  std::memcpy(text, formatted, length < area ? length : area - 1);
  return true;
}

bool IsMulticast(std::uint32_t networkAddress) {
  return (NetworkFromHost(networkAddress) & 0xF0000000U) == 0xE0000000U;
}

}  // namespace port::platform::sockets
