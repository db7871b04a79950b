// One run of udpport as a host: loads the plug-in, makes and opens one port, then sends what
// comes from standard input (or --send-file) and prints what arrives, until the end of
// input (plus --linger), --count datagrams, --idle, a signal or an error. With --listen it
// only receives. On every way out the port is closed first, so that what it received is
// all there is: it is shown (after a signal, as far as the output takes it, see
// RecordOutput) or counted as not written; then the port is destroyed and the plug-in
// unloaded. Records are formatted by a RecordWriter; the target is resolved and shown by
// a TargetAddress; typed lines become datagrams in a LineInput; what became of each datagram
// received is kept by a ReceivedAccount.
//
// Threads: Run executes the main loop on the calling thread, which must be the process's
// only thread when the session is constructed (see SignalWatch). Received blocks reach the
// loop through a BlockQueue, from the data handler (one record per datagram, with its
// sender; answers are sent there) or, with --read, from a ReadPump thread.
#ifndef TOOLS_HOSTSESSION_H
#define TOOLS_HOSTSESSION_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/BlockQueue.h"
#include "tools/FileSender.h"
#include "tools/LineInput.h"
#include "tools/Options.h"
#include "tools/PluginLoader.h"
#include "tools/ProgressLine.h"
#include "tools/QueueingHandler.h"
#include "tools/ReadPump.h"
#include "tools/ReceivedAccount.h"
#include "tools/RecordOutput.h"
#include "tools/SettingsFile.h"
#include "tools/SignalWatch.h"
#include "tools/StatsLine.h"
#include "tools/StderrSink.h"
#include "tools/TargetAddress.h"

namespace udpport {

class HostSession {
 public:
  explicit HostSession(const Options& options);
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  // Runs to the end and answers the exit status: 0 done, 1 run-time failure, 2 usage error,
  // 128 + N when signal N ended it.
  int Run();

 private:
  enum class Stop { kNone, kDone, kFailed };

  [[nodiscard]] bool Prepare(int* status);
  int Loop();
  int Finish();
  void Shutdown();

  void HandleStdin();
  void TakeLines(std::string_view data);
  void SendLine(const LineInput::Line& line);
  // A line of input that could not go out, counted as a failure.
  void LineNotSent(const std::string& why);
  void EndOfInput(Clock::time_point now);
  // Standard input or the file given, in datagrams.
  bool Transferring() const { return progress_.has_value() && !TransferDone(); }
  bool TransferDone() const;
  bool PieceReady() const;
  Clock::time_point NextPieceDue() const;
  void SendPieces(Clock::time_point now);
  void HandleBlocks(Clock::time_point now);
  // Writes the records of what was taken from the queue, while the output takes them.
  void ShowBlocks(Clock::time_point now);
  bool CountReached() const;
  void OutputEnded();
  // After a signal: what was received is written as far as the output takes it.
  void DrainAfterSignal();
  bool Send(const std::uint8_t* data, std::size_t count, const std::string& what);
  void SendFailed(std::size_t count, const std::string& what, const std::string& address);
  void StartLinger(Clock::time_point now);
  // The pending signal's number, taken; 0 when none is pending.
  int TakeSignal();
  void Interrupted(int signal);
  void InterruptedWhileWriting();
  // Nothing more is received; what arrived stays queued. Once only.
  void ClosePort();
  void SayJsonSummary();

  // Lines on standard error: Info is left out with --quiet, Verbose shown only with
  // --verbose (and not with --quiet), Problem and Say always.
  void Info(const std::string& text);
  void Verbose(const std::string& text);
  void Problem(const std::string& text);
  void Say(const std::string& text);
  void WriteStderr(const std::string& text);
  void ShowStatus(Clock::time_point now, bool force);
  void ClearStatus();
  std::string Destination() const;
  std::string ReceivePortText() const;
  // The address an answer to the last sender goes to, as far as the main loop has seen.
  std::string LastSender() const;

  Options options_;
  Clock::time_point start_;
  SettingsFile settings_;
  SignalWatch signals_;
  BlockQueue queue_;
  ReceivedAccount account_;  // after queue_, which it takes from
  StderrSink sink_;          // after signals_, whose descriptor it watches
  RecordOutput output_;      // after signals_ too
  StatsLine stats_;
  FileSender file_;
  std::optional<ProgressLine> progress_;
  std::optional<QueueingHandler> handler_;
  TargetAddress target_;
  PluginLoader plugin_;  // after everything a port may call: its ports go first
  ReadPump pump_;        // after plugin_: stopped before the port is destroyed
  CPort* port_ = nullptr;
  std::int32_t receivePort_ = 0;
  std::int32_t sendPort_ = 0;
  bool portClosed_ = false;

  bool stdoutIsTerminal_ = false;
  bool stderrIsTerminal_ = false;
  bool stdinIsTerminal_ = false;
  bool stdinOpen_ = false;
  LineInput lines_;
  // Standard input unchanged (--send-file -): what was read and not yet sent.
  bool rawInput_ = false;
  std::string rawPending_;
  Pacer rawPacer_;

  std::optional<Clock::time_point> transferEnd_;  // when the last piece went out
  std::optional<Clock::time_point> lingerUntil_;
  bool waitForCount_ = false;
  Clock::time_point lastActivity_;
  std::string lastPeer_;
  Stop stop_ = Stop::kNone;
  int signal_ = 0;  // the signal that ended the run, 0 for none
  // Everything that did not go out: bad input lines and failed sends; the exit status.
  std::uint64_t failures_ = 0;
  std::uint64_t sendFailures_ = 0;
  bool statusShown_ = false;
  std::string statusLine_;
  Clock::time_point lastStatus_;
};

}  // namespace udpport

#endif  // TOOLS_HOSTSESSION_H
