#include "tools/TerminalText.h"

#include <cstdio>

namespace udpport {
namespace {

// The length of the well-formed UTF-8 sequence at the front of `rest`, or 0 when there is
// none: no overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t Utf8Length(std::span<const std::uint8_t> rest) {
  const std::uint8_t lead = rest[0];
  std::size_t length = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (rest.size() < length) return 0;
  if (rest[1] < low || rest[1] > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (rest[i] < 0x80 || rest[i] > 0xbf) return 0;
  }
  return length;
}

}  // namespace

std::string TerminalSafe(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t b = bytes[i];
    if (b == '\\') {
      out += "\\\\";
      ++i;
      continue;
    }
    if (b >= 0x20 && b < 0x7f) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    if (b == '\t' || b == '\n') {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    const std::size_t length = b >= 0x80 ? Utf8Length(bytes.subspan(i)) : 0;
    // U+0080 to U+009F are control characters too (0x9b starts a command on some terminals).
    const bool control = length == 2 && b == 0xc2 && bytes[i + 1] < 0xa0;
    if (length > 0 && !control) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), length);
      i += length;
      continue;
    }
    char cell[8];
    std::snprintf(cell, sizeof cell, "\\x%02x", b);
    out += cell;
    ++i;
  }
  return out;
}

bool IsUtf8(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = Utf8Length(bytes.subspan(i));
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace udpport
