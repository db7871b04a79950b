// A host of libUDP.so, written from the public headers alone, as any host is: it loads the
// built library with dlopen, finds CreatePort with dlsym and drives a port through its table.
#include <UDP/CreatePort.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#ifndef UDP_PLUGIN_PATH
#error "UDP_PLUGIN_PATH must name the built libUDP.so"
#endif
#ifndef UDP_NM_PATH
#define UDP_NM_PATH "nm"
#endif

namespace {

struct ConfigCall {
  std::string kind;
  std::string key;
  std::string def;
};

// Answers the given values and records every call, in order.
class RecordingConfig final : public CPortConfig {
 public:
  std::int32_t receivePort = 0;
  std::int32_t sendPort = 0;
  std::vector<ConfigCall> calls;

  std::int32_t GetInt(const char* key, std::int32_t def) override {
    calls.push_back({"GetInt", key, std::to_string(def)});
    if (std::strcmp(key, "ReceivePort") == 0 && receivePort != 0) return receivePort;
    if (std::strcmp(key, "SendPort") == 0 && sendPort != 0) return sendPort;
    return def;
  }
  void ReservedSlot1() override { calls.push_back({"ReservedSlot1", "", ""}); }
  std::string GetString(const char* key, const char* def) override {
    calls.push_back({"GetString", key, def});
    return def;
  }
};

class Plugin {
 public:
  Plugin() : handle_(dlopen(UDP_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL)) {}
  ~Plugin() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  void* Handle() const { return handle_; }
  CreatePortFunction Create() const {
    return reinterpret_cast<CreatePortFunction>(dlsym(handle_, kCreatePortSymbol));
  }

 private:
  void* handle_;
};

int BoundUdpSocket(int& port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

TEST(PluginHost, LoadsCreatesAndDrivesAPortThroughItsTable) {
  Plugin plugin;
  ASSERT_NE(nullptr, plugin.Handle()) << dlerror();
  const CreatePortFunction create = plugin.Create();
  ASSERT_NE(nullptr, create);

  int peerPort = 0;
  const int peer = BoundUdpSocket(peerPort);
  int receivePort = 0;
  close(BoundUdpSocket(receivePort));  // A port that was free a moment ago.

  RecordingConfig config;
  config.receivePort = receivePort;
  config.sendPort = peerPort;
  std::unique_ptr<CPort> port(create(&config));
  ASSERT_NE(nullptr, port);

  // The reader is asked three times, in this order, with the documented defaults.
  ASSERT_EQ(3U, config.calls.size());
  const ConfigCall expected[] = {{"GetString", "TargetIP", "127.0.0.1"},
                                 {"GetInt", "SendPort", "9000"},
                                 {"GetInt", "ReceivePort", "8000"}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(expected[i].kind, config.calls[i].kind);
    EXPECT_EQ(expected[i].key, config.calls[i].key);
    EXPECT_EQ(expected[i].def, config.calls[i].def);
  }

  EXPECT_FALSE(port->IsOpen());
  ASSERT_TRUE(port->Open());
  EXPECT_TRUE(port->IsActive());
  EXPECT_FALSE(port->ReservedA(1));
  EXPECT_FALSE(port->ReservedB(1, 2));

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(receivePort));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const char hello[] = "hello";
  ASSERT_EQ(5, sendto(peer, hello, 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
  std::uint8_t buffer[16] = {};
  ASSERT_EQ(5, port->Read(buffer, sizeof buffer, 3000));
  EXPECT_EQ(0, std::memcmp(buffer, hello, 5));
  EXPECT_STREQ("127.0.0.1", port->GetPeerAddress());

  ASSERT_TRUE(port->Send(buffer, 5));
  pollfd ready{peer, POLLIN, 0};
  ASSERT_EQ(1, poll(&ready, 1, 3000));
  char answer[16] = {};
  EXPECT_EQ(5, recv(peer, answer, sizeof answer, 0));
  EXPECT_STREQ("hello", answer);

  EXPECT_TRUE(port->Close());
  EXPECT_FALSE(port->IsOpen());
  port.reset();  // Before the library goes.
  close(peer);
}

TEST(PluginHost, ExportsCreatePortAndNothingElse) {
  const std::string command =
      std::string(UDP_NM_PATH) + " -D --defined-only '" + UDP_PLUGIN_PATH + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(nullptr, pipe);
  std::set<std::string> exported;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::istringstream fields(line);
    std::string address, type, name;
    if (fields >> address >> type >> name) exported.insert(name);
  }
  ASSERT_EQ(0, pclose(pipe));
  EXPECT_EQ(std::set<std::string>{"CreatePort"}, exported);
}

}  // namespace
