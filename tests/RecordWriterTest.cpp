/*
 * Compares the exact text RecordWriter returns for one datagram and for the closing totals. A
 * table pairs a style and the datagram's bytes with the expected record, and each row gets a fresh
 * writer. Sender and time are fixed by a helper, so whole records can be compared as strings.
 */
#include "tools/RecordWriter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using udpport::ReceivedBlock;
using udpport::RecordWriter;
using Format = RecordWriter::Format;

// Copies by iterator, so zero bytes inside `bytes` reach the block too. The fixed time has only
// microseconds set to 6, which shows that the JSON time pads its fraction to six digits.
ReceivedBlock Block(const std::string& bytes) {
  ReceivedBlock block;
  block.peer = "127.0.0.2";
  block.bytes.assign(bytes.begin(), bytes.end());
  // 2026-01-02T03:04:05.000006Z
  block.when = std::chrono::system_clock::time_point(std::chrono::seconds(1767323045) +
                                                     std::chrono::microseconds(6));
  return block;
}

// One record per datagram, in each format, as a pipe and a terminal are given it.
TEST(RecordWriterTest, EachFormatShowsTheDatagramAsItCame) {
  struct Case {
    const char* name;
    RecordWriter::Style style;
    std::string bytes;
    std::string record;
  };
  const RecordWriter::Style pipe{};
  // The last flag sets the terminal apart from the pipe: backslashes and control bytes are
  // escaped, and a CR before the final LF is dropped. The third flag, used for the stream, leaves
  // out the sender and the added line end.
  const RecordWriter::Style terminal{Format::kText, false, false, true};
  const RecordWriter::Style stream{Format::kText, false, true, false};
  const RecordWriter::Style json{Format::kJson, false, false, false};
  // Strings holding a zero byte are built with an explicit length, or they would end at that byte.
  // JSON sizes count bytes, not characters: the escaped text has 14 because its last character
  // takes two bytes in UTF-8.
  const std::vector<Case> cases = {
      {"a line end is added", pipe, "hello", "[127.0.0.2] hello\n"},
      {"its own line end ends it", pipe, "hello\n", "[127.0.0.2] hello\n"},
      {"a pipe gets CR as it came", pipe, "hello\r\n", "[127.0.0.2] hello\r\n"},
      {"a terminal: LF ends the record", terminal, "hello\n", "[127.0.0.2] hello\n"},
      {"a terminal: CR LF ends the record", terminal, "hello\r\n", "[127.0.0.2] hello\n"},
      {"a terminal: only one line end", terminal, "a\n\n", "[127.0.0.2] a\n\n"},
      {"a terminal: backslash and control bytes", terminal, "\\x41\x01",
       "[127.0.0.2] \\\\x41\\x01\n"},
      {"a stream has no senders and no added line ends", stream, "ab", "ab"},
      {"raw",
       {Format::kRaw, false, false, false},
       std::string("a\0\n", 3),
       std::string("a\0\n", 3)},
      {"hex",
       {Format::kHex, false, false, false},
       "AB",
       "[127.0.0.2] 2 bytes\n00000000  41 42                                             |AB|\n"},
      {"json text, escaped", json, "say \"hi\"\\\n\t\x01\xc3\xa9",
       "{\"type\":\"datagram\",\"time\":\"2026-01-02T03:04:05.000006Z\",\"sender\":\"127.0.0.2\","
       "\"size\":14,\"text\":\"say \\\"hi\\\"\\\\\\n\\t\\u0001\xc3\xa9\"}\n"},
      {"json base64 for bytes that are no UTF-8", json, std::string("\xff\x00\x01\x02", 4),
       "{\"type\":\"datagram\",\"time\":\"2026-01-02T03:04:05.000006Z\",\"sender\":\"127.0.0.2\","
       "\"size\":4,\"base64\":\"/wABAg==\"}\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RecordWriter(c.style).Record(Block(c.bytes)), c.record) << c.name;
  }
}

// Fields left unset here, such as the sent counts, must come out as 0 rather than be omitted, and
// 1.5 seconds is written with three decimals.
TEST(RecordWriterTest, OnlyJsonHasASummaryLine) {
  udpport::SummaryFacts facts;
  facts.received = 3;
  facts.receivedBytes = 30;
  facts.notWritten = 2;
  facts.systemDropped = 1;
  facts.seconds = 1.5;
  EXPECT_EQ(RecordWriter({Format::kJson, false, false, false}).Summary(facts),
            "{\"type\":\"summary\",\"received\":3,\"received_bytes\":30,\"sent\":0,"
            "\"sent_bytes\":0,\"not_written\":2,\"dropped\":0,\"system_dropped\":1,"
            "\"seconds\":1.500}\n");
  // The default style stands for the formats without a summary and yields an empty string.
  EXPECT_EQ(RecordWriter({}).Summary(facts), "");
}

}  // namespace
