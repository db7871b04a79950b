// udpport, run as a process against UDP peers of the test's own on loopback ports picked
// free at run time. Every wait is bounded, every child is killed and reaped.
#include <UDP/Version.h>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/UdpportHarness.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace udpport_test;

using UdpportTest = UdpportFixture;

// --- Building and the plain answers ---------------------------------------------------------

TEST_F(UdpportTest, VersionAndHelp) {
  Child version(Udpport({"--version"}));
  EXPECT_EQ(version.WaitExit(), 0);
  EXPECT_EQ(version.Out(), std::string("udpport ") + UDP_VERSION_STRING + "\n");

  Child help(Udpport({"--help"}));
  EXPECT_EQ(help.WaitExit(), 0);
  EXPECT_THAT(help.Out(), HasSubstr("--send-file"));
  EXPECT_THAT(help.Out(), HasSubstr("udpport demo"));
}

// --- Usage errors: exit 2 and a line that names the fault ----------------------------------

TEST_F(UdpportTest, BadOptionsAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--send-port", "0"}, "'0' is not a port number"},
      {{"--receive-port", "65536"}, "'65536' is not a port number"},
      {{"--receive-port", "80x"}, "'80x' is not a port number"},
      {{"--target", "localhost"}, "not a dotted-quad IPv4 address"},
      {{"--target", "1.2.3.4.5"}, "not a dotted-quad IPv4 address"},
      {{"--count", "0"}, "not a positive count"},
      {{"--linger"}, "needs a value"},
      {{"--chunk", "100"}, "only go with --send-file"},
      {{"--send-file", "x", "--chunk", "65001"}, "not a datagram size"},
      {{"--send-file", "x", "--rate", "-3"}, "not a positive rate"},
      {{"--hex", "--raw"}, "cannot be used together"},
      {{"--echo=yes"}, "takes no value"},
      {{"extra"}, "unexpected argument 'extra'"},
      {{"demo", "--echo"}, "demo takes only"},
      {{"demo", "--receive-port", "7000", "--send-port", "7000"}, "two different ports"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    Child child(Udpport(c.args));
    EXPECT_EQ(child.WaitExit(), 2);
    EXPECT_THAT(child.Err(), HasSubstr(c.message));
    EXPECT_THAT(child.Err(), HasSubstr("udpport --help"));
  }
}

TEST_F(UdpportTest, BadSettingsFileNamesTheLine) {
  struct Case {
    const char* name;
    const char* content;
    const char* message;  // after "FILE:"
  };
  const Case cases[] = {
      {"noequals", "# settings\nTargetIP=127.0.0.1\nSendPort 9000\n",
       ":3: expected Key=Value, found 'SendPort 9000'"},
      {"unknown", "TargetIP=127.0.0.1\nTargetPort=9000\n", ":2: unknown setting 'TargetPort'"},
      {"badport", "\n\n\nReceivePort=99999\n", ":4: ReceivePort '99999' is not a port number"},
      {"badip", "TargetIP=example.invalid\n",
       ":1: TargetIP 'example.invalid' is not a dotted-quad"},
      {"twice", "SendPort=9000\n# again\nsendport=9001\n",
       ":3: sendport is given twice (first on line 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = TempFile(c.name, c.content);
    Child child(With({"--config", path}));
    EXPECT_EQ(child.WaitExit(), 2);
    EXPECT_THAT(child.Err(), HasSubstr(path + c.message));
    std::filesystem::remove(path);
  }

  Child missing(Udpport({"--config", "/nonexistent/udpport.conf"}));
  EXPECT_EQ(missing.WaitExit(), 2);
  EXPECT_THAT(missing.Err(),
              HasSubstr("cannot read settings file '/nonexistent/udpport.conf': No such file"));

  const std::string folder = std::filesystem::temp_directory_path().string();
  Child directory(Udpport({"--config", folder}));
  EXPECT_EQ(directory.WaitExit(), 2);
  EXPECT_THAT(directory.Err(),
              HasSubstr("cannot read settings file '" + folder + "': Is a directory"));
}

// --- Run-time failures: exit 1 with the reason -----------------------------------------------

TEST_F(UdpportTest, PluginThatCannotBeUsedIsARuntimeError) {
  struct Case {
    const char* plugin;
    const char* message;
  };
  const Case cases[] = {
      {"/nonexistent/libUDP.so", "cannot load the plug-in '/nonexistent/libUDP.so'"},
      {NO_CREATEPORT_PLUGIN, "has no CreatePort function: it is not a port plug-in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plugin);
    Child child(Udpport({"--plugin", c.plugin, "--receive-port", PortText(udpportPort_)}));
    EXPECT_EQ(child.WaitExit(), 1);
    EXPECT_THAT(child.Err(), HasSubstr(c.message));
  }
}

TEST_F(UdpportTest, TakenPortIsNamedAsPossiblyInUse) {
  UdpPeer taken;
  ASSERT_NE(taken.Port(), 0);
  Child child(Udpport({"--plugin", UDP_PLUGIN, "--receive-port", PortText(taken.Port())}));
  child.CloseStdin();
  EXPECT_EQ(child.WaitExit(), 1);
  EXPECT_THAT(child.Err(), HasSubstr("cannot open UDP port " + PortText(taken.Port()) +
                                     " for receiving: it may be in use"));
}

// --- Exchanges with a peer ---------------------------------------------------------------------

// Read mode and data-handler mode must show the same bytes.
class UdpportExchangeTest : public UdpportTest, public ::testing::WithParamInterface<bool> {
 protected:
  std::vector<std::string> Mode(std::vector<std::string> extra) const {
    if (GetParam()) extra.push_back("--handler");
    return With(extra);
  }
};

TEST_P(UdpportExchangeTest, TextArrivesWithSenderAndAnswersReachThePeer) {
  Child udpport(Mode({}));
  ASSERT_TRUE(udpport.WaitForErr("receiving on UDP port")) << udpport.Err();
  UdpPeer peer("127.0.0.1", peerPort_);
  ASSERT_TRUE(peer.Valid());

  ASSERT_TRUE(peer.Send(udpportPort_, "hello from the peer"));
  EXPECT_TRUE(udpport.WaitForOut("[127.0.0.1] hello from the peer\n")) << udpport.Out();

  udpport.Write("answer from udpport\n");
  EXPECT_EQ(peer.Receive(), "answer from udpport");

  udpport.CloseStdin();
  EXPECT_EQ(udpport.WaitExit(), 0) << udpport.Err();
  // The end of input closes the port, and its listener message comes out decoded.
  EXPECT_THAT(udpport.Err(), HasSubstr("udpport: port: " + kClearedMessageUtf8));
}

TEST_P(UdpportExchangeTest, BinaryBytesIntactBothWaysInHex) {
  Child udpport(Mode({"--hex"}));
  ASSERT_TRUE(udpport.WaitForErr("receiving on UDP port")) << udpport.Err();
  UdpPeer peer("127.0.0.1", peerPort_);
  ASSERT_TRUE(peer.Valid());

  ASSERT_TRUE(peer.Send(udpportPort_, AllByteValues()));
  ASSERT_TRUE(udpport.WaitForOut("000000f0")) << udpport.Out();
  const std::string& out = udpport.Out();
  EXPECT_THAT(out, HasSubstr("[127.0.0.1] 256 bytes\n"));
  EXPECT_THAT(out, HasSubstr("00000000  00 01 02 03 04 05 06 07  08 09 0a 0b 0c 0d 0e 0f  "
                             "|................|\n"));
  EXPECT_THAT(out, HasSubstr("00000040  40 41 42 43 44 45 46 47  48 49 4a 4b 4c 4d 4e 4f  "
                             "|@ABCDEFGHIJKLMNO|\n"));
  EXPECT_THAT(out, HasSubstr("000000f0  f0 f1 f2 f3 f4 f5 f6 f7  f8 f9 fa fb fc fd fe ff  "
                             "|................|\n"));

  // The same 256 bytes typed as hex, in the forms a person may write them:
  // "0x00,0102 0x03,0405 ..."
  std::string line;
  for (int i = 0; i < 256; ++i) {
    char cell[8];
    std::snprintf(cell, sizeof cell, i % 3 == 0 ? "0x%02X," : i % 3 == 1 ? "%02x" : "%02x ", i);
    line += cell;
  }
  udpport.Write(line + "\n");
  EXPECT_EQ(peer.Receive(), AllByteValues());

  udpport.CloseStdin();
  EXPECT_EQ(udpport.WaitExit(), 0) << udpport.Err();
}

TEST_P(UdpportExchangeTest, EchoReturnsEveryByte) {
  // With an empty target the echo goes to the last sender, on the send port.
  for (const char* target : {"127.0.0.1", ""}) {
    SCOPED_TRACE(std::string("target '") + target + "'");
    Child udpport(Mode({"--echo", "--raw", "--target", target}));
    ASSERT_TRUE(udpport.WaitForErr("receiving on UDP port")) << udpport.Err();
    UdpPeer peer("127.0.0.1", peerPort_);
    ASSERT_TRUE(peer.Valid());

    const std::string bytes = AllByteValues() + std::string("\n\0\r\n", 4) + AllByteValues();
    ASSERT_TRUE(peer.Send(udpportPort_, bytes));
    EXPECT_EQ(peer.Receive(), bytes);
    // --raw prints the payload exactly, nothing added.
    EXPECT_TRUE(udpport.WaitFor([&] { return udpport.Out().size() >= bytes.size(); }));
    EXPECT_EQ(udpport.Out(), bytes);

    udpport.CloseStdin();
    EXPECT_EQ(udpport.WaitExit(), 0) << udpport.Err();
  }
}

INSTANTIATE_TEST_SUITE_P(ReadAndHandler, UdpportExchangeTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "Handler" : "Read";
                         });

// --- Piped and counted use -----------------------------------------------------------------

TEST_F(UdpportTest, PipedLinesAreSentAndBadHexLinesReported) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string input;
    std::vector<std::string> received;  // by the peer
    int status;
    const char* message;  // on standard error, or "" for none
  };
  const Case cases[] = {
      {"text", {}, "a\nbc\n\nlast line without end", {"a", "bc", "last line without end"}, 0, ""},
      {"crlf kept", {}, "x\r\n", {"x\r"}, 0, ""},
      {"hex",
       {"--hex"},
       "41 42\nzz\n43\n",
       {"AB", "C"},
       1,
       "line 2: 'z' at column 1 is not a hex digit: not sent"},
      {"hex odd", {"--hex"}, "414\n44\n", {"D"}, 1, "odd number of hex digits in '414'"},
      // Answering the last sender before anyone sent: a failed send, said as such.
      {"no sender yet", {"--target", ""}, "x\n", {}, 1, "nobody has sent anything yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UdpPeer receiver("127.0.0.1", peerPort_);
    ASSERT_TRUE(receiver.Valid());
    std::vector<std::string> options = c.options;
    options.insert(options.end(), {"--linger", "100"});
    Child udpport(With(options));
    udpport.Write(c.input);
    udpport.CloseStdin();
    EXPECT_EQ(udpport.WaitExit(), c.status) << udpport.Err();
    EXPECT_EQ(receiver.Drain(std::chrono::milliseconds(200)), c.received);
    if (*c.message != '\0') {
      EXPECT_THAT(udpport.Err(), HasSubstr(c.message));
    }
  }
}

TEST_F(UdpportTest, CountStopsAfterThatManyBlocksWithStats) {
  Child udpport(With({"--count", "2", "--stats", "--handler"}));
  udpport.CloseStdin();  // no input: it waits for the two blocks
  ASSERT_TRUE(udpport.WaitForErr("receiving on UDP port")) << udpport.Err();
  UdpPeer peer("127.0.0.1", peerPort_);
  ASSERT_TRUE(peer.Valid());

  ASSERT_TRUE(peer.Send(udpportPort_, "one"));
  ASSERT_TRUE(udpport.WaitForOut("[127.0.0.1] one\n")) << udpport.Out();
  ASSERT_TRUE(peer.Send(udpportPort_, "two!"));
  EXPECT_EQ(udpport.WaitExit(), 0) << udpport.Err();
  EXPECT_EQ(udpport.Out(), "[127.0.0.1] one\n[127.0.0.1] two!\n");
  EXPECT_THAT(udpport.Err(), HasSubstr("received 2 blocks (7 bytes), sent 0 datagrams"));
}

TEST_F(UdpportTest, SendFileArrivesWholeInChunks) {
  std::string content;
  for (int i = 0; i < 10000; ++i) content += static_cast<char>((i * 7919) % 251);
  const std::string path = TempFile("send-file", content);
  UdpPeer receiver("127.0.0.1", peerPort_);
  ASSERT_TRUE(receiver.Valid());

  Child udpport(With({"--send-file", path, "--chunk", "1000", "--rate", "500", "--linger", "0"}));
  EXPECT_EQ(udpport.WaitExit(), 0) << udpport.Err();
  EXPECT_THAT(udpport.Err(), HasSubstr("sent 10000 bytes in 10 datagrams"));
  EXPECT_EQ(receiver.ReceiveBytes(content.size()), content);
  std::filesystem::remove(path);

  Child missing(With({"--send-file", "/nonexistent/file"}));
  EXPECT_EQ(missing.WaitExit(), 1);
  EXPECT_THAT(missing.Err(), HasSubstr("cannot read '/nonexistent/file'"));

  // A FIFO with no writer would hold the open for ever, past Ctrl-C: refused, before any
  // port is opened.
  const std::string fifo = TempFile("fifo", "");
  std::filesystem::remove(fifo);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Child pipe(With({"--send-file", fifo}));
  EXPECT_EQ(pipe.WaitExit(), 1);
  EXPECT_THAT(pipe.Err(), HasSubstr("cannot send '" + fifo + "': it is not a regular file"));
  EXPECT_THAT(pipe.Err(), Not(HasSubstr("receiving on")));
  std::filesystem::remove(fifo);
}

TEST_F(UdpportTest, SettingsFileIsUsedAndOptionsOverrideIt) {
  // The file names a wrong receive port, which the option replaces, and the right send port.
  const std::string path = TempFile(
      "settings", "# udpport settings\nTargetIP = 127.0.0.1\nSendPort=" + PortText(peerPort_) +
                      "   # the peer\nReceivePort=1\n");
  Child udpport(Udpport(
      {"--plugin", UDP_PLUGIN, "--config", path, "--receive-port", PortText(udpportPort_)}));
  ASSERT_TRUE(udpport.WaitForErr("receiving on UDP port " + PortText(udpportPort_) +
                                 ", sending to 127.0.0.1:" + PortText(peerPort_)))
      << udpport.Err();
  UdpPeer peer("127.0.0.1", peerPort_);
  ASSERT_TRUE(peer.Valid());
  ASSERT_TRUE(peer.Send(udpportPort_, "ping"));
  EXPECT_TRUE(udpport.WaitForOut("[127.0.0.1] ping\n")) << udpport.Out();
  udpport.Write("pong\n");
  EXPECT_EQ(peer.Receive(), "pong");
  udpport.CloseStdin();
  EXPECT_EQ(udpport.WaitExit(), 0) << udpport.Err();
  std::filesystem::remove(path);
}

// --- Ending ---------------------------------------------------------------------------------

TEST_F(UdpportTest, InterruptClosesThePortAndExitsCleanly) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    Child udpport(With({"--handler"}));
    ASSERT_TRUE(udpport.WaitForErr("receiving on UDP port")) << udpport.Err();
    ASSERT_EQ(kill(udpport.Pid(), signal), 0);
    EXPECT_EQ(udpport.WaitExit(), 0) << udpport.Err();
    EXPECT_THAT(udpport.Err(), HasSubstr("udpport: interrupted"));
    EXPECT_THAT(udpport.Err(), HasSubstr(kClearedMessageUtf8));
  }
}

// A reader that stopped reading fills the output pipe, and udpport's write of the next
// block waits; Ctrl-C must still end it.
TEST_F(UdpportTest, InterruptWorksWhileTheOutputIsStalled) {
  Child udpport(With({"--handler"}));
  ASSERT_TRUE(udpport.WaitForErr("receiving on UDP port")) << udpport.Err();
  UdpPeer peer("127.0.0.1", peerPort_);
  ASSERT_TRUE(peer.Valid());
  // About 300 KB of output, several times what a pipe holds; nothing of it is read.
  const std::string block(1000, 'x');
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(peer.Send(udpportPort_, block));
    if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // into the stalled write
  ASSERT_EQ(kill(udpport.Pid(), SIGINT), 0);
  EXPECT_EQ(udpport.WaitExit(kWait, /*readOut=*/false), 0) << udpport.Err();
  EXPECT_THAT(udpport.Err(), HasSubstr("udpport: interrupted"));
}

// Started with standard input closed, udpport reads no other descriptor in its place and
// ends as at the end of input.
TEST_F(UdpportTest, ClosedStandardInputEndsLikeTheEndOfInput) {
  std::vector<std::string> args = With({"--linger", "0"});
  args.insert(args.begin(), {"sh", "-c", "exec \"$0\" \"$@\" <&-"});
  Child udpport(args);
  EXPECT_EQ(udpport.WaitExit(), 0) << udpport.Err();
  EXPECT_THAT(udpport.Err(), Not(HasSubstr("interrupted")));
}

// --- The demo -------------------------------------------------------------------------------

TEST_F(UdpportTest, DemoExchangesBothWaysOnFreePorts) {
  Child demo(Udpport({"demo", "--plugin", UDP_PLUGIN, "--receive-port", PortText(udpportPort_),
                      "--send-port", PortText(peerPort_)}));
  EXPECT_EQ(demo.WaitExit(), 0) << demo.Err();
  const std::string a = "port " + PortText(udpportPort_);
  const std::string b = "port " + PortText(peerPort_);
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    const std::string ping = "ping " + std::to_string(round) + " from " + a;
    const std::string pong = "pong " + std::to_string(round) + " from " + b;
    EXPECT_THAT(demo.Out(), HasSubstr(b + " received " + std::to_string(ping.size()) +
                                      " bytes from 127.0.0.1: \"" + ping + "\""));
    EXPECT_THAT(demo.Out(), HasSubstr(a + " received " + std::to_string(pong.size()) +
                                      " bytes from 127.0.0.1: \"" + pong + "\""));
  }
  EXPECT_THAT(demo.Out(), HasSubstr("all delivered"));
}

TEST_F(UdpportTest, DemoOnATakenPortSaysSoAndHowToPickOthers) {
  UdpPeer taken;
  Child demo(Udpport({"demo", "--plugin", UDP_PLUGIN, "--receive-port", PortText(udpportPort_),
                      "--send-port", PortText(taken.Port())}));
  EXPECT_EQ(demo.WaitExit(), 1);
  EXPECT_THAT(demo.Err(),
              HasSubstr("cannot open UDP port " + PortText(taken.Port()) + ": it may be in use"));
  EXPECT_THAT(demo.Err(), HasSubstr("--receive-port A --send-port B"));
  EXPECT_THAT(demo.Out(), Not(HasSubstr("received")));
}

}  // namespace
