// One run of udpport as a host: loads the plug-in, makes and opens one port, then sends what
// comes from standard input (or --send-file) and prints what arrives, until the end of
// input (plus --linger), --count blocks, Ctrl-C or an error. On every way out the port is
// closed and destroyed before the plug-in is unloaded.
//
// Threads: Run executes the main loop on the calling thread, which must be the process's
// only thread when the session is constructed (see SignalWatch). Received blocks reach the
// loop through a BlockQueue, from a ReadPump thread or from the data handler.
#ifndef TOOLS_HOSTSESSION_H
#define TOOLS_HOSTSESSION_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/BlockQueue.h"
#include "tools/FileSender.h"
#include "tools/Options.h"
#include "tools/PluginLoader.h"
#include "tools/ProgressLine.h"
#include "tools/QueueingHandler.h"
#include "tools/ReadPump.h"
#include "tools/SettingsFile.h"
#include "tools/SignalWatch.h"
#include "tools/StatsLine.h"
#include "tools/StderrSink.h"

namespace udpport {

class HostSession {
 public:
  explicit HostSession(const Options& options);
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  // Runs to the end and answers the exit status: 0 done, 1 run-time failure, 2 usage error.
  int Run();

 private:
  enum class Stop { kNone, kDone, kFailed };

  [[nodiscard]] bool Prepare(int* status);
  int Loop();
  void Shutdown();

  void HandleStdin();
  void HandleLine(std::string_view line);
  void SendPieces(Clock::time_point now);
  void HandleBlocks(Clock::time_point now);
  void Send(const std::uint8_t* data, std::size_t count, const char* what);
  void StartLinger(Clock::time_point now);
  void Interrupted();

  void Print(const std::string& text);
  // Lines on standard error: Info is left out with --quiet, Problem and Say never.
  void Info(const std::string& text);
  void Problem(const std::string& text);
  void Say(const std::string& text);
  void ShowStatus(Clock::time_point now, bool force);
  void ClearStatus();
  std::string Destination() const;

  Options options_;
  Clock::time_point start_;
  SettingsFile settings_;
  SignalWatch signals_;
  BlockQueue queue_;
  StderrSink sink_{"port"};
  StatsLine stats_;
  FileSender file_;
  std::optional<ProgressLine> progress_;
  std::optional<QueueingHandler> handler_;
  PluginLoader plugin_;  // after everything a port may call: its ports go first
  ReadPump pump_;        // after plugin_: stopped before the port is destroyed
  CPort* port_ = nullptr;

  bool stdoutIsTerminal_ = false;
  bool stderrIsTerminal_ = false;
  bool stdinOpen_ = false;
  std::string pendingLine_;
  bool discardingLine_ = false;
  std::uint64_t lineNumber_ = 0;
  std::optional<Clock::time_point> lingerUntil_;
  bool waitForCount_ = false;
  Stop stop_ = Stop::kNone;
  bool interrupted_ = false;
  // Everything that did not go out: bad input lines and failed sends; the exit status.
  std::uint64_t failures_ = 0;
  std::uint64_t sendFailures_ = 0;
  bool statusShown_ = false;
  Clock::time_point lastStatus_;
};

}  // namespace udpport

#endif  // TOOLS_HOSTSESSION_H
