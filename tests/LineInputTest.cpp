#include "tools/LineInput.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using udpport::kMaxDatagram;
using udpport::LineInput;
using udpport::Options;

std::string Text(const LineInput::Line& line) {
  return std::string(line.datagram.begin(), line.datagram.end());
}

TEST(LineInputTest, EachLineEndModeGivesItsDatagrams) {
  struct Case {
    Options::LineEnd lineEnd;
    std::vector<std::string> sent;  // of "one\n\ntwo", its last line without a line end
  };
  const Case cases[] = {
      {Options::LineEnd::kKeep, {"one\n", "\n", "two"}},
      {Options::LineEnd::kNone, {"one", "two"}},
      {Options::LineEnd::kLf, {"one\n", "\n", "two\n"}},
      {Options::LineEnd::kCrLf, {"one\r\n", "\r\n", "two\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.lineEnd));
    LineInput input(c.lineEnd, /*hex=*/false);
    std::vector<std::string> sent;
    for (const LineInput::Line& line : input.Take("one\n\ntwo")) sent.push_back(Text(line));
    const auto last = input.End();
    ASSERT_TRUE(last.has_value());
    sent.push_back(Text(*last));
    EXPECT_EQ(sent, c.sent);
  }
}

// A line that comes in pieces over several reads is one datagram, numbered once.
TEST(LineInputTest, ALineSplitAcrossReadsIsOneDatagram) {
  LineInput input(Options::LineEnd::kKeep, /*hex=*/false);
  EXPECT_TRUE(input.Take("hel").empty());
  EXPECT_TRUE(input.Take("lo wor").empty());
  const auto lines = input.Take("ld\nnext\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Text(lines[0]), "hello world\n");
  EXPECT_EQ(lines[1].where, "line 2");
  EXPECT_FALSE(input.End().has_value());
}

// An overlong line is refused once, while it is still coming in; what follows it up to its
// line end is passed over, and the next line goes out as it was.
TEST(LineInputTest, AnOverlongLineIsRefusedOnceAndTheNextOneSent) {
  LineInput input(Options::LineEnd::kKeep, /*hex=*/true);
  const std::string bytes(static_cast<std::size_t>(kMaxDatagram) * 7, 'a');
  auto lines = input.Take(bytes);
  const auto more = input.Take(bytes);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(more.empty());
  EXPECT_TRUE(lines[0].datagram.empty());
  EXPECT_EQ(lines[0].problem, "line 1 is too long for one datagram (at most 65000 bytes)");

  lines = input.Take(bytes.substr(0, 10) + "\n41 42\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].where, "line 2");
  EXPECT_EQ(Text(lines[0]), "AB");
}

TEST(LineInputTest, HexLinesThatCannotGoOutSayWhy) {
  LineInput input(Options::LineEnd::kKeep, /*hex=*/true);
  const std::string tooMany(static_cast<std::size_t>(kMaxDatagram + 1) * 2, '0');
  const auto lines = input.Take("zz\n  \n" + tooMany + "\n");
  ASSERT_EQ(lines.size(), 2u);  // the blank line sends nothing and says nothing
  EXPECT_EQ(lines[0].where, "line 1");
  EXPECT_NE(lines[0].problem.find("line 1: "), std::string::npos);
  EXPECT_EQ(lines[1].problem, "line 3 holds 65001 bytes, more than one datagram takes (65000)");
}

TEST(LineInputTest, TextModeNotesWhatItLeftOutWhereItLooksLikeALoss) {
  LineInput binary(Options::LineEnd::kNone, /*hex=*/false);
  static_cast<void>(binary.Take(std::string("a\0b\n\nc\n", 7)));
  EXPECT_EQ(binary.Note(/*terminal=*/true, /*verbose=*/false),
            "text mode: 1 empty line not sent, 3 line ends left out (--eol keep, the default, "
            "sends them; --send-file - sends standard input unchanged)");

  LineInput typed(Options::LineEnd::kNone, /*hex=*/false);
  static_cast<void>(typed.Take("a\n\n"));
  EXPECT_EQ(typed.Note(/*terminal=*/true, /*verbose=*/false), "");
  EXPECT_NE(typed.Note(/*terminal=*/false, /*verbose=*/false), "");

  LineInput kept(Options::LineEnd::kKeep, /*hex=*/false);
  static_cast<void>(kept.Take(std::string("a\0\n", 3)));
  EXPECT_EQ(kept.Note(/*terminal=*/false, /*verbose=*/true), "");
}

}  // namespace
