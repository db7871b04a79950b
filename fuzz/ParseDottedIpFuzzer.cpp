// Checks ParseDottedIp against a reference parser written here from the rules alone:
// the same answer, the same text in the destination (cut to its size, zero-filled behind),
// and on failure a destination that was not touched at all. Bytes past the stated size are
// never written, whatever the answer.
//
// Input layout: byte 0 chooses the destination size (0 to 31), the rest is the text (cut at
// its first zero byte, as the function sees a zero-terminated text).
#include "Port/UDP/AddressText.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

// Whole-text reference: the four address bytes, or nothing when the text is refused.
std::optional<std::array<unsigned, 4>> ReferenceParse(const std::string& text) {
  std::array<unsigned, 4> bytes{};
  int fields = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '.') {  // Runs of dots, and dots at either end, separate nothing.
      ++i;
      continue;
    }
    std::size_t end = text.find('.', i);
    if (end == std::string::npos) end = text.size();
    if (fields == 4) return std::nullopt;  // A fifth field.
    // Saturate instead of overflowing: any value above 255 is refused anyway.
    unsigned long value = 0;
    for (std::size_t k = i; k < end; ++k) {
      const char c = text[k];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 100000) value = 100000;
    }
    const unsigned long low = fields == 0 ? 1 : 0;
    const unsigned long high = fields == 0 ? 254 : 255;
    if (value < low || value > high) return std::nullopt;
    bytes[static_cast<std::size_t>(fields)] = static_cast<unsigned>(value);
    ++fields;
    i = end;
  }
  if (fields != 4) return std::nullopt;
  return bytes;
}

constexpr std::size_t kArea = 64;
constexpr unsigned char kCanary = 0xA5;

void Check(bool condition, const char* what, const std::string& text, std::int32_t len) {
  if (condition) return;
  std::fprintf(stderr, "ParseDottedIp mismatch: %s (text \"%s\", len %d)\n", what, text.c_str(),
               static_cast<int>(len));
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto len = static_cast<std::int32_t>(data[0] % 32);
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  text = text.c_str();  // What a zero-terminated text holds.

  // The caller's text lives in its own exact-size block so that a read past its terminator,
  // or a write into it, is caught.
  const std::size_t textSize = text.size() + 1;
  char* input = static_cast<char*>(std::malloc(textSize));
  std::memcpy(input, text.c_str(), textSize);

  std::array<char, kArea> dst{};
  dst.fill(static_cast<char>(kCanary));
  const bool answer = ParseDottedIp(input, dst.data(), len);

  Check(std::memcmp(input, text.c_str(), textSize) == 0, "the caller's text was changed", text,
        len);
  std::free(input);

  // Never beyond the stated size.
  for (std::size_t k = static_cast<std::size_t>(len); k < kArea; ++k) {
    Check(static_cast<unsigned char>(dst[k]) == kCanary, "wrote past the destination", text, len);
  }
  if (len < 1) return 0;  // Outside the contract: only the bound above holds.

  const auto expected = ReferenceParse(text);
  Check(answer == expected.has_value(), "different answer", text, len);
  if (!answer) {
    for (std::size_t k = 0; k < kArea; ++k) {
      Check(static_cast<unsigned char>(dst[k]) == kCanary, "touched on failure", text, len);
    }
    return 0;
  }
  char formatted[32];
  std::snprintf(formatted, sizeof formatted, "%u.%u.%u.%u", (*expected)[0], (*expected)[1],
                (*expected)[2], (*expected)[3]);
  // Zero-filled, then the text cut so that it and its terminator fit.
  std::array<char, kArea> want{};
  want.fill(static_cast<char>(kCanary));
  std::memset(want.data(), 0, static_cast<std::size_t>(len));
  std::memcpy(want.data(), formatted,
              std::min(std::strlen(formatted), static_cast<std::size_t>(len) - 1));
  Check(std::memcmp(want.data(), dst.data(), kArea) == 0, "different output text", text, len);
  return 0;
}
