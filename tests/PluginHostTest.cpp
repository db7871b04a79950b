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

#include <atomic>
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

// The loaded plug-in, and a peer socket that the port's settings send to.
class PluginHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(nullptr, plugin.Handle()) << dlerror();
    create = plugin.Create();
    ASSERT_NE(nullptr, create);
    peer = BoundUdpSocket(peerPort);
    close(BoundUdpSocket(receivePort));  // A port that was free a moment ago.
    config.receivePort = receivePort;
    config.sendPort = peerPort;
  }
  void TearDown() override {
    if (peer >= 0) close(peer);
  }

  Plugin plugin;
  CreatePortFunction create = nullptr;
  int peer = -1;
  int peerPort = 0;
  int receivePort = 0;
  RecordingConfig config;
};

TEST_F(PluginHost, LoadsCreatesAndDrivesAPortThroughItsTable) {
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
}

// Records what reaches it, for calls by table entry.
class RecordingSink final : public CPortSink {
 public:
  std::vector<std::string> calls;

  void OnValue(std::int32_t value) override { calls.push_back("OnValue " + std::to_string(value)); }
  void OnMessage(const std::string& text) override {
    calls.push_back("OnMessage " + std::to_string(text.size()));
  }
  void OnValues(std::int32_t a, std::int32_t b, std::int32_t c) override {
    calls.push_back("OnValues " + std::to_string(a) + std::to_string(b) + std::to_string(c));
  }
  void OnSignalA() override { calls.emplace_back("OnSignalA"); }
  void OnSignalB() override { calls.emplace_back("OnSignalB"); }
};

// Keeps the size of the last block; it is written on the receiver thread.
class RecordingHandler final : public CPortDataHandler {
 public:
  std::atomic<std::int32_t> count{0};
  void OnData(std::uint8_t* block, std::int32_t n) override {
    ::operator delete(block);
    count = n;
  }
  // Whether a block of `n` bytes arrived within 3 s.
  bool WaitForCount(std::int32_t n) const {
    for (int i = 0; i < 300 && count.load() != n; ++i) usleep(10000);
    return count.load() == n;
  }
};

// The table entries of an object, as a host that indexes the table by number sees them: the
// object's first word points at entry 0.
void* const* TableOf(const void* object) { return *static_cast<void* const* const*>(object); }

// Entry `index` of `object`'s table called as a plain function with the object first, which
// is how the Itanium C++ ABI calls a virtual function: what a C host or a foreign-function
// layer does.
template <typename Result, typename Object, typename... Args>
Result CallEntry(Object* object, std::size_t index, Args... args) {
  using Entry = Result (*)(Object*, Args...);
  return reinterpret_cast<Entry>(TableOf(object)[index])(object, args...);
}

// The port's destructor takes two entries (0 destroys, 1 destroys and releases), so slot N
// of CPort is entry N + 1 for N >= 1; the host interfaces have no virtual destructor and keep
// slot N at entry N. Each call below goes by number alone, and its effect shows that it
// reached the operation the host guide's table names.
TEST_F(PluginHost, TableEntriesAsAHostIndexesThem) {
  enum PortEntry : std::size_t {
    kDestroy = 0,
    kDestroyAndRelease = 1,
    kIsOpen = 2,
    kIsActive = 3,
    kClearReceiveBuffer = 4,
    kOpen = 5,
    kClose = 6,
    kSend = 7,
    kRead = 8,
    kSetSink = 9,
    kGetPeerAddress = 10,
    kSetDataHandler = 11,
    kLoadConfig = 12,
    kReservedA = 13,
    kReservedB = 14,
  };
  // Owned until entry 1 destroys it, so that a failed check does not leave it running.
  std::unique_ptr<CPort> owner(create(&config));
  CPort* const port = owner.get();
  ASSERT_NE(nullptr, port);
  EXPECT_NE(TableOf(port)[kDestroy], TableOf(port)[kDestroyAndRelease]);

  EXPECT_FALSE(CallEntry<bool>(port, kIsOpen));
  ASSERT_TRUE(CallEntry<bool>(port, kOpen));
  EXPECT_TRUE(CallEntry<bool>(port, kIsOpen));
  EXPECT_TRUE(CallEntry<bool>(port, kIsActive));

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(receivePort));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(3, sendto(peer, "abc", 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
  std::uint8_t buffer[8] = {};
  std::uint8_t* const dest = buffer;
  ASSERT_EQ(3, CallEntry<std::int32_t>(port, kRead, dest, std::int32_t{8}, std::int32_t{3000}));
  EXPECT_STREQ("127.0.0.1", CallEntry<const char*>(port, kGetPeerAddress));
  const std::uint8_t* const data = buffer;
  ASSERT_TRUE(CallEntry<bool>(port, kSend, data, std::int32_t{3}));
  pollfd ready{peer, POLLIN, 0};
  ASSERT_EQ(1, poll(&ready, 1, 3000));
  char answer[8] = {};
  EXPECT_EQ(3, recv(peer, answer, sizeof answer, 0));
  EXPECT_STREQ("abc", answer);

  RecordingHandler handler;
  CallEntry<void>(port, kSetDataHandler, static_cast<CPortDataHandler*>(&handler));
  ASSERT_EQ(2, sendto(peer, "de", 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
  EXPECT_TRUE(handler.WaitForCount(2));
  EXPECT_EQ(0, CallEntry<std::int32_t>(port, kRead, dest, std::int32_t{8}, std::int32_t{0}));
  CallEntry<void>(port, kSetDataHandler, static_cast<CPortDataHandler*>(nullptr));

  RecordingSink sink;
  CallEntry<void>(port, kSetSink, static_cast<CPortSink*>(&sink));
  CallEntry<void>(port, kClearReceiveBuffer);
  EXPECT_EQ(std::vector<std::string>{"OnMessage 18"}, sink.calls);
  EXPECT_TRUE(CallEntry<bool>(port, kClose));
  EXPECT_FALSE(CallEntry<bool>(port, kIsOpen));
  config.calls.clear();
  CallEntry<void>(port, kLoadConfig, static_cast<CPortConfig*>(&config));
  EXPECT_EQ(3U, config.calls.size());
  EXPECT_FALSE(CallEntry<bool>(port, kReservedA, std::int32_t{1}));
  EXPECT_FALSE(CallEntry<bool>(port, kReservedB, std::int32_t{1}, std::int32_t{2}));

  // Entry 1 is what `delete port` calls: the port is gone, its receive port free again.
  CallEntry<void>(owner.release(), kDestroyAndRelease);
  const int again = socket(AF_INET, SOCK_DGRAM, 0);
  to.sin_addr.s_addr = htonl(INADDR_ANY);
  EXPECT_EQ(0, bind(again, reinterpret_cast<sockaddr*>(&to), sizeof to))
      << "the port's socket is still bound: entry 1 did not destroy it";
  close(again);

  // The host interfaces from this side: slot N is entry N.
  sink.calls.clear();
  const std::string text = "text";
  CallEntry<void>(static_cast<CPortSink*>(&sink), 3, std::int32_t{7});
  CallEntry<void>(static_cast<CPortSink*>(&sink), 4, &text);
  CallEntry<void>(static_cast<CPortSink*>(&sink), 7, std::int32_t{1}, std::int32_t{2},
                  std::int32_t{3});
  CallEntry<void>(static_cast<CPortSink*>(&sink), 8);
  CallEntry<void>(static_cast<CPortSink*>(&sink), 9);
  EXPECT_EQ((std::vector<std::string>{"OnValue 7", "OnMessage 4", "OnValues 123", "OnSignalA",
                                      "OnSignalB"}),
            sink.calls);
  config.calls.clear();
  const char* const key = "SendPort";
  EXPECT_EQ(peerPort, CallEntry<std::int32_t>(static_cast<CPortConfig*>(&config), 0, key,
                                              std::int32_t{9000}));
  CallEntry<void>(static_cast<CPortConfig*>(&config), 1);
  ASSERT_EQ(2U, config.calls.size());
  EXPECT_EQ("GetInt", config.calls[0].kind);
  EXPECT_EQ("ReservedSlot1", config.calls[1].kind);
  auto* const block = static_cast<std::uint8_t*>(::operator new(4));
  CallEntry<void>(static_cast<CPortDataHandler*>(&handler), 0, block, std::int32_t{4});
  EXPECT_EQ(4, handler.count.load());
}

TEST_F(PluginHost, ExportsCreatePortAndNothingElse) {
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
