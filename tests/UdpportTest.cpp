// udpport, run as a process against socat, a UDP peer we did not write, on loopback ports
// picked free at run time. Every wait is bounded, every child is killed and reaped.
#include <UDP/Version.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = std::chrono::seconds(5);

// The GBK listener message of the port, as udpport shows it on a UTF-8 terminal.
const std::string kClearedMessageUtf8 =
    "\xE6\xB8\x85\xE9\x99\xA4\xE6\x95\xB0\xE6\x8D\xAE\xE6\x8E\xA5\xE6\x94\xB6\xE7\xBC\x93"
    "\xE5\x86\xB2\xE5\x8C\xBA";

// A UDP socket bound to 127.0.0.1 on a port the system picked; closes on destruction.
class BoundSocket {
 public:
  BoundSocket() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      return;
    }
    socklen_t length = sizeof address;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~BoundSocket() {
    if (fd_ >= 0) close(fd_);
  }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;

  int Port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// Two distinct ports that were free a moment ago: both are held while the second is picked.
std::pair<int, int> TwoFreePorts() {
  BoundSocket first;
  BoundSocket second;
  return {first.Port(), second.Port()};
}

// A child process with pipes on its standard input, output and error. The destructor kills
// a child that still runs and reaps it.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int in[2];
    int out[2];
    int err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
  }
  ~Child() {
    CloseStdin();
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (stdout_ >= 0) close(stdout_);
    if (stderr_ >= 0) close(stderr_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  const std::string& Out() const { return out_; }
  const std::string& Err() const { return err_; }

  void Write(const std::string& data) {
    ASSERT_GE(stdin_, 0);
    ASSERT_EQ(write(stdin_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  void CloseStdin() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }

  // Reads output until `done` holds or the time is up; answers whether it held.
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = kWait) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      const auto now = Clock::now();
      if (now >= deadline) return false;
      Pump(static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()));
    }
    return true;
  }
  bool WaitForOut(const std::string& text) {
    return WaitFor([&] { return out_.find(text) != std::string::npos; });
  }
  bool WaitForErr(const std::string& text) {
    return WaitFor([&] { return err_.find(text) != std::string::npos; });
  }

  // Waits for the exit, reading all output; the exit status, or -1 when it did not end.
  // With `readOut` false standard output is left unread until the exit, as by a reader
  // that stopped reading.
  int WaitExit(std::chrono::milliseconds limit = kWait, bool readOut = true) {
    const auto deadline = Clock::now() + limit;
    while (!status_ && Clock::now() < deadline) {
      int status = 0;
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      Pump(20, readOut);
    }
    while (Pump(0)) {
    }
    return status_.value_or(-1);
  }

 private:
  // Reads what is available within `ms`; false when nothing came.
  bool Pump(int ms, bool readOut = true) {
    pollfd fds[2] = {{readOut ? stdout_ : -1, POLLIN, 0}, {stderr_, POLLIN, 0}};
    if (poll(fds, 2, ms) <= 0) return false;
    bool any = false;
    char buffer[65536];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
        any = true;
      } else {
        // The end of that stream: stop polling it.
        close(fds[i].fd);
        (i == 0 ? stdout_ : stderr_) = -1;
      }
    }
    return any;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
};

std::vector<std::string> Udpport(std::vector<std::string> args) {
  args.insert(args.begin(), UDPPORT_EXE);
  return args;
}

std::string PortText(int port) { return std::to_string(port); }

// A socat peer with a connected UDP socket: it sends what is written to it, from
// `localPort`, to udpport's receive port, and prints what comes back from there.
class SocatPeer {
 public:
  SocatPeer(int localPort, int udpportPort)
      : child_({"socat", "-d", "-d", "-b", "65536", "-",
                "UDP:127.0.0.1:" + PortText(udpportPort) + ",sourceport=" + PortText(localPort)}) {}

  // Its socket is bound once it starts its transfer loop.
  bool Ready() { return child_.WaitForErr("starting data transfer loop"); }
  Child& Process() { return child_; }

 private:
  Child child_;
};

// A socat receiver on `port` that prints every datagram's payload.
class SocatReceiver {
 public:
  explicit SocatReceiver(int port)
      : child_({"socat", "-d", "-d", "-u", "-b", "65536",
                "UDP-RECV:" + PortText(port) + ",bind=127.0.0.1", "-"}) {}
  bool Ready() { return child_.WaitForErr("starting data transfer loop"); }
  Child& Process() { return child_; }

 private:
  Child child_;
};

std::string AllByteValues() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  return bytes;
}

std::string TempFile(const std::string& name, const std::string& content) {
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("udpport-test-" + std::to_string(getpid()) + "-" + name);
  std::ofstream(path, std::ios::binary) << content;
  return path.string();
}

class UdpportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(std::system("command -v socat >/dev/null 2>&1"), 0)
        << "socat is needed as the UDP peer (apt-get install socat)";
    std::tie(udpportPort_, peerPort_) = TwoFreePorts();
    ASSERT_NE(udpportPort_, 0);
    ASSERT_NE(peerPort_, 0);
  }

  // udpport receiving on udpportPort_ and sending to the peer's port.
  std::vector<std::string> PortArgs() const {
    return {"--plugin",    UDP_PLUGIN,         "--target",
            "127.0.0.1",   "--receive-port",   PortText(udpportPort_),
            "--send-port", PortText(peerPort_)};
  }
  std::vector<std::string> With(std::vector<std::string> extra) const {
    std::vector<std::string> args = PortArgs();
    args.insert(args.end(), extra.begin(), extra.end());
    return Udpport(args);
  }

  int udpportPort_ = 0;
  int peerPort_ = 0;
};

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
  BoundSocket taken;
  ASSERT_NE(taken.Port(), 0);
  Child child(Udpport({"--plugin", UDP_PLUGIN, "--receive-port", PortText(taken.Port())}));
  child.CloseStdin();
  EXPECT_EQ(child.WaitExit(), 1);
  EXPECT_THAT(child.Err(), HasSubstr("cannot open UDP port " + PortText(taken.Port()) +
                                     " for receiving: it may be in use"));
}

// --- Exchanges with socat ---------------------------------------------------------------------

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
  SocatPeer peer(peerPort_, udpportPort_);
  ASSERT_TRUE(peer.Ready()) << peer.Process().Err();

  peer.Process().Write("hello from socat");
  EXPECT_TRUE(udpport.WaitForOut("[127.0.0.1] hello from socat\n")) << udpport.Out();

  udpport.Write("answer from udpport\n");
  EXPECT_TRUE(peer.Process().WaitForOut("answer from udpport")) << peer.Process().Out();
  EXPECT_EQ(peer.Process().Out(), "answer from udpport");

  udpport.CloseStdin();
  EXPECT_EQ(udpport.WaitExit(), 0) << udpport.Err();
  // The end of input closes the port, and its listener message comes out decoded.
  EXPECT_THAT(udpport.Err(), HasSubstr("udpport: port: " + kClearedMessageUtf8));
}

TEST_P(UdpportExchangeTest, BinaryBytesIntactBothWaysInHex) {
  Child udpport(Mode({"--hex"}));
  ASSERT_TRUE(udpport.WaitForErr("receiving on UDP port")) << udpport.Err();
  SocatPeer peer(peerPort_, udpportPort_);
  ASSERT_TRUE(peer.Ready()) << peer.Process().Err();

  peer.Process().Write(AllByteValues());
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
  EXPECT_TRUE(peer.Process().WaitFor([&] { return peer.Process().Out().size() >= 256; }));
  EXPECT_EQ(peer.Process().Out(), AllByteValues());

  udpport.CloseStdin();
  EXPECT_EQ(udpport.WaitExit(), 0) << udpport.Err();
}

TEST_P(UdpportExchangeTest, EchoReturnsEveryByte) {
  // With an empty target the echo goes to the last sender, on the send port.
  for (const char* target : {"127.0.0.1", ""}) {
    SCOPED_TRACE(std::string("target '") + target + "'");
    Child udpport(Mode({"--echo", "--raw", "--target", target}));
    ASSERT_TRUE(udpport.WaitForErr("receiving on UDP port")) << udpport.Err();
    SocatPeer peer(peerPort_, udpportPort_);
    ASSERT_TRUE(peer.Ready()) << peer.Process().Err();

    const std::string bytes = AllByteValues() + std::string("\n\0\r\n", 4) + AllByteValues();
    peer.Process().Write(bytes);
    EXPECT_TRUE(
        peer.Process().WaitFor([&] { return peer.Process().Out().size() >= bytes.size(); }));
    EXPECT_EQ(peer.Process().Out(), bytes);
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
    std::string received;  // by socat, all datagrams one after the other
    int status;
    const char* message;  // on standard error, or "" for none
  };
  const Case cases[] = {
      {"text", {}, "a\nbc\n\nlast line without end", "abclast line without end", 0, ""},
      {"crlf kept", {}, "x\r\n", "x\r", 0, ""},
      {"hex",
       {"--hex"},
       "41 42\nzz\n43\n",
       "ABC",
       1,
       "line 2: 'z' at column 1 is not a hex digit: not sent"},
      {"hex odd", {"--hex"}, "414\n44\n", "D", 1, "odd number of hex digits in '414'"},
      // Answering the last sender before anyone sent: a failed send, said as such.
      {"no sender yet", {"--target", ""}, "x\n", "", 1, "nobody has sent anything yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocatReceiver receiver(peerPort_);
    ASSERT_TRUE(receiver.Ready()) << receiver.Process().Err();
    std::vector<std::string> options = c.options;
    options.insert(options.end(), {"--linger", "100"});
    Child udpport(With(options));
    udpport.Write(c.input);
    udpport.CloseStdin();
    EXPECT_EQ(udpport.WaitExit(), c.status) << udpport.Err();
    EXPECT_TRUE(receiver.Process().WaitFor([&] { return receiver.Process().Out() == c.received; }))
        << receiver.Process().Out();
    if (*c.message != '\0') {
      EXPECT_THAT(udpport.Err(), HasSubstr(c.message));
    }
  }
}

TEST_F(UdpportTest, CountStopsAfterThatManyBlocksWithStats) {
  Child udpport(With({"--count", "2", "--stats", "--handler"}));
  udpport.CloseStdin();  // no input: it waits for the two blocks
  ASSERT_TRUE(udpport.WaitForErr("receiving on UDP port")) << udpport.Err();
  SocatPeer peer(peerPort_, udpportPort_);
  ASSERT_TRUE(peer.Ready()) << peer.Process().Err();

  peer.Process().Write("one");
  ASSERT_TRUE(udpport.WaitForOut("[127.0.0.1] one\n")) << udpport.Out();
  peer.Process().Write("two!");
  EXPECT_EQ(udpport.WaitExit(), 0) << udpport.Err();
  EXPECT_EQ(udpport.Out(), "[127.0.0.1] one\n[127.0.0.1] two!\n");
  EXPECT_THAT(udpport.Err(), HasSubstr("received 2 blocks (7 bytes), sent 0 datagrams"));
}

TEST_F(UdpportTest, SendFileArrivesWholeInChunks) {
  std::string content;
  for (int i = 0; i < 10000; ++i) content += static_cast<char>((i * 7919) % 251);
  const std::string path = TempFile("send-file", content);
  SocatReceiver receiver(peerPort_);
  ASSERT_TRUE(receiver.Ready()) << receiver.Process().Err();

  Child udpport(With({"--send-file", path, "--chunk", "1000", "--rate", "500", "--linger", "0"}));
  EXPECT_EQ(udpport.WaitExit(), 0) << udpport.Err();
  EXPECT_THAT(udpport.Err(), HasSubstr("sent 10000 bytes in 10 datagrams"));
  EXPECT_TRUE(receiver.Process().WaitFor([&] { return receiver.Process().Out().size() >= 10000; }));
  EXPECT_EQ(receiver.Process().Out(), content);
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
                      "   # socat\nReceivePort=1\n");
  Child udpport(Udpport(
      {"--plugin", UDP_PLUGIN, "--config", path, "--receive-port", PortText(udpportPort_)}));
  ASSERT_TRUE(udpport.WaitForErr("receiving on UDP port " + PortText(udpportPort_) +
                                 ", sending to 127.0.0.1:" + PortText(peerPort_)))
      << udpport.Err();
  SocatPeer peer(peerPort_, udpportPort_);
  ASSERT_TRUE(peer.Ready()) << peer.Process().Err();
  peer.Process().Write("ping");
  EXPECT_TRUE(udpport.WaitForOut("[127.0.0.1] ping\n")) << udpport.Out();
  udpport.Write("pong\n");
  EXPECT_TRUE(peer.Process().WaitForOut("pong"));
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
  SocatPeer peer(peerPort_, udpportPort_);
  ASSERT_TRUE(peer.Ready()) << peer.Process().Err();
  // About 300 KB of output, several times what a pipe holds; nothing of it is read.
  const std::string block(1000, 'x');
  for (int i = 0; i < 300; ++i) {
    peer.Process().Write(block);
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
  BoundSocket taken;
  Child demo(Udpport({"demo", "--plugin", UDP_PLUGIN, "--receive-port", PortText(udpportPort_),
                      "--send-port", PortText(taken.Port())}));
  EXPECT_EQ(demo.WaitExit(), 1);
  EXPECT_THAT(demo.Err(),
              HasSubstr("cannot open UDP port " + PortText(taken.Port()) + ": it may be in use"));
  EXPECT_THAT(demo.Err(), HasSubstr("--receive-port A --send-port B"));
  EXPECT_THAT(demo.Out(), Not(HasSubstr("received")));
}

}  // namespace
