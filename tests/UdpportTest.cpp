// udpport, run as a process against UDP peers of the test's own on loopback addresses, on
// ports picked free at run time. Every wait is bounded, every child is killed and reaped.
#include <UDP/Version.h>

#include <pty.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/UdpportHarness.h"

namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace udpport_test;

using UdpportTest = UdpportFixture;

// The lines of `text`, without their line ends.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) {
      lines.push_back(text.substr(begin));
      break;
    }
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

// --- Building and the plain answers ---------------------------------------------------------

TEST_F(UdpportTest, VersionAndHelp) {
  Child version(Udpport({"--version"}));
  EXPECT_EQ(version.WaitExit(), 0);
  EXPECT_EQ(version.Out(), std::string("udpport ") + UDP_VERSION_STRING + "\n");

  Child help(Udpport({"--help"}));
  EXPECT_EQ(help.WaitExit(), 0);
  EXPECT_THAT(help.Out(), HasSubstr("--send-file"));
  EXPECT_THAT(help.Out(), HasSubstr("udpport demo"));
  // Where answers go, said where the user looks first.
  EXPECT_THAT(help.Out(), HasSubstr("not to the port it sent from"));
}

// --- Usage errors: exit 2 and a line that names the fault ----------------------------------

TEST_F(UdpportTest, BadOptionsAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"-xz"}, "unknown option '-z'"},
      {{"--re", "1"}, "ambiguous option '--re' (--receive-port, --read?)"},
      {{"--send-port", "0"}, "'0' is not a port number"},
      {{"--receive-port", "65536"}, "'65536' is not a port number"},
      {{"-r80x"}, "'80x' is not a port number"},
      {{"-n", "--target", "localhost"}, "'localhost' is a host name, and -n looks up none"},
      {{"--target", "1.2.3.4.5"}, "not an IPv4 address"},
      // What the plug-in refuses too: a broadcast in any spelling, octal with an 8.
      {{"--target", "255.255.255.255"}, "not an IPv4 address"},
      {{"-t", "0xffffffff"}, "not an IPv4 address"},
      {{"-t", "08.0.0.1"}, "not an IPv4 address"},
      {{"-c", "0"}, "not a positive count"},
      {{"--linger"}, "option --linger needs a value"},
      {{"-r"}, "option -r needs a value"},
      {{"--linger", "5x"}, "'5x' is not a time"},
      {{"--idle", "0"}, "needs a time above 0"},
      {{"--eol", "cr"}, "'cr' is not a line end: keep, none, lf or crlf"},
      {{"--chunk", "100"}, "only go with --send-file"},
      {{"--send-file", "x", "--chunk", "65001"}, "not a datagram size"},
      {{"--send-file", "x", "--rate", "-3"}, "not a positive rate"},
      {{"--send-file", "-", "--crlf"}, "--send-file sends bytes unchanged"},
      {{"--hex", "--raw"}, "cannot be used together"},
      {{"--raw", "--timestamps"}, "--timestamps goes with records"},
      {{"--read", "--count", "3"}, "--count counts datagrams, which --read cannot tell apart"},
      {{"--read", "--echo", "--target", ""}, "--echo to the last sender needs one record per"},
      {{"-l", "--send-file", "x"}, "--listen only receives"},
      {{"-l", "--linger", "1"}, "--linger waits after the end of input"},
      {{"--echo=yes"}, "option --echo takes no value"},
      {{"not/an/address"}, "unexpected argument 'not/an/address'"},
      {{"127.0.0.1", "9000", "more"}, "unexpected argument 'more'"},
      {{"-l", "7000", "8000"}, "unexpected argument '8000'"},
      {{"-t", "127.0.0.2", "127.0.0.3"}, "the target is given twice"},
      {{"-l", "-r", "7000", "7001"}, "the receive port is given twice"},
      {{"demo", "--echo"}, "demo takes only"},
      {{"demo", "--receive-port", "7000", "--send-port", "7000"}, "two different ports"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + " ... " + c.message);
    Child child(Udpport(c.args));
    EXPECT_EQ(child.WaitExit(), 2);
    EXPECT_THAT(child.Err(), HasSubstr(c.message));
    EXPECT_THAT(child.Err(), HasSubstr("udpport --help"));
  }
}

// The same run, written the ways GNU tools and nc accept: bundled flags, values attached or
// apart, --name=value, "--", and where to send as IP PORT after the options.
TEST_F(UdpportTest, OptionsFollowGnuConventions) {
  const std::string r = PortText(udpportPort_);
  const std::string s = PortText(peerPort_);
  const std::vector<std::vector<std::string>> spellings = {
      {"-xq", "-r" + r, "-s", s, "-t127.0.0.1", "--linger=0.1"},
      {"--hex", "--quiet", "--receive-port=" + r, "--send-port", s, "--linger", "100ms"},
      {"-qxr", r, "--linger=0.1", "--", "127.0.0.1", s},
      {"-u", "-n", "-q", "-x", "-p", r, "--linger", "0.1", "127.0.0.1", s},
      // The target in the forms the plug-in reads as inet_addr does.
      {"-xq", "-r", r, "-s", s, "-t", "127.1", "--linger=0.1"},
      {"-xq", "-r", r, "--linger=0.1", "0x7f.0.0.1", s},
  };
  for (const std::vector<std::string>& args : spellings) {
    SCOPED_TRACE(args.front() + " " + args[1]);
    UdpPeer receiver("127.0.0.1", peerPort_);
    ASSERT_TRUE(receiver.Valid());
    std::vector<std::string> all = {"--plugin", UDP_PLUGIN};
    all.insert(all.end(), args.begin(), args.end());
    Child udpport(Udpport(all));
    udpport.Write("41 42\n");
    udpport.CloseStdin();
    EXPECT_EQ(udpport.WaitExit(), 0) << udpport.Err();
    EXPECT_EQ(receiver.Receive(), "AB");
    // --quiet: not even the port's own listener message.
    EXPECT_EQ(udpport.Err(), "");
  }
}

// --- Bad settings: exit 2 with the file and line --------------------------------------------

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
       ":1: TargetIP 'example.invalid' is not an IPv4 address"},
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

TEST_F(UdpportTest, TakenPortIsNamedAsInUse) {
  UdpPeer taken("0.0.0.0");
  ASSERT_TRUE(taken.Valid());
  Child child(Udpport({"--plugin", UDP_PLUGIN, "--receive-port", PortText(taken.Port())}));
  child.CloseStdin();
  EXPECT_EQ(child.WaitExit(), 1);
  EXPECT_THAT(child.Err(), HasSubstr("cannot open UDP port " + PortText(taken.Port()) +
                                     " for receiving: it is in use by another program"));
}

// Without the privilege, a port below the unprivileged range is refused for that reason,
// not as a port in use.
TEST_F(UdpportTest, PrivilegedPortSaysPermissionDenied) {
  int firstUnprivileged = 1024;
  std::ifstream("/proc/sys/net/ipv4/ip_unprivileged_port_start") >> firstUnprivileged;
  if (firstUnprivileged <= 1) GTEST_SKIP() << "every port may be bound without privilege here";
  std::vector<std::string> args = {UDPPORT_EXE, "--plugin", UDP_PLUGIN,
                                   "-l",        "-r",       PortText(firstUnprivileged - 1)};
  if (geteuid() == 0) {
    // Run as nobody, so that the privilege is really missing.
    const std::string asNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    if (std::system("command -v setpriv >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "running as root and setpriv (util-linux) is missing to drop the privilege";
    }
    if (std::system((asNobody + "test -x '" UDPPORT_EXE "' -a -r '" UDP_PLUGIN "'").c_str()) != 0) {
      GTEST_SKIP() << "running as root, and nobody cannot reach the build tree to run as nobody";
    }
    args.insert(args.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  } else if (UdpPeer("0.0.0.0", firstUnprivileged - 1).Valid()) {
    GTEST_SKIP() << "this user may bind ports below " << firstUnprivileged;
  }
  Child child(args);
  EXPECT_EQ(child.WaitExit(), 1) << child.Err();
  EXPECT_THAT(child.Err(), HasSubstr("cannot open UDP port " + PortText(firstUnprivileged - 1) +
                                     " for receiving: Permission denied"));
  EXPECT_THAT(child.Err(), Not(HasSubstr("in use")));
}

// The port answers a refused send with false alone; udpport says what it can see itself.
// The system refuses a broadcast to a socket without leave to broadcast, so nothing leaves
// this machine (127.255.255.255 is loopback's own broadcast address).
TEST_F(UdpportTest, FailedSendSaysTheLikelyReason) {
  struct Case {
    const char* target;
    const char* reason;
  };
  const Case cases[] = {
      {"127.255.255.255", "127.255.255.255 is a broadcast address"},
      {"", "nobody has sent anything yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Child udpport(With({"--target", c.target, "--linger", "0"}));
    udpport.Write("hello again\n");
    udpport.CloseStdin();
    EXPECT_EQ(udpport.WaitExit(), 1) << udpport.Err();
    EXPECT_THAT(udpport.Err(), HasSubstr("could not send line 1 (12 bytes)"));
    EXPECT_THAT(udpport.Err(), HasSubstr(c.reason));
  }
}

// --- Exchanges with a peer ---------------------------------------------------------------------

// The data handler (the default) and --read must pass the same bytes; only the data handler
// knows whose they are.
class UdpportExchangeTest : public UdpportTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool Read() const { return GetParam(); }
  std::vector<std::string> Mode(std::vector<std::string> extra) const {
    if (Read()) extra.push_back("--read");
    return With(extra);
  }
  std::string Sender() const { return Read() ? "" : "[127.0.0.1] "; }
};

TEST_P(UdpportExchangeTest, TextArrivesAndAnswersReachThePeer) {
  Child udpport(Mode({}));
  ASSERT_TRUE(udpport.WaitForErr("receiving on UDP port")) << udpport.Err();
  UdpPeer peer("127.0.0.1", peerPort_);
  ASSERT_TRUE(peer.Valid());

  ASSERT_TRUE(peer.Send(udpportPort_, "hello from the peer\n"));
  EXPECT_TRUE(udpport.WaitForOut("hello from the peer\n")) << udpport.Out();
  EXPECT_EQ(udpport.Out(), Sender() + "hello from the peer\n");

  udpport.Write("answer from udpport\n");
  EXPECT_EQ(peer.Receive(), "answer from udpport\n");

  udpport.CloseStdin();
  EXPECT_EQ(udpport.WaitExit(), 0) << udpport.Err();
  // The port's routine notice on closing is for --verbose only.
  EXPECT_THAT(udpport.Err(), Not(HasSubstr(kClearedMessageUtf8)));
}

TEST_P(UdpportExchangeTest, BinaryBytesIntactBothWaysInHex) {
  Child udpport(Mode({"--hex"}));
  ASSERT_TRUE(udpport.WaitForErr("receiving on UDP port")) << udpport.Err();
  UdpPeer peer("127.0.0.1", peerPort_);
  ASSERT_TRUE(peer.Valid());

  ASSERT_TRUE(peer.Send(udpportPort_, AllByteValues()));
  ASSERT_TRUE(udpport.WaitForOut("000000f0")) << udpport.Out();
  const std::string& out = udpport.Out();
  EXPECT_THAT(out, HasSubstr(Sender() + "256 bytes\n"));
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
  // With an empty target the answer goes to the datagram's sender, at the send port; --read
  // cannot tell whose bytes it read, so it answers a fixed target only.
  std::vector<std::string> targets = {"127.0.0.1"};
  if (!Read()) targets.emplace_back("");
  for (const std::string& target : targets) {
    SCOPED_TRACE("target '" + target + "'");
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

INSTANTIATE_TEST_SUITE_P(HandlerAndRead, UdpportExchangeTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "Read" : "Handler";
                         });

// --- Several senders ------------------------------------------------------------------------

// Two peers on their own loopback addresses, bound to udpport's send port so that answers
// reach them.
class UdpportTwoPeersTest : public UdpportTest {
 protected:
  void SetUp() override {
    UdpportTest::SetUp();
    // The port picked free on 127.0.0.1 may be taken on the other addresses by a socket of
    // a test running beside this one, so the peers take one the system picks for them.
    for (int attempt = 0; attempt < 3; ++attempt) {
      a_.emplace("127.0.0.2", 0);
      if (!a_->Valid() || a_->Port() == udpportPort_) continue;
      b_.emplace("127.0.0.3", a_->Port());
      if (b_->Valid()) break;
    }
    ASSERT_TRUE(a_ && b_ && a_->Valid() && b_->Valid() && a_->Port() != udpportPort_)
        << "cannot bind 127.0.0.2 and 127.0.0.3";
    peerPort_ = a_->Port();
  }

  // 100 datagrams from each, alternating, in back-to-back pairs: A A B B A A ...
  void SendInterleaved() {
    for (int i = 0; i < 100; i += 2) {
      for (UdpPeer* peer : {&*a_, &*b_}) {
        for (int k = i; k < i + 2; ++k) {
          ASSERT_TRUE(peer->Send(udpportPort_, peer->Ip() + " #" + std::to_string(k)));
        }
      }
    }
  }

  std::optional<UdpPeer> a_;
  std::optional<UdpPeer> b_;
};

// Every datagram is its own record, under its own sender, and counted as one.
TEST_F(UdpportTwoPeersTest, InterleavedSendersEachShownWithTheirOwnAddress) {
  Child udpport(With({"--listen", "--count", "200", "--stats"}));
  ASSERT_TRUE(udpport.WaitForErr("receiving on UDP port")) << udpport.Err();
  SendInterleaved();
  EXPECT_EQ(udpport.WaitExit(), 0) << udpport.Err();

  const std::vector<std::string> lines = Lines(udpport.Out());
  EXPECT_EQ(lines.size(), 200u);
  std::map<std::string, int> perSender;
  for (const std::string& line : lines) {
    // "[127.0.0.2] 127.0.0.2 #17": the payload names its sender.
    const std::size_t close = line.find("] ");
    ASSERT_NE(close, std::string::npos) << line;
    const std::string shown = line.substr(1, close - 1);
    EXPECT_EQ(line.substr(close + 2, shown.size()), shown) << line;
    ++perSender[shown];
  }
  EXPECT_EQ(perSender["127.0.0.2"], 100);
  EXPECT_EQ(perSender["127.0.0.3"], 100);
  EXPECT_THAT(udpport.Err(), HasSubstr("received 200 datagrams"));
}

// An answer goes to the sender of the datagram it answers, however closely two clients
// interleave.
TEST_F(UdpportTwoPeersTest, EchoAnswersEachClientWithItsOwnData) {
  Child udpport(With({"--listen", "--echo", "--target", "", "--count", "200", "--stats"}));
  ASSERT_TRUE(udpport.WaitForErr("receiving on UDP port")) << udpport.Err();
  SendInterleaved();
  EXPECT_EQ(udpport.WaitExit(), 0) << udpport.Err();
  EXPECT_THAT(udpport.Err(), HasSubstr("sent 200 datagrams"));

  for (UdpPeer* peer : {&*a_, &*b_}) {
    SCOPED_TRACE(peer->Ip());
    const std::vector<std::string> answers = peer->Drain(std::chrono::milliseconds(300));
    EXPECT_EQ(answers.size(), 100u);
    for (const std::string& answer : answers) {
      EXPECT_THAT(answer, ::testing::StartsWith(peer->Ip() + " #"));
    }
  }
}

// Told to take N datagrams, udpport answers N, also when more arrive before it closes.
TEST_F(UdpportTwoPeersTest, EchoWithACountAnswersThatManyOnly) {
  Child udpport(With({"--listen", "--echo", "--target", "", "--count", "3"}));
  ASSERT_TRUE(udpport.WaitForErr("receiving on UDP port")) << udpport.Err();
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(a_->Send(udpportPort_, std::to_string(i)));
  EXPECT_EQ(udpport.WaitExit(), 0) << udpport.Err();
  EXPECT_EQ(a_->Drain(std::chrono::milliseconds(300)), (std::vector<std::string>{"0", "1", "2"}));
}

// --- Piped and counted use -----------------------------------------------------------------

TEST_F(UdpportTest, PipedLinesAreSentAsAskedAndBadHexLinesReported) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string input;
    std::vector<std::string> received;  // by the peer, datagram by datagram
    int status;
    const char* message;  // on standard error, or "" for none
  };
  const Case cases[] = {
      // Every line goes out with the line end it had, as nc sends it.
      {"text",
       {},
       "a\nbc\n\nlast line without end",
       {"a\n", "bc\n", "\n", "last line without end"},
       0,
       ""},
      {"cr kept", {}, "x\r\n", {"x\r\n"}, 0, ""},
      {"none",
       {"--eol", "none"},
       "a\nbc\n\nlast line without end",
       {"a", "bc", "last line without end"},
       0,
       "text mode: 1 empty line not sent, 3 line ends left out"},
      {"cr kept without the line end", {"--eol", "none"}, "x\r\n", {"x\r"}, 0, ""},
      {"lf", {"--eol", "lf"}, "hello\n\nsecond", {"hello\n", "\n", "second\n"}, 0, ""},
      {"crlf", {"-C"}, "hello\nsecond\n", {"hello\r\n", "second\r\n"}, 0, ""},
      // Text mode leaves out what is no text; it says so when the input looks like a file.
      {"binary as text",
       {"--eol", "none"},
       std::string("a\0b\n\nc\n", 7),
       {std::string("a\0b", 3), "c"},
       0,
       "text mode: 1 empty line not sent, 3 line ends left out"},
      {"hex",
       {"--hex"},
       "41 42\nzz\n43\n",
       {"AB", "C"},
       1,
       "line 2: 'z' at column 1 is not a hex digit: not sent"},
      {"hex odd", {"--hex"}, "414\n44\n", {"D"}, 1, "odd number of hex digits in '414'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UdpPeer receiver("127.0.0.1", peerPort_);
    ASSERT_TRUE(receiver.Valid());
    std::vector<std::string> options = c.options;
    options.insert(options.end(), {"--linger", "0.1"});
    Child udpport(With(options));
    udpport.Write(c.input);
    udpport.CloseStdin();
    EXPECT_EQ(udpport.WaitExit(), c.status) << udpport.Err();
    EXPECT_EQ(receiver.Drain(std::chrono::milliseconds(200)), c.received);
    if (*c.message != '\0') {
      EXPECT_THAT(udpport.Err(), HasSubstr(c.message));
    } else {
      EXPECT_THAT(udpport.Err(), Not(HasSubstr("text mode")));
    }
  }
}

// --send-file - sends standard input unchanged, in chunks: binary data arrives whole.
TEST_F(UdpportTest, BinaryStandardInputArrivesUnchanged) {
  std::mt19937 random(13);
  std::string content(100000, '\0');
  for (char& c : content) c = static_cast<char>(random());
  UdpPeer receiver("127.0.0.1", peerPort_);
  ASSERT_TRUE(receiver.Valid());

  Child udpport(With({"--send-file", "-", "--linger", "0"}));
  udpport.Write(content);
  udpport.CloseStdin();
  EXPECT_EQ(udpport.WaitExit(), 0) << udpport.Err();
  EXPECT_THAT(udpport.Err(), HasSubstr("sent 100000 bytes in 72 datagrams"));
  const std::vector<std::string> datagrams = receiver.Drain(std::chrono::milliseconds(300));
  ASSERT_EQ(datagrams.size(), 72u);
  EXPECT_EQ(datagrams.front().size(), 1400u);
  std::string received;
  for (const std::string& d : datagrams) received += d;
  EXPECT_EQ(std::hash<std::string>()(received), std::hash<std::string>()(content));
  EXPECT_EQ(received.size(), content.size());
}

// What a user sees with --stats on a terminal, standard output and error on one: every time
// records have wiped the live line, it is drawn again before anything else, and its
// figures move while the datagrams come.
TEST_F(UdpportTest, StatsLineStaysInSightWhileRecordsScroll) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, slave, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, slave, STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, master);
  std::vector<std::string> argv = With({"-l", "--stats", "--count", "300"});
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(slave);
  ASSERT_EQ(spawned, 0);

  std::string screen;
  auto drain = [&](int ms) {
    pollfd ready{master, POLLIN, 0};
    char buffer[65536];
    while (poll(&ready, 1, ms) == 1) {
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n <= 0) return;
      screen.append(buffer, static_cast<std::size_t>(n));
      ms = 0;
    }
  };
  const auto deadline = Clock::now() + kWait;
  while (screen.find("listening") == std::string::npos && Clock::now() < deadline) drain(50);
  UdpPeer peer("127.0.0.1", peerPort_);
  // One datagram at a time, each sent once the one before is on the screen and a moment
  // later, so that the records are spread over several of the live line's updates however
  // the processors are shared out (a starved udpport would take them all at once).
  std::size_t shown = 0;
  std::size_t seenUpTo = 0;
  const auto showRecords = [&] {
    for (std::size_t at = screen.find("[127.0.0.1] ", seenUpTo); at != std::string::npos;
         at = screen.find("[127.0.0.1] ", seenUpTo)) {
      ++shown;
      seenUpTo = at + 1;
    }
  };
  for (std::size_t i = 0; i < 300; ++i) {
    ASSERT_TRUE(peer.Send(udpportPort_, "datagram " + std::to_string(i)));
    for (showRecords(); shown <= i && Clock::now() < deadline; showRecords()) drain(20);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  int status = -1;
  while (Clock::now() < deadline && waitpid(pid, &status, WNOHANG) == 0) drain(20);
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  drain(0);
  close(master);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;

  const std::string clear = "\r\x1b[K";
  const std::string draw = "\rreceived ";
  std::size_t records = 0;
  std::set<std::string> figures;
  // The records that came last, in one go, end the run (--count): the summary follows them
  // instead of the live line. Records taken together are printed together, the live line
  // after them.
  const std::size_t lastDrawn = screen.rfind(draw);
  for (std::size_t at = screen.find("[127.0.0.1] "); at != std::string::npos;
       at = screen.find("[127.0.0.1] ", at + 1)) {
    ++records;
    if (lastDrawn == std::string::npos || at > lastDrawn) continue;
    const std::size_t drawn = screen.find(draw, at);
    ASSERT_NE(drawn, std::string::npos) << "record " << records;
    EXPECT_LT(drawn, screen.find(clear, at)) << "record " << records << " wiped the live line";
    figures.insert(screen.substr(drawn, screen.find(',', drawn) - drawn));
  }
  EXPECT_EQ(records, 300u);
  EXPECT_GE(figures.size(), 3u) << "the live line's figures did not move";
}

// Datagrams that the system drops at the receive port while udpport cannot take them are
// named in the summary.
TEST_F(UdpportTest, StatsNameWhatTheSystemDropped) {
  Child udpport(With({"-l", "--stats"}));
  ASSERT_TRUE(udpport.WaitForErr("listening")) << udpport.Err();
  ASSERT_EQ(kill(udpport.Pid(), SIGSTOP), 0);
  UdpPeer peer("127.0.0.1", peerPort_);
  // Far more than a socket buffer holds (also one raised to 4 MiB) while nobody receives.
  const std::string block(1400, 'd');
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(peer.Send(udpportPort_, block));
  ASSERT_EQ(kill(udpport.Pid(), SIGCONT), 0);
  ASSERT_TRUE(udpport.WaitFor([&] { return udpport.Out().size() > 1400; }));
  ASSERT_EQ(kill(udpport.Pid(), SIGTERM), 0);
  EXPECT_EQ(udpport.WaitExit(), 143);
  EXPECT_THAT(udpport.Err(), ContainsRegex("the system dropped [0-9]+ datagrams \\(receive "
                                           "buffer full\\)"));
}

TEST_F(UdpportTest, CountStopsAfterThatManyDatagramsWithStatsAndTimestamps) {
  Child udpport(With({"--count", "2", "--stats", "--timestamps"}));
  udpport.CloseStdin();  // no input: it waits for the two datagrams
  ASSERT_TRUE(udpport.WaitForErr("receiving on UDP port")) << udpport.Err();
  UdpPeer peer("127.0.0.1", peerPort_);
  ASSERT_TRUE(peer.Valid());

  ASSERT_TRUE(peer.Send(udpportPort_, "one"));
  ASSERT_TRUE(udpport.WaitForOut("[127.0.0.1] one\n")) << udpport.Out();
  ASSERT_TRUE(peer.Send(udpportPort_, "two!"));
  EXPECT_EQ(udpport.WaitExit(), 0) << udpport.Err();
  const std::vector<std::string> lines = Lines(udpport.Out());
  ASSERT_EQ(lines.size(), 2u) << udpport.Out();
  EXPECT_THAT(lines[0], ContainsRegex("^[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\\.[0-9]{6} "
                                      "\\[127\\.0\\.0\\.1\\] one$"));
  EXPECT_THAT(lines[1], ::testing::EndsWith(" [127.0.0.1] two!"));
  EXPECT_THAT(udpport.Err(), HasSubstr("received 2 datagrams (7 bytes), sent 0 datagrams"));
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
  EXPECT_EQ(peer.Receive(), "pong\n");
  udpport.CloseStdin();
  EXPECT_EQ(udpport.WaitExit(), 0) << udpport.Err();
  std::filesystem::remove(path);
}

// --- Ending ---------------------------------------------------------------------------------

// A listener reads no standard input, so a closed one does not end it (nor would a terminal
// stop it in the background): it runs until a signal, --count or --idle.
TEST_F(UdpportTest, ListenerWithClosedInputRunsUntilItIsEnded) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    int signal;  // sent after the datagram, 0 for none
    int status;
  };
  const Case cases[] = {
      {"SIGTERM", {}, SIGTERM, 143},
      {"count", {"--count", "1"}, 0, 0},
      {"idle", {"--idle", "3"}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = With(c.options);
    args.insert(args.end(), {"--listen"});
    args.insert(args.begin(), {"sh", "-c", "exec \"$0\" \"$@\" <&-"});
    Child udpport(args);
    ASSERT_TRUE(udpport.WaitForErr("receiving on UDP port")) << udpport.Err();
    // Well past the time after which the end of input would have ended it.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    UdpPeer peer("127.0.0.1", peerPort_);
    ASSERT_TRUE(peer.Send(udpportPort_, "still there?"));
    EXPECT_TRUE(udpport.WaitForOut("[127.0.0.1] still there?\n")) << udpport.Err();
    if (c.signal != 0) {
      ASSERT_EQ(kill(udpport.Pid(), c.signal), 0);
    }
    EXPECT_EQ(udpport.WaitExit(), c.status) << udpport.Err();
  }
}

// Ended by a signal, udpport closes the port as at the end of input and exits as the shell
// expects of a program that a signal ended: 128 + its number.
TEST_F(UdpportTest, SignalsCloseThePortAndGiveTheShellsStatus) {
  for (const auto& [signal, status] : {std::pair{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}}) {
    SCOPED_TRACE(signal);
    Child udpport(With({"--verbose"}));
    ASSERT_TRUE(udpport.WaitForErr("receiving on UDP port")) << udpport.Err();
    ASSERT_EQ(kill(udpport.Pid(), signal), 0);
    EXPECT_EQ(udpport.WaitExit(), status) << udpport.Err();
    EXPECT_THAT(udpport.Err(), HasSubstr("udpport: interrupted by SIG"));
    EXPECT_THAT(udpport.Err(), HasSubstr(kClearedMessageUtf8));
  }
}

// A transfer that a signal cuts short is a failure, and says how far it got.
TEST_F(UdpportTest, InterruptedTransferFailsAndSaysHowFarItGot) {
  const std::string path = TempFile("partial", std::string(std::size_t{1000} * 1400, 'p'));
  UdpPeer receiver("127.0.0.1", peerPort_);
  ASSERT_TRUE(receiver.Valid());
  Child udpport(With({"--send-file", path, "--rate", "100"}));
  ASSERT_TRUE(receiver.Receive().has_value());
  ASSERT_EQ(kill(udpport.Pid(), SIGTERM), 0);
  EXPECT_EQ(udpport.WaitExit(), 143) << udpport.Err();
  EXPECT_THAT(udpport.Err(), ContainsRegex("the transfer was cut short: sent [0-9]+ of "
                                           "1400000 bytes"));
  std::filesystem::remove(path);
}

// A reader that stopped reading fills the output pipe, and udpport's write of the next
// block waits; Ctrl-C must still end it.
TEST_F(UdpportTest, InterruptWorksWhileTheOutputIsStalled) {
  Child udpport(With({}));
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
  // It waits a while for the output to take what was received, then gives up.
  EXPECT_EQ(udpport.WaitExit(4 * kWait, /*readOut=*/false), 130) << udpport.Err();
  EXPECT_THAT(udpport.Err(), HasSubstr("udpport: interrupted"));
}

// The same with standard error: with the output thrown away and standard error on a pipe
// that nobody reads, the lines of --verbose fill it, and the wait for it, and the lines
// said on the way out, must give way to the signal.
TEST_F(UdpportTest, InterruptWorksWhileStandardErrorIsStalled) {
  std::vector<std::string> args = With({"--listen", "--echo", "--verbose"});
  args.insert(args.begin(), {"sh", "-c", "exec \"$0\" \"$@\" 2>&1 >/dev/null"});
  Child udpport(args);
  ASSERT_TRUE(udpport.WaitForOut("receiving on UDP port")) << udpport.Out();
  // The answers go to this peer, which never reads them.
  UdpPeer peer("127.0.0.1", peerPort_);
  ASSERT_TRUE(peer.Valid());
  // A line of about 40 bytes each: several times what a pipe holds.
  for (int i = 0; i < 5000; ++i) {
    ASSERT_TRUE(peer.Send(udpportPort_, "x"));
    if (i % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // into the stalled write
  ASSERT_EQ(kill(udpport.Pid(), SIGTERM), 0);
  EXPECT_EQ(udpport.WaitExit(kWait, /*readOut=*/false), 143);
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

// --quiet leaves only problems on standard error: not the port's listener message either.
TEST_F(UdpportTest, QuietLeavesOnlyProblems) {
  Child done(With({"-q", "--linger", "0"}));
  done.CloseStdin();
  EXPECT_EQ(done.WaitExit(), 0);
  EXPECT_EQ(done.Err(), "");

  UdpPeer taken("0.0.0.0");
  Child failed(Udpport({"--plugin", UDP_PLUGIN, "-q", "-r", PortText(taken.Port())}));
  EXPECT_EQ(failed.WaitExit(), 1);
  EXPECT_EQ(Lines(failed.Err()).size(), 1u) << failed.Err();

  Child demo(Udpport({"demo", "-q", "--plugin", UDP_PLUGIN, "-r", PortText(udpportPort_), "-s",
                      PortText(peerPort_)}));
  EXPECT_EQ(demo.WaitExit(), 0);
  EXPECT_THAT(demo.Err(), Not(HasSubstr(kClearedMessageUtf8)));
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
