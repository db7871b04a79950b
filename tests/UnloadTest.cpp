// Loading and unloading UDP.dll as Windows hosts do: a host DLL whose static object holds a
// port, a FreeLibrary while a port is open, and many load, open, destroy, unload cycles.
// The first two run as processes of their own (unload/UnloadProbe.cpp), so that a hang or a
// crash is the probe's failure and no more: a hung probe is ended after kProbeLimitMs.
#include <UDP/CreatePort.h>

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "tests/LoadSupport.h"
#include "tests/ProcessFacts.h"
#include "tests/unload/Unmapped.h"

namespace {

constexpr DWORD kProbeLimitMs = 30000;
constexpr char kPlugin[] = "UDP.dll";

// The folder of this program, where the build puts the plug-in, the probe and the host DLL.
std::string OwnFolder() {
  char path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string folder(path, length);
  return folder.substr(0, folder.find_last_of("\\/") + 1);
}

// Runs UnloadProbe with `arguments`; its exit code, or -1 when it had to be ended.
long RunProbe(const std::string& arguments) {
  std::string command = "\"" + OwnFolder() + UNLOAD_PROBE + "\" " + arguments;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                     OwnFolder().c_str(), &startup, &process) == FALSE) {
    ADD_FAILURE() << "the probe did not start: error " << GetLastError();
    return -2;
  }
  CloseHandle(process.hThread);
  long code = -1;
  if (WaitForSingleObject(process.hProcess, kProbeLimitMs) == WAIT_OBJECT_0) {
    DWORD exitCode = 0;
    GetExitCodeProcess(process.hProcess, &exitCode);
    code = static_cast<long>(exitCode);
  } else {
    TerminateProcess(process.hProcess, 99);
    WaitForSingleObject(process.hProcess, kProbeLimitMs);
  }
  CloseHandle(process.hProcess);
  return code;
}

TEST(UnloadTest, HostDllWithPortInStaticObjectUnloadsWithoutHanging) {
  const long code = RunProbe("static-host " + std::to_string(load::FreePort()));
  EXPECT_NE(-1, code) << "FreeLibrary of the host DLL hung";
  EXPECT_EQ(0, code);
}

TEST(UnloadTest, FreeLibraryWithPortOpenLeavesProcessAlive) {
  const long code = RunProbe("free-open " + std::to_string(load::FreePort()));
  EXPECT_NE(-1, code) << "the probe hung";
  EXPECT_EQ(0, code) << "0xC0000005 is a page fault: code run after it was unmapped";
}

// One cycle, with what a host thread does in between: a send to the port itself, a Read
// that takes it, and one whose time runs out.
void LoadOpenDestroyUnload(std::uint16_t receivePort) {
  HMODULE const lib = LoadLibraryA(kPlugin);
  ASSERT_NE(nullptr, lib);
  auto create = reinterpret_cast<CreatePortFunction>(
      reinterpret_cast<void (*)()>(GetProcAddress(lib, kCreatePortSymbol)));
  ASSERT_NE(nullptr, create);
  load::TableConfig config;
  config.ints["ReceivePort"] = receivePort;
  config.ints["SendPort"] = receivePort;
  CPort* const port = create(&config);
  ASSERT_NE(nullptr, port);
  EXPECT_TRUE(port->Open());
  const std::uint8_t sent = 0x2A;
  EXPECT_TRUE(port->Send(&sent, 1));
  std::uint8_t received = 0;
  EXPECT_EQ(1, port->Read(&received, 1, 5000));
  EXPECT_EQ(0, port->Read(&received, 1, 5));
  delete port;
  FreeLibrary(lib);
  ASSERT_TRUE(unload::UnmappedWithin10s(kPlugin));
}

TEST(UnloadTest, LoadOpenDestroyUnloadCyclesLeaveNoHandles) {
  ASSERT_EQ(nullptr, GetModuleHandleA(kPlugin)) << "this program must not link the plug-in";
  const std::uint16_t receivePort = load::FreePort();
  ASSERT_NO_FATAL_FAILURE(LoadOpenDestroyUnload(receivePort));
  const int afterOne = facts::LiveHandleCount();
  for (int i = 0; i < 20; ++i) {
    ASSERT_NO_FATAL_FAILURE(LoadOpenDestroyUnload(receivePort));
  }
  EXPECT_EQ(afterOne, facts::LiveHandleCount()) << "handles after one cycle, then after 20 more";
}

}  // namespace
