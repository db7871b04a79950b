// Hex text to bytes and bytes to a hex dump, for --hex.
//
// Input: pairs of hex digits, in any case, optionally "0x"-prefixed, separated or not by
// spaces, tabs, ':', ',' or '-':   "48 65 6c 6c 6f"   "48656C6C6F"   "0x48,0x65"
//
// Dump, 16 bytes a line, with the offset and a text column (printable ASCII, '.' else):
//   00000000  48 65 6c 6c 6f 20 77 6f  72 6c 64 0a              |Hello world.|
#ifndef TOOLS_HEXFORMAT_H
#define TOOLS_HEXFORMAT_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace udpport {

// Answers the bytes, or nothing with `error` set to what is wrong and where (1-based column).
[[nodiscard]] std::optional<std::vector<std::uint8_t>> ParseHex(std::string_view text,
                                                                std::string* error);

// Every line ends in '\n'; an empty block gives an empty text.
std::string HexDump(std::span<const std::uint8_t> bytes);

}  // namespace udpport

#endif  // TOOLS_HEXFORMAT_H
