// What the Win32 back end asks of the system where Wine cannot show the effect: the time
// limits of its waits (Wine's timers are exact, Windows' last whole ticks unless asked for
// better), the reports a new socket turns off, the retries of a send that would block, and
// what a socket marked lost gives back. Each test puts recorders in place of the system
// calls (SystemCalls.h), which pass the calls on, and reads what was asked.
#include "Port/Platform/win32/SystemCalls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Port/Kit/CThread.h"
#include "Port/Platform/PulsedEvent.h"
#include "Port/Platform/Socket.h"
#include "Port/Platform/Thread.h"
#include "tests/ProcessFacts.h"

namespace {

using port::platform::Calls;
using port::platform::SystemCalls;
using port::platform::Thread;

// One call as the recorder saw it.
struct Call {
  std::string what;  // "timer", "set", "ioctl", "poll", "send"
  DWORD thread = 0;
  DWORD flags = 0;    // timer: the creation flags; ioctl: the control code
  long long due = 0;  // set: the due time, 100 ns units (negative: relative)
  BOOL value = TRUE;  // ioctl: the switch's new value
};

std::mutex gMutex;
std::vector<Call> gCalls;
// How the stand-ins answer.
std::atomic<bool> gRefuseTimers{false};
std::atomic<int> gSendsThatWouldBlock{0};

void Note(Call call) {
  call.thread = GetCurrentThreadId();
  const std::lock_guard<std::mutex> lock(gMutex);
  gCalls.push_back(call);
}

std::vector<Call> Recorded() {
  const std::lock_guard<std::mutex> lock(gMutex);
  return gCalls;
}

HANDLE WINAPI RecordTimer(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags,
                          DWORD access) {
  Note({"timer", 0, flags});
  if (gRefuseTimers) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return CreateWaitableTimerExW(attributes, name, flags, access);
}

BOOL WINAPI RecordSet(HANDLE timer, const LARGE_INTEGER* due, LONG period, PTIMERAPCROUTINE routine,
                      LPVOID argument, BOOL resume) {
  Note({"set", 0, 0, due->QuadPart});
  return SetWaitableTimer(timer, due, period, routine, argument, resume);
}

int WSAAPI RecordIoctl(SOCKET socket, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                       DWORD outSize, LPDWORD returned, LPWSAOVERLAPPED overlapped,
                       LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) {
  Call call{"ioctl", 0, code};
  if (in != nullptr && inSize == sizeof(BOOL)) call.value = *static_cast<BOOL*>(in);
  Note(call);
  return WSAIoctl(socket, code, in, inSize, out, outSize, returned, overlapped, routine);
}

// Says every socket is writable at once.
int WSAAPI RecordPoll(LPWSAPOLLFD fds, ULONG count, INT /*timeout*/) {
  Note({"poll"});
  for (ULONG i = 0; i < count; ++i) fds[i].revents = fds[i].events;
  return static_cast<int>(count);
}

// Would block the first gSendsThatWouldBlock times, then sends.
int WSAAPI RecordSend(SOCKET socket, const char* data, int size, int flags, const sockaddr* to,
                      int toSize) {
  Note({"send"});
  if (gSendsThatWouldBlock.fetch_sub(1) > 0) {
    WSASetLastError(WSAEWOULDBLOCK);
    return SOCKET_ERROR;
  }
  return sendto(socket, data, size, flags, to, toSize);
}

// Puts the recorders in place for one test, and the system's calls back after it.
class Win32SystemCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Calls();
    gCalls.clear();
    gRefuseTimers = false;
    gSendsThatWouldBlock = 0;
    Calls().createWaitableTimerEx = &RecordTimer;
    Calls().setWaitableTimer = &RecordSet;
    Calls().wsaIoctl = &RecordIoctl;
    Calls().wsaPoll = &RecordPoll;
    Calls().sendTo = &RecordSend;
  }
  void TearDown() override { Calls() = saved_; }

 private:
  SystemCalls saved_;
};

constexpr long long kUnitsPerMs = 10000;  // 100 ns units

// The due times the calling thread set, in order.
std::vector<long long> DueTimesOf(DWORD thread, const std::vector<Call>& calls) {
  std::vector<long long> due;
  for (const Call& call : calls) {
    if (call.what == "set" && call.thread == thread) due.push_back(call.due);
  }
  return due;
}

TEST_F(Win32SystemCallsTest, ShortWaitsAskForHighResolutionTimersOfTheirLength) {
  // A sleep on a host's thread and on a Thread, and a Read's wait for data (PulsedEvent):
  // each a relative time of its own length, on a high-resolution timer.
  Thread::SleepFor(3);
  port::platform::PulsedEvent event;
  {
    port::platform::PulsedEvent::Waiter waiter(event);
    EXPECT_FALSE(waiter.WaitFor(7));
  }
  struct Sleeper {
    static std::uint32_t Run(void* /*param*/) {
      Thread::SleepFor(2);
      Thread::SleepFor(2);
      return 0;
    }
  };
  Thread thread;
  ASSERT_TRUE(thread.Start(&Sleeper::Run, nullptr));
  ASSERT_TRUE(thread.JoinFor(10000));

  const std::vector<Call> calls = Recorded();
  for (const Call& call : calls) {
    if (call.what == "timer") {
      EXPECT_EQ(static_cast<DWORD>(port::platform::kCreateWaitableTimerHighResolution),
                call.flags & port::platform::kCreateWaitableTimerHighResolution);
    }
  }
  // Then the join's limit of 10 s.
  const std::vector<long long> mine = DueTimesOf(GetCurrentThreadId(), calls);
  ASSERT_EQ(3U, mine.size());
  EXPECT_EQ(-3 * kUnitsPerMs, mine[0]);
  // The wait's limit is counted from a clock read a moment before, rounded up to the ms.
  EXPECT_EQ(-7 * kUnitsPerMs, mine[1]);
  // The Thread's two sleeps: 2 ms each, on a timer it makes once and keeps.
  std::vector<long long> others;
  int timersMade = 0;
  for (const Call& call : calls) {
    if (call.thread == GetCurrentThreadId()) continue;
    if (call.what == "set") others.push_back(call.due);
    if (call.what == "timer") ++timersMade;
  }
  EXPECT_EQ((std::vector<long long>{-2 * kUnitsPerMs, -2 * kUnitsPerMs}), others);
  EXPECT_EQ(1, timersMade);
}

TEST_F(Win32SystemCallsTest, WithoutHighResolutionTimersWaitsKeepTheirOwnLimit) {
  // A system before Windows 10 version 1803 refuses the flag: the waits still end, on the
  // wait's own time-out, and no timer is set.
  gRefuseTimers = true;
  Thread::SleepFor(3);
  port::platform::PulsedEvent event;
  port::platform::PulsedEvent::Waiter waiter(event);
  EXPECT_FALSE(waiter.WaitFor(5));
  const std::vector<Call> calls = Recorded();
  EXPECT_TRUE(std::none_of(calls.begin(), calls.end(),
                           [](const Call& call) { return call.what == "set"; }));
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(),
                          [](const Call& call) { return call.what == "timer"; }));
}

// A callback that holds the worker in its turn until Stop has lowered the flag, and notes
// how many calls had been made when it returned.
struct HeldTurn {
  CThread* worker = nullptr;
  std::atomic<bool> entered{false};
  std::atomic<DWORD> thread{0};
  std::atomic<std::size_t> callsAtReturn{0};
};

void HoldUntilStopped(void* argument) {
  auto* held = static_cast<HeldTurn*>(argument);
  if (held->entered.exchange(true)) return;
  held->thread = GetCurrentThreadId();
  // Not a cancellation point: the worker ends by itself, within the grace.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (held->worker->IsRunning() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::yield();
  }
  held->callsAtReturn = Recorded().size();
}

TEST_F(Win32SystemCallsTest, StoppedWorkerEndsWithoutItsPause) {
  // The pause after a turn (5 ms, a timer tick on Windows without a high-resolution timer)
  // would keep a worker that Stop let go past its grace, to be taken for one that did not
  // stop (exit code 1).
  CThread worker;
  HeldTurn held;
  held.worker = &worker;
  ASSERT_TRUE(worker.Start(&held, &HoldUntilStopped, "held"));
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!held.entered && std::chrono::steady_clock::now() < limit) Thread::SleepFor(1);
  ASSERT_TRUE(held.entered);
  worker.Stop();
  std::uint32_t code = 0;
  ASSERT_TRUE(worker.GetExitCode(code));
  EXPECT_EQ(0U, code);
  const std::vector<Call> calls = Recorded();
  const std::vector<Call> after(calls.begin() + static_cast<std::ptrdiff_t>(held.callsAtReturn),
                                calls.end());
  EXPECT_TRUE(DueTimesOf(held.thread, after).empty())
      << "the worker paused after the turn in which it was stopped";
}

TEST_F(Win32SystemCallsTest, NewSocketsTurnOffResetReportsOfBothKinds) {
  // An ICMP "port unreachable" (connection reset) or "time exceeded" (network reset) for an
  // earlier send would otherwise fail the next receive.
  const port::platform::sockets::Descriptor socket = port::platform::sockets::CreateUdp();
  ASSERT_NE(port::platform::sockets::kInvalidDescriptor, socket);
  port::platform::sockets::Close(socket);
  constexpr DWORD kConnReset = _WSAIOW(IOC_VENDOR, 12);
  constexpr DWORD kNetReset = _WSAIOW(IOC_VENDOR, 15);
  for (const DWORD code : {kConnReset, kNetReset}) {
    SCOPED_TRACE(code);
    const std::vector<Call> calls = Recorded();
    const auto it = std::find_if(calls.begin(), calls.end(), [code](const Call& call) {
      return call.what == "ioctl" && call.flags == code;
    });
    ASSERT_NE(calls.end(), it);
    EXPECT_EQ(FALSE, it->value);
  }
}

TEST_F(Win32SystemCallsTest, SendThatWouldBlockWhileWritableWaitsBeforeEachRetry) {
  // The system says the socket is writable, and the send would still block: each retry after
  // the first waits a moment, so that the send is no busy loop.
  port::platform::Socket socket;
  ASSERT_TRUE(socket.Open());
  ASSERT_TRUE(socket.Bind(port::platform::sockets::MakeAddress(htonl(INADDR_LOOPBACK), 0)));
  port::platform::SocketAddress self{};
  ASSERT_TRUE(socket.BoundAddress(self));
  gSendsThatWouldBlock = 4;
  const std::uint8_t byte = 7;
  EXPECT_EQ(1, port::platform::sockets::SendTo(socket.Get(), &byte, 1, self));

  std::vector<std::string> order;
  for (const Call& call : Recorded()) {
    if (call.what == "send" || call.what == "poll") order.push_back(call.what);
    if (call.what == "set") order.push_back("pause");
  }
  EXPECT_EQ((std::vector<std::string>{"send", "poll", "send", "pause", "poll", "send", "pause",
                                      "poll", "send", "pause", "poll", "send"}),
            order);
}

TEST_F(Win32SystemCallsTest, SocketMarkedLostGivesBackItsWakeUpAndItsWinsockStart) {
  // The number was closed behind the socket's back; the socket no longer closes it, yet its
  // wake-up event and its start of Winsock are its own. This test holds no other start, so
  // once they are given back Winsock is not started.
  {
    // Winsock's own first start may make handles that it keeps.
    port::platform::Socket warmUp;
    ASSERT_TRUE(warmUp.Open());
  }
  const int before = facts::LiveHandleCount();
  {
    port::platform::Socket socket;
    ASSERT_TRUE(socket.Open());
    ASSERT_EQ(0, closesocket(static_cast<SOCKET>(socket.Get())));
    socket.Abandon();
  }
  EXPECT_EQ(before, facts::LiveHandleCount());
  const SOCKET probe = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  const int error = WSAGetLastError();
  if (probe != INVALID_SOCKET) closesocket(probe);
  EXPECT_EQ(INVALID_SOCKET, probe) << "Winsock is still started";
  EXPECT_EQ(WSANOTINITIALISED, error);
}

}  // namespace
