#include "tools/Demo.h"

#include <poll.h>   /* poll() */
#include <unistd.h> /* STDOUT_FILENO */

#include <UDP/CPort.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/BlockQueue.h"
#include "tools/PluginLoader.h"
#include "tools/QueueingHandler.h"
#include "tools/SettingsFile.h"
#include "tools/SignalWatch.h"
#include "tools/StderrSink.h"
#include "tools/WriteAll.h"

namespace udpport {
namespace {

constexpr int kRounds = 3;
// Loopback delivers in well under a millisecond; this only bounds a broken set-up.
constexpr auto kAnswerTime = std::chrono::seconds(2);

void Say(const std::string& text) { static_cast<void>(WriteAll(STDOUT_FILENO, text + "\n")); }

void Problem(const std::string& text) { std::fprintf(stderr, "udpport demo: %s\n", text.c_str()); }

std::string Quoted(const std::vector<std::uint8_t>& bytes) {
  // Built by appending: GCC 12 warns falsely (-Wrestrict) on "\"" + std::string(...).
  std::string text = "\"";
  text.append(bytes.begin(), bytes.end());
  text += '"';
  return text;
}

// Waits for port A's next datagram through Read. A block that lands just before Read starts
// to wait does not wake it, so Read is asked again in short slices until the deadline.
enum class Wait { kGot, kTimedOut, kInterrupted };

// `caught` gets the signal that interrupted the wait.
Wait ReadAnswer(CPort& port, SignalWatch& signals, std::vector<std::uint8_t>* bytes, int& caught) {
  const auto deadline = std::chrono::steady_clock::now() + kAnswerTime;
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(kMaxDatagram));
  while (std::chrono::steady_clock::now() < deadline) {
    caught = signals.Take();
    if (caught != 0) return Wait::kInterrupted;
    const std::int32_t got =
        port.Read(buffer.data(), static_cast<std::int32_t>(buffer.size()), 100);
    if (got > 0) {
      bytes->assign(buffer.begin(), buffer.begin() + got);
      return Wait::kGot;
    }
  }
  return Wait::kTimedOut;
}

// Waits for port B's next datagram from its data handler.
Wait TakeFromHandler(BlockQueue& queue, SignalWatch& signals, std::deque<ReceivedBlock>& pending,
                     ReceivedBlock* block, int& caught) {
  const auto deadline = std::chrono::steady_clock::now() + kAnswerTime;
  while (pending.empty()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Wait::kTimedOut;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd fds[2] = {{queue.WakeFd(), POLLIN, 0}, {signals.Fd(), POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) return Wait::kTimedOut;
    caught = signals.Take();
    if (caught != 0) return Wait::kInterrupted;
    std::deque<ReceivedBlock> taken = queue.TakeAll();
    for (ReceivedBlock& b : taken) pending.push_back(std::move(b));
  }
  *block = std::move(pending.front());
  pending.pop_front();
  return Wait::kGot;
}

bool Send(CPort& port, const std::string& text) {
  return port.Send(reinterpret_cast<const std::uint8_t*>(text.data()),
                   static_cast<std::int32_t>(text.size()));
}

}  // namespace

int RunDemo(const Options& options) {
  const std::int32_t portA = options.receivePort.value_or(8000);
  const std::int32_t portB = options.sendPort.value_or(9000);
  const std::string nameA = "port " + std::to_string(portA);
  const std::string nameB = "port " + std::to_string(portB);

  // Everything a port may call is declared before the loader, whose destructor destroys
  // the ports: they go first.
  SettingsFile settingsA;
  settingsA.SetTarget("127.0.0.1");
  settingsA.SetSendPort(portB);
  settingsA.SetReceivePort(portA);
  SettingsFile settingsB;
  settingsB.SetTarget("127.0.0.1");
  settingsB.SetSendPort(portA);
  settingsB.SetReceivePort(portB);
  StderrSink sinkA(nameA, options.quiet);
  StderrSink sinkB(nameB, options.quiet);
  BlockQueue queueB;
  std::deque<ReceivedBlock> pendingB;
  std::optional<QueueingHandler> handlerB;
  // Before the ports start their threads, so that Ctrl-C reaches this thread's waits.
  SignalWatch signals;
  PluginLoader plugin;

  std::string error;
  if (!queueB.IsValid()) {
    Problem("cannot make an event descriptor");
    return 1;
  }
  if (!plugin.Load(options.pluginPath, &error)) {
    Problem(error);
    return 1;
  }
  CPort* a = plugin.CreatePort(settingsA, &error);
  CPort* b = a != nullptr ? plugin.CreatePort(settingsB, &error) : nullptr;
  if (a == nullptr || b == nullptr) {
    Problem(error);
    return 1;
  }
  a->SetSink(&sinkA);
  b->SetSink(&sinkB);
  handlerB.emplace(*b, queueB);
  b->SetDataHandler(&*handlerB);

  const std::string hint =
      ": it may be in use by another program; run the demo on two free ports with "
      "--receive-port A --send-port B";
  if (!a->Open()) {
    Problem("cannot open UDP port " + std::to_string(portA) + hint);
    return 1;
  }
  if (!b->Open()) {
    Problem("cannot open UDP port " + std::to_string(portB) + hint);
    a->Close();
    return 1;
  }

  if (!options.quiet) {
    Say("udpport demo: two ports in this process, talking through " + plugin.Path());
    Say("  " + nameA + " sends to 127.0.0.1:" + std::to_string(portB) + " and reads with Read");
    Say("  " + nameB + " sends to 127.0.0.1:" + std::to_string(portA) +
        " and receives through a data handler");
  }
  int status = 0;
  int caught = 0;  // the signal that ended the demo early: its status is 128 + caught
  for (int round = 1; round <= kRounds && status == 0; ++round) {
    const std::string ping = "ping " + std::to_string(round) + " from " + nameA;
    if (!Send(*a, ping)) {
      Problem(nameA + " could not send");
      status = 1;
      break;
    }
    Say(nameA + " -> " + nameB + "  \"" + ping + "\"");
    ReceivedBlock atB;
    const Wait waitB = TakeFromHandler(queueB, signals, pendingB, &atB, caught);
    if (waitB != Wait::kGot) {
      Problem(waitB == Wait::kInterrupted ? "interrupted" : nameB + " received nothing within 2 s");
      status = waitB == Wait::kInterrupted ? 128 + caught : 1;
      break;
    }
    Say(nameB + " received " + std::to_string(atB.bytes.size()) + " bytes from " + atB.peer + ": " +
        Quoted(atB.bytes));

    const std::string pong = "pong " + std::to_string(round) + " from " + nameB;
    if (!Send(*b, pong)) {
      Problem(nameB + " could not send");
      status = 1;
      break;
    }
    Say(nameB + " -> " + nameA + "  \"" + pong + "\"");
    std::vector<std::uint8_t> atA;
    const Wait waitA = ReadAnswer(*a, signals, &atA, caught);
    if (waitA != Wait::kGot) {
      Problem(waitA == Wait::kInterrupted ? "interrupted" : nameA + " received nothing within 2 s");
      status = waitA == Wait::kInterrupted ? 128 + caught : 1;
      break;
    }
    // Only this thread asks port A for its sender.
    Say(nameA + " received " + std::to_string(atA.size()) + " bytes from " + a->GetPeerAddress() +
        ": " + Quoted(atA));
  }
  if (status == 0 && !options.quiet) {
    Say("udpport demo: " + std::to_string(kRounds) + " datagrams each way, all delivered");
  }
  a->Close();
  b->Close();
  plugin.DestroyPorts();
  return status;
}

}  // namespace udpport
