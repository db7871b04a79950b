/*
 * Checks the hex parser and the dump formatter against tables of literal input and expected
 * output. Accepted text must give exactly the listed bytes, refused text must give no value and a
 * message naming the place. Dumps are compared by line count and by their last line, where padding
 * matters.
 */
#include "tools/HexFormat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using udpport::HexDump;
using udpport::ParseHex;

// Separators and a prefix of either case add no bytes, and a prefix covers its whole run, so
// 0x0001 is two bytes. Blank text succeeds with an empty vector, which differs from no value.
TEST(HexFormatTest, ParsesTheFormsPeopleWrite) {
  struct Case {
    const char* text;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"", {}},
      {"  \t ", {}},
      {"48 65 6c", {0x48, 0x65, 0x6c}},
      {"48656C", {0x48, 0x65, 0x6c}},
      {"0x48,0X65, 0x6c", {0x48, 0x65, 0x6c}},
      {"de:ad-be:ef", {0xde, 0xad, 0xbe, 0xef}},
      {"00 ff\r", {0x00, 0xff}},
      {"0x0001", {0x00, 0x01}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    const auto bytes = ParseHex(c.text, &error);
    ASSERT_TRUE(bytes.has_value()) << error;
    EXPECT_EQ(*bytes, c.bytes);
  }
}

TEST(HexFormatTest, RefusesWhatIsNotHexAndSaysWhere) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Columns count from 1. For an odd run the column is that of its first digit after the prefix:
  // in "41 0x4" that is 6, while a bare prefix is reported where it starts.
  const Case cases[] = {
      {"4g", "'g' at column 2 is not a hex digit"},
      {"41 42 x", "'x' at column 7 is not a hex digit"},
      {"414", "odd number of hex digits in '414' at column 1"},
      {"41 0x4", "odd number of hex digits in '4' at column 6"},
      {"0x", "'0x' at column 1 has no digits"},
      {"41 0x ", "'0x' at column 4 has no digits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    EXPECT_FALSE(ParseHex(c.text, &error).has_value());
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// The text column must line up whatever the length of the last line.
TEST(HexFormatTest, DumpKeepsColumnsAtEveryLength) {
  struct Case {
    std::size_t size;
    std::string lastLine;
  };
  // Sizes 8 and 9 straddle the extra gap after the eighth byte; 17 starts a second line at offset
  // 0x10.
  const Case cases[] = {
      {1, "00000000  41                                                |A|\n"},
      {8, "00000000  41 42 43 44 45 46 47 48                           |ABCDEFGH|\n"},
      {9, "00000000  41 42 43 44 45 46 47 48  49                       |ABCDEFGHI|\n"},
      {16, "00000000  41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  |ABCDEFGHIJKLMNOP|\n"},
      {17, "00000010  51                                                |Q|\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < c.size; ++i) bytes.push_back(static_cast<std::uint8_t>('A' + i));
    const std::string dump = HexDump(bytes);
    EXPECT_EQ(static_cast<std::size_t>(std::count(dump.begin(), dump.end(), '\n')),
              (c.size + 15) / 16)
        << dump;
    // Stops here on a short dump, since the unsigned subtraction below would wrap and substr would
    // throw.
    ASSERT_GE(dump.size(), c.lastLine.size());
    EXPECT_EQ(dump.substr(dump.size() - c.lastLine.size()), c.lastLine);
  }
  EXPECT_EQ(HexDump({}), "");
  // Bytes on both sides of the printable range become dots; the space, 0x20, shows as itself.
  const std::vector<std::uint8_t> unprintable = {0x00, 0x1f, 0x7f, 0x80, 0xff, 0x20};
  EXPECT_EQ(HexDump(unprintable),
            "00000000  00 1f 7f 80 ff 20                                 |..... |\n");
}

}  // namespace
