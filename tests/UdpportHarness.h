// What the udpport tests run it with: the program as a child process with pipes on its
// standard streams, and UDP peers of the test's own on loopback addresses, on ports picked
// free at run time. Every wait is bounded; every child is killed and reaped.
#ifndef TESTS_UDPPORTHARNESS_H
#define TESTS_UDPPORTHARNESS_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/LoopbackPeer.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace udpport_test {

using Clock = std::chrono::steady_clock;

// How long a test waits for what must come; only a fault uses it up, so it is generous for a
// crowded machine running a sanitizer.
inline constexpr auto kWait = std::chrono::seconds(20);

// The GBK listener message of the port, as udpport shows it on a UTF-8 terminal.
inline const std::string kClearedMessageUtf8 =
    "\xE6\xB8\x85\xE9\x99\xA4\xE6\x95\xB0\xE6\x8D\xAE\xE6\x8E\xA5\xE6\x94\xB6\xE7\xBC\x93"
    "\xE5\x86\xB2\xE5\x8C\xBA";

inline sockaddr_in Address(const std::string& ip, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
  return address;
}

// A UDP socket of the test bound to `ip`:`port` (0: a port the system picks), the peer
// that udpport talks to.
class UdpPeer {
 public:
  explicit UdpPeer(const std::string& ip = "127.0.0.1", int port = 0)
      : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), ip_(ip) {
    sockaddr_in address = Address(ip, port);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
      port_ = ntohs(bound.sin_port);
    }
    // Room for a burst of datagrams that the test reads only afterwards.
    const int size = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  ~UdpPeer() {
    if (fd_ >= 0) close(fd_);
  }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  bool Valid() const { return port_ != 0; }
  int Port() const { return port_; }
  const std::string& Ip() const { return ip_; }

  // One datagram to 127.0.0.1:`port`; whether all of it went out.
  bool Send(int port, std::string_view data) const {
    const sockaddr_in to = Address("127.0.0.1", port);
    return sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(data.size());
  }

  // The next datagram within `limit`, or nothing.
  std::optional<std::string> Receive(std::chrono::milliseconds limit = kWait) const {
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    std::string data(70000, '\0');
    const ssize_t n = recv(fd_, data.data(), data.size(), 0);
    if (n < 0) return std::nullopt;
    data.resize(static_cast<std::size_t>(n));
    return data;
  }

  // Datagrams, one after the other, until `size` bytes came or nothing more came in time.
  std::string ReceiveBytes(std::size_t size, std::chrono::milliseconds limit = kWait) const {
    std::string all;
    while (all.size() < size) {
      std::optional<std::string> one = Receive(limit);
      if (!one) break;
      all += *one;
    }
    return all;
  }

  // Everything that arrives until nothing has come for `quiet`.
  std::vector<std::string> Drain(std::chrono::milliseconds quiet) const {
    std::vector<std::string> all;
    while (std::optional<std::string> one = Receive(quiet)) all.push_back(std::move(*one));
    return all;
  }

 private:
  int fd_;
  std::string ip_;
  int port_ = 0;
};

// Two distinct ports that were free on 127.0.0.1 a moment ago.
inline std::pair<int, int> TwoFreePorts() { return {loopback::FreePort(), loopback::FreePort()}; }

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
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = write(stdin_, data.data() + done, data.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<std::size_t>(n);
    }
  }
  void CloseStdin() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }

  // Bytes of standard output waiting in the pipe, not read: how far a stalled reader is
  // behind.
  std::size_t OutWaiting() const {
    int bytes = 0;
    if (stdout_ < 0 || ioctl(stdout_, FIONREAD, &bytes) != 0) return 0;
    return static_cast<std::size_t>(bytes);
  }
  // Waits, reading standard error only, until `bytes` of standard output wait in the pipe.
  bool WaitForOutWaiting(std::size_t bytes, std::chrono::milliseconds limit = kWait) {
    const auto deadline = Clock::now() + limit;
    while (OutWaiting() < bytes) {
      if (Clock::now() >= deadline) return false;
      Pump(20, /*readOut=*/false);
    }
    return true;
  }
  // The reader of standard output goes away, as head does.
  void CloseStdout() {
    if (stdout_ >= 0) close(stdout_);
    stdout_ = -1;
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

  // Waits for the exit, reading all output; the exit status (128 + N for signal N), or -1
  // when it did not end. With `readOut` false standard output is left unread until the
  // exit, as by a reader that stopped reading.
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

inline std::vector<std::string> Udpport(std::vector<std::string> args) {
  args.insert(args.begin(), UDPPORT_EXE);
  return args;
}

inline std::string PortText(int port) { return std::to_string(port); }

inline std::string AllByteValues() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  return bytes;
}

inline std::string TempFile(const std::string& name, const std::string& content) {
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("udpport-test-" + std::to_string(getpid()) + "-" + name);
  std::ofstream(path, std::ios::binary) << content;
  return path.string();
}

// Runs udpport against peers on ports picked free for each test: udpport receives on
// udpportPort_ and sends to peerPort_.
class UdpportFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::tie(udpportPort_, peerPort_) = TwoFreePorts();
    ASSERT_NE(udpportPort_, 0);
    ASSERT_NE(peerPort_, 0);
  }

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

}  // namespace udpport_test

#endif  // TESTS_UDPPORTHARNESS_H
