// Loads and unloads the plug-in as Windows hosts do, in ways that have ended processes or
// hung them: run as a process of its own by UnloadTest, which bounds it in time.
//
//   UnloadProbe static-host PORT   StaticPortHost.dll opens a port on PORT and keeps it in a
//                                  static object; FreeLibrary unloads the host DLL with it.
//   UnloadProbe free-open PORT     UDP.dll opens a port on PORT and is unloaded while the port
//                                  is open; datagrams still come, and the process ends with
//                                  the port open.
//
// Exit code 0: the process went through alive (and, for the host DLL, UDP.dll was unmapped
// in the end). Any other code says which step failed.
#include <UDP/CreatePort.h>

#include <winsock2.h>
// After winsock2.h, which must come first.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/unload/Unmapped.h"

namespace {

constexpr char kPlugin[] = "UDP.dll";

int Fail(int code, const char* what) {
  std::fprintf(stderr, "UnloadProbe: %s (error %lu)\n", what, GetLastError());
  return code;
}

// Sends a few datagrams to 127.0.0.1:`port`, so that the receiver thread runs.
bool SendSome(int port) {
  WSADATA data{};
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  const SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<u_short>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool sent = s != INVALID_SOCKET;
  for (int i = 0; sent && i < 10; ++i) {
    const char text[] = "probe";
    sent = sendto(s, text, sizeof text, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<int>(sizeof text);
    Sleep(10);
  }
  if (s != INVALID_SOCKET) closesocket(s);
  WSACleanup();
  return sent;
}

class Settings final : public CPortConfig {
 public:
  explicit Settings(int receivePort) : receivePort_(receivePort) {}
  std::int32_t GetInt(const char* key, std::int32_t def) override {
    return std::strcmp(key, "ReceivePort") == 0 ? receivePort_ : def;
  }
  std::string GetString(const char* /*key*/, const char* def) override { return def; }

 private:
  int receivePort_;
};

int StaticHost(int port) {
  HMODULE const host = LoadLibraryA("StaticPortHost.dll");
  if (host == nullptr) return Fail(10, "StaticPortHost.dll did not load");
  using Hold = bool (*)(int);
  auto hold =
      reinterpret_cast<Hold>(reinterpret_cast<void (*)()>(GetProcAddress(host, "HoldOpenPort")));
  if (hold == nullptr || !hold(port)) return Fail(11, "the host DLL's port did not open");
  if (!SendSome(port)) return Fail(12, "no datagram went to the port");
  // The port is destroyed here, under the loader's lock.
  if (FreeLibrary(host) == FALSE) return Fail(13, "FreeLibrary failed");
  if (!unload::UnmappedWithin10s(kPlugin)) return Fail(14, "UDP.dll stayed mapped");
  return 0;
}

int FreeWhileOpen(int port) {
  HMODULE const lib = LoadLibraryA(kPlugin);
  if (lib == nullptr) return Fail(20, "UDP.dll did not load");
  auto create = reinterpret_cast<CreatePortFunction>(
      reinterpret_cast<void (*)()>(GetProcAddress(lib, kCreatePortSymbol)));
  if (create == nullptr) return Fail(21, "no CreatePort");
  Settings settings(port);
  CPort* const open = create(&settings);
  if (open == nullptr || !open->Open()) return Fail(22, "the port did not open");
  // The host's mistake: the library goes while its port is open.
  if (FreeLibrary(lib) == FALSE) return Fail(23, "FreeLibrary failed");
  if (!SendSome(port)) return Fail(24, "no datagram went to the port");
  if (GetModuleHandleA(kPlugin) == nullptr)
    return Fail(25, "UDP.dll was unmapped under its thread");
  // The port is not touched again: the host gave up the library, and any call of the port's
  // would run code the host holds no reference to. The process ends with it open.
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: UnloadProbe static-host|free-open PORT\n");
    return 2;
  }
  const std::string scenario = argv[1];
  const int port = std::atoi(argv[2]);
  if (scenario == "static-host") return StaticHost(port);
  if (scenario == "free-open") return FreeWhileOpen(port);
  std::fprintf(stderr, "UnloadProbe: no scenario %s\n", argv[1]);
  return 2;
}
