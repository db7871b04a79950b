#include "tools/TerminalText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string Safe(const std::string& bytes) {
  const std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
  return udpport::TerminalSafe(data);
}

// What a terminal is given: text and well-formed UTF-8 as they are, everything that could
// steer the terminal or upset its decoder as \xNN.
TEST(TerminalTextTest, OnlyTextAndWellFormedUtf8PassUnchanged) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"text, tab, line end", "a b\tc\n", "a b\tc\n"},
      {"escape sequence", "\x1b[31mred", "\\x1b[31mred"},
      {"carriage return and delete", "a\rb\x7f", "a\\x0db\\x7f"},
      {"nul", std::string("a\0b", 3), "a\\x00b"},
      {"two-, three- and four-byte UTF-8", "\xc3\xa9\xe6\xb8\x85\xf0\x9f\x98\x80",
       "\xc3\xa9\xe6\xb8\x85\xf0\x9f\x98\x80"},
      {"GBK is no UTF-8", "\xc7\xe5\xb3\xfd", "\\xc7\\xe5\\xb3\\xfd"},
      {"lone continuation byte", "a\x80z", "a\\x80z"},
      {"cut sequence at the end", "ok\xe6\xb8", "ok\\xe6\\xb8"},
      {"overlong form of '/'", "\xc0\xaf", "\\xc0\\xaf"},
      {"overlong three-byte form", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"C1 control (CSI)",
       "\xc2\x9b"
       "31m",
       "\\xc2\\x9b"
       "31m"},
      {"first character after C1", "\xc2\xa0", "\xc2\xa0"},
      // The four characters \x41 in the data cannot pass for the byte 0x41 shown.
      {"backslash", "\\x41 and \x01", "\\\\x41 and \\x01"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Safe(c.in), c.out) << c.name;
  }
}

TEST(TerminalTextTest, Utf8IsToldFromOtherBytes) {
  auto utf8 = [](const std::string& bytes) {
    return udpport::IsUtf8(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  };
  EXPECT_TRUE(utf8(""));
  EXPECT_TRUE(utf8(std::string("a\0\n", 3)));
  EXPECT_TRUE(utf8("\xe6\xb8\x85\xf0\x9f\x98\x80"));
  EXPECT_FALSE(utf8("\xc7\xe5"));
  EXPECT_FALSE(utf8("ok\xe6\xb8"));
  EXPECT_FALSE(utf8("\xed\xa0\x80"));
}

}  // namespace
