// Windows: the processor time of each thread of a host process (GetThreadTimes) over a
// second in which its reader holds still, after a stream of 20000-byte datagrams that the
// reader took with Read. The port's receiver thread must wait in the system then, not spin.
//
//   x86_64-w64-mingw32-g++ -std=c++20 -O2 -Iinclude bench/win32/ReceiverIdleTime.cpp \
//       -o build/windows-x64/bin/ReceiverIdleTime.exe -static -lws2_32
//   wine build/windows-x64/bin/ReceiverIdleTime.exe build/windows-x64/bin/UDP.dll
#include <UDP/CreatePort.h>
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Loads the plug-in, opens one port that sends to itself over loopback, and compares two readings
// of per-thread processor time taken around a one-second pause. Settings answers the port's
// configuration lookups from a map, and ThreadMicros gives the readings, keyed by thread id so
// that they can be subtracted. The second reading comes while the port is still open, so its
// threads can still be listed. The port goes before the library is unloaded.
class Settings final : public CPortConfig {
 public:
  std::map<std::string, std::string> values;
  std::int32_t GetInt(const char* key, std::int32_t def) override {
    const auto it = values.find(key);
    // Text without a leading number gives 0 here, not def; def is only for a missing key.
    return it == values.end() ? def : std::atoi(it->second.c_str());
  }
  std::string GetString(const char* key, const char* def) override {
    const auto it = values.find(key);
    return it == values.end() ? std::string(def) : it->second;
  }
};

// Processor time (kernel + user) of every thread of this process, in microseconds.
std::map<DWORD, double> ThreadMicros() {
  std::map<DWORD, double> times;
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  THREADENTRY32 entry{};
  // Thread32First fails unless dwSize is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    // The snapshot covers the threads of the whole system, whatever process id is passed, so those
    // of other processes are skipped.
    if (entry.th32OwnerProcessID != GetCurrentProcessId()) continue;
    const HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, entry.th32ThreadID);
    FILETIME created, ended, kernel, user;
    if (thread != nullptr && GetThreadTimes(thread, &created, &ended, &kernel, &user)) {
      const auto micros = [](const FILETIME& t) {
        // A FILETIME counts units of 100 ns in two 32-bit halves: a low half of 156250 with a high
        // half of 0 gives 15625 us.
        return static_cast<double>((static_cast<ULONGLONG>(t.dwHighDateTime) << 32) |
                                   t.dwLowDateTime) /
               10.0;
      };
      times[entry.th32ThreadID] = micros(kernel) + micros(user);
    }
    if (thread != nullptr) CloseHandle(thread);
  }
  CloseHandle(snapshot);
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  const HMODULE library = LoadLibraryA(argc > 1 ? argv[1] : "UDP.dll");
  if (library == nullptr) return 1;
  const auto create = reinterpret_cast<CreatePortFunction>(
      reinterpret_cast<void (*)()>(GetProcAddress(library, kCreatePortSymbol)));
  WSADATA data{};
  WSAStartup(MAKEWORD(2, 2), &data);
  const SOCKET probe = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  // sin_port is still 0, so the system picks a free port, which getsockname then reads back. The
  // probe is closed before the plug-in binds that number.
  bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  closesocket(probe);
  const std::string port = std::to_string(ntohs(address.sin_port));
  Settings settings;
  settings.values = {{"TargetIP", "127.0.0.1"}, {"SendPort", port}, {"ReceivePort", port}};
  {
    // The inner block destroys the port before FreeLibrary, while the code of its destructor is
    // still loaded.
    std::unique_ptr<CPort> udp(create(&settings));
    if (udp == nullptr || !udp->Open()) return 1;
    std::vector<std::uint8_t> datagram(20000, 0x5A);
    std::vector<std::uint8_t> area(65536);
    int got = 0;
    for (int i = 0; i < 2000; ++i) {
      udp->Send(datagram.data(), static_cast<std::int32_t>(datagram.size()));
      // Adds 1 for a read that returned data and 0 for a time-out or failure, so got counts
      // datagrams, not bytes.
      got += udp->Read(area.data(), static_cast<std::int32_t>(area.size()), 100) > 0;
    }
    const auto before = ThreadMicros();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the reader holds still
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto after = ThreadMicros();
    std::printf("%d of 2000 datagrams read; then %.2f s with the reader holding still:\n", got,
                seconds);
    for (const auto& [id, micros] : after) {
      const auto it = before.find(id);
      // A thread absent from the first reading counts from zero, so its whole time is shown.
      const double used = micros - (it != before.end() ? it->second : 0.0);
      std::printf("thread %lu: %.0f us of processor time (%s)\n", static_cast<unsigned long>(id),
                  used, id == GetCurrentThreadId() ? "the reader" : "the port's or the runtime's");
    }
  }
  FreeLibrary(library);
  WSACleanup();
  return 0;
}
