/*
 * Converts hex text to bytes and back with free functions that share no state. Parsing checks a
 * whole token before appending its bytes and stops at the first error, so a caller gets every byte
 * or none. Dumping fills the hex and text columns of a row in one pass.
 */
#include "tools/HexFormat.h"

#include <cstdio>

namespace udpport {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// '\r' counts too, so a line ending in CR LF parses once its '\n' is gone; '\n' itself is
// rejected.
bool IsSeparator(char c) {
  return c == ' ' || c == '\t' || c == ':' || c == ',' || c == '-' || c == '\r';
}

}  // namespace

std::optional<std::vector<std::uint8_t>> ParseHex(std::string_view text, std::string* error) {
  std::vector<std::uint8_t> bytes;
  std::size_t i = 0;
  while (i < text.size()) {
    if (IsSeparator(text[i])) {
      ++i;
      continue;
    }
    // One token: an optional 0x, then an even number of digits.
    if (text[i] == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
      i += 2;
    }
    const std::size_t start = i;
    while (i < text.size() && !IsSeparator(text[i])) {
      if (HexValue(text[i]) < 0) {
        // Built by appending: GCC 12 warns falsely (-Wrestrict) on "'" + std::string(...).
        std::string what = "'";
        what += text[i];
        *error = what + "' at column " + std::to_string(i + 1) + " is not a hex digit";
        return std::nullopt;
      }
      ++i;
    }
    const std::size_t digits = i - start;
    // Only a bare prefix gets here; start is two past its '0', so start - 1 is that 0's 1-based
    // column.
    if (digits == 0) {
      *error = "'0x' at column " + std::to_string(start - 1) + " has no digits";
      return std::nullopt;
    }
    // Pairs never span a separator: "4 8" fails instead of giving 0x48.
    if (digits % 2 != 0) {
      *error = "odd number of hex digits in '" + std::string(text.substr(start, digits)) +
               "' at column " + std::to_string(start + 1) + " (write bytes as two digits)";
      return std::nullopt;
    }
    for (std::size_t d = start; d < i; d += 2) {
      // Both digits were checked above, so -1 cannot occur; "6c" gives 6 * 16 + 12 = 108.
      bytes.push_back(static_cast<std::uint8_t>(HexValue(text[d]) * 16 + HexValue(text[d + 1])));
    }
  }
  return bytes;
}

std::string HexDump(std::span<const std::uint8_t> bytes) {
  constexpr std::size_t kPerLine = 16;
  std::string out;
  char cell[32];
  for (std::size_t offset = 0; offset < bytes.size(); offset += kPerLine) {
    std::snprintf(cell, sizeof cell, "%08zx ", offset);
    out += cell;
    std::string text;
    for (std::size_t i = 0; i < kPerLine; ++i) {
      if (i == kPerLine / 2) out += ' ';
      if (offset + i < bytes.size()) {
        const std::uint8_t b = bytes[offset + i];
        std::snprintf(cell, sizeof cell, " %02x", b);
        out += cell;
        text += (b >= 0x20 && b < 0x7f) ? static_cast<char>(b) : '.';
      } else {
        // As wide as " %02x", which keeps a short last row's text column aligned.
        out += "   ";
      }
    }
    out += "  |" + text + "|\n";
  }
  return out;
}

}  // namespace udpport
