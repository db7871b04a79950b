// udpport tells what really happened: what a signal kept from the output, the address it
// really sends to, a --count that was not reached, no destination where nothing is sent;
// and the habits nc users bring. Run as a process against UDP peers of the test's own on
// 127.0.0.1, on ports picked free at run time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "tests/UdpportHarness.h"

namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace udpport_test;

using UdpportReportingTest = UdpportFixture;

constexpr std::size_t kRecord = 1000;
constexpr int kRecords = 300;

// The number that stands in `text` right before `after` (its first occurrence that has
// one); -1 when there is none. Plain parsing: GCC 12 warns inside <regex> under -O2.
long NumberBefore(const std::string& text, const std::string& after) {
  for (std::size_t at = text.find(after); at != std::string::npos; at = text.find(after, at + 1)) {
    std::size_t begin = at;
    while (begin > 0 && std::isdigit(static_cast<unsigned char>(text[begin - 1])) != 0) --begin;
    if (begin < at) return std::stol(text.substr(begin, at - begin));
  }
  return -1;
}

// The figures of "received N datagrams (B bytes)" in `err`; -1 when it is missing.
std::pair<long, long> Received(const std::string& err) {
  for (std::size_t at = err.find("received "); at != std::string::npos;
       at = err.find("received ", at + 1)) {
    std::size_t end = at + 9;
    while (end < err.size() && std::isdigit(static_cast<unsigned char>(err[end])) != 0) ++end;
    if (end == at + 9 || err.compare(end, 9, " datagram") != 0) continue;
    const std::size_t open = err.find(" (", end);
    if (open == std::string::npos) break;
    return {std::stol(err.substr(at + 9, end - at - 9)),
            NumberBefore(err.substr(open + 2), " byte")};
  }
  return {-1, -1};
}

// Far more output than a pipe holds reaches udpport, whose reader does not read: udpport's
// write of a record waits when the signal comes.
class StalledReaderTest : public UdpportReportingTest {
 protected:
  void StartStalled(Child& udpport) {
    ASSERT_TRUE(udpport.WaitForErr("listening")) << udpport.Err();
    UdpPeer peer("127.0.0.1", peerPort_);
    ASSERT_TRUE(peer.Valid());
    const std::string block(kRecord, 'r');
    for (int i = 0; i < kRecords; ++i) {
      ASSERT_TRUE(peer.Send(udpportPort_, block));
      if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A full pipe: udpport cannot write more until the reader reads.
    ASSERT_TRUE(udpport.WaitForOutWaiting(32 * kRecord)) << udpport.Err();
    waitingAtSignal_ = udpport.OutWaiting();
    ASSERT_EQ(kill(udpport.Pid(), SIGTERM), 0);
  }

  std::size_t waitingAtSignal_ = 0;
};

// The reader comes back after the signal: what udpport held is written, whole records only,
// and the summary counts exactly what was written.
TEST_F(StalledReaderTest, SignalWritesWhatWasHeldWhileTheOutputTakesIt) {
  Child udpport(With({"-l", "--raw", "--stats"}));
  StartStalled(udpport);
  EXPECT_EQ(udpport.WaitExit(4 * kWait), 143) << udpport.Err();
  const auto [datagrams, bytes] = Received(udpport.Err());
  EXPECT_EQ(bytes, static_cast<long>(udpport.Out().size())) << udpport.Err();
  EXPECT_EQ(udpport.Out().size() % kRecord, 0u) << "a record was cut";
  EXPECT_EQ(datagrams * static_cast<long>(kRecord), bytes);
  EXPECT_GT(udpport.Out().size(), waitingAtSignal_) << "nothing written after the signal";
  EXPECT_THAT(udpport.Err(), Not(HasSubstr("not written")));
}

// The reader stays away and a second signal ends the wait: the summary names every
// datagram received and not written, and counts only what was.
TEST_F(StalledReaderTest, WhatAStalledOutputNeverTookIsNamed) {
  Child udpport(With({"-l", "--raw", "--stats"}));
  StartStalled(udpport);
  ASSERT_TRUE(udpport.WaitForErr("another signal ends at once")) << udpport.Err();
  ASSERT_EQ(kill(udpport.Pid(), SIGINT), 0);
  EXPECT_EQ(udpport.WaitExit(4 * kWait, /*readOut=*/false), 143) << udpport.Err();
  const auto [datagrams, bytes] = Received(udpport.Err());
  EXPECT_EQ(bytes, static_cast<long>(udpport.Out().size())) << udpport.Err();
  EXPECT_EQ(datagrams * static_cast<long>(kRecord), bytes);
  const std::string err = udpport.Err();
  const long notWritten = NumberBefore(err, " received and not written");
  ASSERT_GE(notWritten, 0) << err;
  EXPECT_GT(notWritten, 0);
  EXPECT_LE(datagrams + notWritten, kRecords);
}

// The address shown is the one used, whatever the spelling; a name is looked up by udpport.
TEST_F(UdpportReportingTest, TargetIsShownAsTheAddressItStandsFor) {
  const std::string port = PortText(peerPort_);
  struct Case {
    std::vector<std::string> where;
    std::string shown;
  };
  const Case cases[] = {
      {{"0177.0.0.01", port}, "sending to 127.0.0.1:" + port + " "},
      {{"127.1", port}, "sending to 127.0.0.1:" + port + " "},
      {{"127.0.0.1:" + port}, "sending to 127.0.0.1:" + port + " "},
      {{"localhost", port}, "sending to 127.0.0.1:" + port + " (localhost)"},
      {{"-t", "0x7f.0.0.1", "-s", port}, "sending to 127.0.0.1:" + port + " "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where.front());
    UdpPeer receiver("127.0.0.1", peerPort_);
    ASSERT_TRUE(receiver.Valid());
    std::vector<std::string> args = {"--plugin", UDP_PLUGIN, "-r", PortText(udpportPort_),
                                     "--linger", "0"};
    args.insert(args.end(), c.where.begin(), c.where.end());
    Child udpport(Udpport(args));
    udpport.Write("where?\n");
    udpport.CloseStdin();
    EXPECT_EQ(udpport.WaitExit(), 0) << udpport.Err();
    EXPECT_THAT(udpport.Err(), HasSubstr(c.shown));
    EXPECT_EQ(receiver.Receive(), "where?\n");
  }
}

// What cannot be where the address belongs is refused at the start, with what was meant.
TEST_F(UdpportReportingTest, WrongTargetsAreRefusedAtTheStart) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"9000"}, "'9000' is a number where the address belongs (udpport 127.0.0.1 9000"},
      {{"9000", "9001"}, "'9000' is a number where the address belongs"},
      {{"0.0.0.0", "9000"}, "'0.0.0.0' is not an IPv4 address that can be sent to"},
      {{"-t", "0"}, "'0' is not an IPv4 address that can be sent to (it is 0.0.0.0)"},
      {{"-n", "localhost", "9000"}, "'localhost' is a host name, and -n looks up none"},
      {{"-l", "127.0.0.1", "9000"}, "the plug-in listens on every interface"},
      {{"-l", "-r", "0"}, "--listen needs a port to receive on"},
      {{"--json", "--hex"}, "--json is a format of its own"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = {"--plugin", UDP_PLUGIN, "-r", PortText(udpportPort_)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Child child(Udpport(args));
    child.CloseStdin();
    EXPECT_EQ(child.WaitExit(), 2) << child.Err();
    EXPECT_THAT(child.Err(), HasSubstr(c.message));
    EXPECT_THAT(child.Err(), Not(HasSubstr("receiving on")));
  }
}

// A --count not reached is a failure a script can tell, and says how many came.
TEST_F(UdpportReportingTest, CountNotReachedFailsAndSaysHowManyCame) {
  struct Case {
    std::vector<std::string> options;
    int sent;
    const char* message;
  };
  const Case cases[] = {
      {{"-l", "-c", "1", "-w", "0.5"}, 0, "received 0 of 1 datagram (--count)"},
      {{"-l", "-c", "3", "-w", "0.5"}, 2, "received 2 of 3 datagrams (--count)"},
      {{"-c", "6", "--linger", "0.5"}, 5, "received 5 of 6 datagrams (--count)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Child udpport(With(c.options));
    ASSERT_TRUE(udpport.WaitForErr("receiving on")) << udpport.Err();
    UdpPeer peer("127.0.0.1", peerPort_);
    ASSERT_TRUE(peer.Valid());
    for (int i = 0; i < c.sent; ++i) {
      ASSERT_TRUE(peer.Send(udpportPort_, "answer " + std::to_string(i)));
      ASSERT_TRUE(udpport.WaitForOut("answer " + std::to_string(i) + "\n"));
    }
    udpport.CloseStdin();
    EXPECT_EQ(udpport.WaitExit(), 1) << udpport.Err();
    EXPECT_THAT(udpport.Err(), HasSubstr(c.message));
  }
}

// Receiving only, udpport names no destination it never uses; answering, it names where the
// answers go.
TEST_F(UdpportReportingTest, ReceiveOnlyNamesNoDestination) {
  const std::string receiving = "receiving on UDP port " + PortText(udpportPort_);
  struct Case {
    std::vector<std::string> options;
    std::string said;
  };
  const Case cases[] = {
      {{"-l"}, receiving + " (plug-in "},
      {{"-l", "--echo"}, receiving + ", answering to 127.0.0.1:" + PortText(peerPort_) + " "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    Child udpport(With(c.options));
    ASSERT_TRUE(udpport.WaitForErr("listening")) << udpport.Err();
    ASSERT_EQ(kill(udpport.Pid(), SIGTERM), 0);
    EXPECT_EQ(udpport.WaitExit(), 143);
    EXPECT_THAT(udpport.Err(), HasSubstr(c.said));
    EXPECT_THAT(udpport.Err(), Not(HasSubstr("sending to")));
  }
}

// A sender that needs no fixed port of its own: -r 0 lets the system pick one.
TEST_F(UdpportReportingTest, SenderOnAPortTheSystemPicks) {
  UdpPeer receiver("127.0.0.1", peerPort_);
  ASSERT_TRUE(receiver.Valid());
  Child udpport(Udpport(
      {"--plugin", UDP_PLUGIN, "-r", "0", "--linger", "0", "127.0.0.1", PortText(peerPort_)}));
  udpport.Write("one\n\ntwo");
  udpport.CloseStdin();
  EXPECT_EQ(udpport.WaitExit(), 0) << udpport.Err();
  EXPECT_THAT(udpport.Err(), HasSubstr("answers cannot be awaited"));
  EXPECT_THAT(udpport.Err(), ContainsRegex("receiving on UDP port [1-9][0-9]*, which the system "
                                           "picked, sending to 127\\.0\\.0\\.1:"));
  // Each line with the line end it had; the empty one too.
  EXPECT_EQ(receiver.Drain(std::chrono::milliseconds(300)),
            (std::vector<std::string>{"one\n", "\n", "two"}));
}

// A reader that goes away ends udpport as it ends yes | head: quietly, with the status of
// SIGPIPE, and the summary still counts what was written.
TEST_F(UdpportReportingTest, ClosedOutputEndsQuietlyWithTheSummary) {
  Child udpport(With({"-l", "--stats"}));
  ASSERT_TRUE(udpport.WaitForErr("listening")) << udpport.Err();
  UdpPeer peer("127.0.0.1", peerPort_);
  ASSERT_TRUE(peer.Valid());
  ASSERT_TRUE(peer.Send(udpportPort_, "first"));
  ASSERT_TRUE(udpport.WaitForOut("[127.0.0.1] first\n"));
  udpport.CloseStdout();
  // Bounded: the first write after the close fails, and ends it.
  for (int i = 0; i < 50 && udpport.WaitExit(std::chrono::milliseconds(100)) < 0; ++i) {
    ASSERT_TRUE(peer.Send(udpportPort_, "more"));
  }
  EXPECT_EQ(udpport.WaitExit(), 128 + SIGPIPE) << udpport.Err();
  EXPECT_THAT(udpport.Err(), HasSubstr("received 1 datagram (5 bytes)"));
  EXPECT_THAT(udpport.Err(), Not(HasSubstr("cannot write")));
}

// --json: one object a line per datagram, text when it is UTF-8, else base64, and one for
// the summary.
TEST_F(UdpportReportingTest, JsonGivesOneObjectPerDatagramAndTheSummary) {
  Child udpport(With({"-l", "--json", "-c", "2"}));
  ASSERT_TRUE(udpport.WaitForErr("listening")) << udpport.Err();
  UdpPeer peer("127.0.0.1", peerPort_);
  ASSERT_TRUE(peer.Valid());
  ASSERT_TRUE(peer.Send(udpportPort_, "say \"hi\"\\\n"));
  ASSERT_TRUE(peer.Send(udpportPort_, std::string("\xff\x00\x01", 3)));
  EXPECT_EQ(udpport.WaitExit(), 0) << udpport.Err();
  const std::string time = "\"time\":\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{6}Z\"";
  EXPECT_THAT(udpport.Out(), ContainsRegex("^\\{\"type\":\"datagram\"," + time +
                                           ",\"sender\":\"127\\.0\\.0\\.1\",\"size\":10,"
                                           "\"text\":\"say \\\\\"hi\\\\\"\\\\\\\\\\\\n\"\\}\n"));
  EXPECT_THAT(udpport.Out(), HasSubstr(",\"size\":3,\"base64\":\"/wAB\"}\n"));
  EXPECT_THAT(udpport.Out(),
              ContainsRegex("\n\\{\"type\":\"summary\",\"received\":2,\"received_bytes\":13,"
                            "\"sent\":0,\"sent_bytes\":0,\"not_written\":0,\"dropped\":0"));
}

}  // namespace
