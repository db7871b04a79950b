// A minimal host: loads the plug-in, opens a port on a free UDP port, sends one datagram to
// itself over loopback, reads it back and exits 0.
//
//   minimal_host [PLUGIN [PORT]]    PLUGIN defaults to the installed one; PORT to a free one.
#include <UDP/CreatePort.h>

#if defined(_WIN32)
#include <winsock2.h> /* socket(), bind(), getsockname(), closesocket() */
// After winsock2.h, which must come first.
#include <windows.h> /* LoadLibraryA(), GetProcAddress(), FreeLibrary() */
#else
#include <arpa/inet.h>  /* htonl(), ntohs() */
#include <dlfcn.h>      /* dlopen(), dlsym(), dlclose() */
#include <netinet/in.h> /* sockaddr_in */
#include <sys/socket.h> /* socket(), bind(), getsockname() */
#include <unistd.h>     /* close() */
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

namespace {

// The host's settings. A key it does not hold gets the plug-in's default.
class Settings final : public CPortConfig {
 public:
  std::map<std::string, std::string> values;

  std::int32_t GetInt(const char* key, std::int32_t def) override {
    auto it = values.find(key);
    return it == values.end() ? def : std::atoi(it->second.c_str());
  }
  std::string GetString(const char* key, const char* def) override {
    auto it = values.find(key);
    return it == values.end() ? std::string(def) : it->second;
  }
};

// Says what went wrong and gives the exit code for it.
int Fail(const std::string& what) {
  std::fprintf(stderr, "minimal_host: %s\n", what.c_str());
  return 1;
}

// The plug-in as a loaded library: the system's loader calls, for Windows and for POSIX.
#if defined(_WIN32)
using Library = HMODULE;
Library Load(const char* path) { return LoadLibraryA(path); }
std::string LoadError() { return "error " + std::to_string(GetLastError()); }
CreatePortFunction FindCreatePort(Library library) {
  // Through the generic function pointer type, which any function pointer converts to.
  return reinterpret_cast<CreatePortFunction>(
      reinterpret_cast<void (*)()>(GetProcAddress(library, kCreatePortSymbol)));
}
void Unload(Library library) { FreeLibrary(library); }
#else
using Library = void*;
Library Load(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
std::string LoadError() { return dlerror(); }
CreatePortFunction FindCreatePort(Library library) {
  return reinterpret_cast<CreatePortFunction>(dlsym(library, kCreatePortSymbol));
}
void Unload(Library library) { dlclose(library); }
#endif

// A port number that is free right now: the system picks one for a socket bound to port 0.
#if defined(_WIN32)
int PickFreePort() {
  WSADATA data{};
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return -1;
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  int len = sizeof addr;
  bool ok = s != INVALID_SOCKET && bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  if (s != INVALID_SOCKET) closesocket(s);
  WSACleanup();
  return ok ? ntohs(addr.sin_port) : -1;
}
#else
int PickFreePort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof addr;
  bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  if (fd >= 0) close(fd);
  return ok ? ntohs(addr.sin_port) : -1;
}
#endif

int Run(CreatePortFunction create, int portNumber) {
  // The port reads its settings during CreatePort (and LoadConfig) and keeps no pointer to them.
  Settings settings;
  settings.values = {{"TargetIP", "127.0.0.1"},
                     {"SendPort", std::to_string(portNumber)},
                     {"ReceivePort", std::to_string(portNumber)}};
  // The host owns the port and destroys it with delete, before the plug-in is unloaded.
  std::unique_ptr<CPort> port(create(&settings));
  if (!port) return Fail("CreatePort answered no port");
  if (!port->Open())
    return Fail("cannot open UDP port " + std::to_string(portNumber) + " (in use?)");

  const char message[] = "hello through the plug-in";
  const auto length = static_cast<std::int32_t>(std::strlen(message));
  if (!port->Send(reinterpret_cast<const std::uint8_t*>(message), length))
    return Fail("Send failed");

  std::uint8_t received[64] = {};
  std::int32_t n = port->Read(received, sizeof received, 2000);  // wait up to 2 s
  std::printf("received %d bytes from %s: %.*s\n", n, port->GetPeerAddress(), n,
              reinterpret_cast<const char*>(received));
  port->Close();
  return n == length && std::memcmp(received, message, static_cast<size_t>(n)) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* plugin = argc > 1 ? argv[1] : UDP_PLUGIN;
  int portNumber = argc > 2 ? std::atoi(argv[2]) : PickFreePort();
  if (portNumber <= 0 || portNumber > 65535) return Fail("no usable UDP port");

  Library library = Load(plugin);
  if (library == nullptr) return Fail("cannot load the plug-in: " + LoadError());
  CreatePortFunction create = FindCreatePort(library);
  int result = create != nullptr ? Run(create, portNumber)
                                 : Fail(std::string(plugin) + " has no CreatePort");
  Unload(library);  // every port is gone by now
  return result;
}
