#include "tools/HostSession.h"

#include <poll.h>     /* poll() */
#include <sys/stat.h> /* fstat() */
#include <unistd.h>   /* read(), isatty() */

#include <UDP/CPort.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "tools/SocketProbe.h"
#include "tools/WriteAll.h"

namespace udpport {
namespace {

// How often a live line on a terminal is given new figures.
constexpr auto kStatusInterval = std::chrono::milliseconds(200);
// Pieces sent per pass of the loop when no rate is set, so that Ctrl-C and received
// datagrams are still seen while a large transfer goes out.
constexpr int kPiecesPerPass = 64;
// Failed sends named one by one; the rest are counted in a closing line.
constexpr std::uint64_t kNamedSendFailures = 3;
// After a signal, what was received is written while the output takes it, and given up
// when it took nothing for this long (a second signal ends it at once).
constexpr int kDrainStallMs = 3000;

int MillisecondsUntil(Clock::time_point when, Clock::time_point now) {
  if (when <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
  return ms > 60000 ? 60000 : static_cast<int>(ms);
}

// "2s", "1.5s", "250ms": a time as --idle and --linger take it.
std::string ShownTime(std::int64_t ms) {
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  if (ms < 1000) return std::to_string(ms) + "ms";
  char text[32];
  std::snprintf(text, sizeof text, "%.6gs", static_cast<double>(ms) / 1000);
  return text;
}

RecordWriter::Style StyleOf(const Options& options) {
  RecordWriter::Style style;
  style.format = options.json  ? RecordWriter::Format::kJson
                 : options.hex ? RecordWriter::Format::kHex
                 : options.raw ? RecordWriter::Format::kRaw
                               : RecordWriter::Format::kText;
  style.timestamps = options.timestamps;
  style.stream = options.read;
  style.terminal = isatty(STDOUT_FILENO) == 1;
  return style;
}

}  // namespace

HostSession::HostSession(const Options& options)
    : options_(options),
      start_(Clock::now()),
      account_(queue_),
      sink_("port", options.quiet, signals_.Fd(), options.verbose),
      output_(RecordWriter(StyleOf(options)), STDOUT_FILENO, signals_.Fd()),
      stats_(start_, /*datagrams=*/!options.read),
      lines_(options.lineEnd, options.hex),
      lastActivity_(start_) {
  stdoutIsTerminal_ = isatty(STDOUT_FILENO) == 1;
  stderrIsTerminal_ = isatty(STDERR_FILENO) == 1;
  stdinIsTerminal_ = isatty(STDIN_FILENO) == 1;
  rawInput_ = options_.sendFile == kStandardInput;
}

int HostSession::Run() {
  int status = 0;
  if (!Prepare(&status)) {
    Shutdown();
    return status;
  }
  status = Loop();
  Shutdown();
  return status;
}

bool HostSession::Prepare(int* status) {
  std::string error;
  if (!options_.configFile.empty() && !settings_.Load(options_.configFile, &error)) {
    Problem(error);
    *status = 2;
    return false;
  }
  if (options_.target) settings_.SetTarget(*options_.target);
  if (options_.sendPort) settings_.SetSendPort(*options_.sendPort);
  if (options_.receivePort) settings_.SetReceivePort(*options_.receivePort);

  *status = 1;
  // The plug-in is handed the dotted quad: a name is looked up here, and any spelling of an
  // address is shown as the address it stands for.
  if (settings_.Target()) {
    if (!target_.Resolve(*settings_.Target(), &error)) {
      Problem(error);
      return false;
    }
    settings_.SetTarget(target_.Address());
  }
  // The file is checked before any port is opened, so that a wrong name costs no bind.
  if (!options_.sendFile.empty() && !rawInput_) {
    if (!file_.Open(options_.sendFile, options_.chunk, options_.rate, Clock::now(), &error)) {
      Problem(error);
      return false;
    }
  }
  if (!signals_.IsValid() || !queue_.IsValid()) {
    Problem(std::string("cannot set up signal and event descriptors: ") + std::strerror(errno));
    return false;
  }
  if (!plugin_.Load(options_.pluginPath, &error)) {
    Problem(error);
    return false;
  }
  port_ = plugin_.CreatePort(settings_, &error);
  if (port_ == nullptr) {
    Problem(error);
    return false;
  }
  if (!settings_.Target()) {
    // The plug-in's own default, a dotted quad already.
    static_cast<void>(target_.Resolve(settings_.AnsweredTarget().value_or(""), &error));
  }
  receivePort_ = settings_.AnsweredReceivePort().value_or(0);
  sendPort_ = settings_.AnsweredSendPort().value_or(0);
  port_->SetSink(&sink_);
  if (!options_.read) {
    std::optional<std::uint64_t> echoLimit;
    if (options_.count) echoLimit = static_cast<std::uint64_t>(*options_.count);
    handler_.emplace(*port_, queue_, options_.echo, echoLimit);
    port_->SetDataHandler(&*handler_);
  }
  if (!port_->Open()) {
    const std::string reason = WhyBindFails(receivePort_);
    Problem("cannot open UDP port " + std::to_string(receivePort_) +
            " for receiving: " + (reason.empty() ? "it may be in use by another program" : reason) +
            (options_.receivePort || options_.listen
                 ? " (choose another with --receive-port)"
                 : " (choose another with --receive-port, or -r 0 to let the system pick one)"));
    return false;
  }
  if (options_.read) pump_.Start(*port_, queue_);
  account_.Watch(receivePort_);

  std::string opened = "receiving on " + ReceivePortText();
  if (!options_.listen) {
    opened += ", sending to " + Destination();
  } else if (options_.echo) {
    opened += ", answering to " + Destination();
  }
  Info(opened + " (plug-in " + plugin_.Path() + ")");
  if (receivePort_ == 0) {
    Info("peers do not know a receive port that the system picked: answers cannot be awaited");
  }
  if (options_.echo) Verbose("answering every datagram: to " + Destination());
  const Clock::time_point now = Clock::now();
  lastActivity_ = now;
  if (options_.listen) {
    Info("listening; standard input is not read; Ctrl-C ends");
  } else if (!options_.sendFile.empty()) {
    std::uint64_t total = file_.TotalBytes();
    if (rawInput_) {
      struct stat info {};
      total = fstat(STDIN_FILENO, &info) == 0 && S_ISREG(info.st_mode)
                  ? static_cast<std::uint64_t>(info.st_size)
                  : 0;
      rawPacer_ = Pacer(options_.rate, now);
      stdinOpen_ = true;
    }
    progress_.emplace(total, now);
  } else {
    stdinOpen_ = true;
    if (stdinIsTerminal_) {
      Info(std::string("type a line and press Enter to send it") +
           (options_.hex ? " as hex bytes" : "") + "; Ctrl-D or Ctrl-C ends");
    }
  }
  *status = 0;
  return true;
}

std::string HostSession::Destination() const { return target_.Shown(sendPort_); }

std::string HostSession::ReceivePortText() const {
  if (receivePort_ == 0) {
    const std::optional<std::int32_t> picked = OwnBoundUdpPort();
    if (picked) return "UDP port " + std::to_string(*picked) + ", which the system picked";
    return "a UDP port the system picked";
  }
  return "UDP port " + std::to_string(receivePort_);
}

std::string HostSession::LastSender() const {
  if (!target_.Address().empty()) return target_.Address();
  // With a data handler only the handler asks the port (see QueueingHandler).
  if (!options_.read) return lastPeer_;
  const std::string peer = port_->GetPeerAddress();
  return peer == "0.0.0.0" ? "" : peer;
}

int HostSession::Loop() {
  while (stop_ == Stop::kNone) {
    const Clock::time_point now = Clock::now();
    int timeout = -1;
    auto consider = [&](Clock::time_point when) {
      const int ms = MillisecondsUntil(when, now);
      if (timeout < 0 || ms < timeout) timeout = ms;
    };
    if (PieceReady()) consider(NextPieceDue());
    if (lingerUntil_) consider(*lingerUntil_);
    if (options_.idleMs) consider(lastActivity_ + std::chrono::milliseconds(*options_.idleMs));
    if (stderrIsTerminal_ && (options_.stats || Transferring())) consider(now + kStatusInterval);

    // Standard input sent unchanged is read only as fast as it goes out.
    const bool readStdin =
        stdinOpen_ && (!rawInput_ || rawPending_.size() < static_cast<std::size_t>(options_.chunk));
    pollfd fds[3] = {{signals_.Fd(), POLLIN, 0},
                     {queue_.WakeFd(), POLLIN, 0},
                     {readStdin ? STDIN_FILENO : -1, POLLIN, 0}};
    const int ready = poll(fds, 3, timeout);
    if (ready < 0 && errno != EINTR) {
      Problem(std::string("poll failed: ") + std::strerror(errno));
      stop_ = Stop::kFailed;
      break;
    }
    const Clock::time_point after = Clock::now();
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
      const int signal = TakeSignal();
      if (signal != 0) {
        Interrupted(signal);
        break;
      }
    }
    if (ready > 0 && fds[1].revents != 0) HandleBlocks(after);
    if (stop_ != Stop::kNone) break;
    if (ready > 0 && fds[2].revents != 0) HandleStdin();
    if (stop_ != Stop::kNone) break;
    if (Transferring()) SendPieces(after);
    const Clock::time_point end = Clock::now();
    if (lingerUntil_ && end >= *lingerUntil_ && !waitForCount_) stop_ = Stop::kDone;
    if (options_.idleMs && stop_ == Stop::kNone &&
        end - lastActivity_ >= std::chrono::milliseconds(*options_.idleMs)) {
      Info("nothing received or sent for " + ShownTime(*options_.idleMs) + ": stopping");
      stop_ = Stop::kDone;
    }
    ShowStatus(end, false);
  }
  return Finish();
}

int HostSession::Finish() {
  // Nothing arrives from here on, so that every datagram received is shown or counted.
  account_.Freeze();
  ClosePort();
  account_.TakeQueued();
  // Datagrams that arrived together with the reason to stop are still shown.
  if (signal_ == 0 && stop_ == Stop::kDone && !CountReached()) ShowBlocks(Clock::now());
  if (signal_ != 0) DrainAfterSignal();
  // Beyond --count nothing is shown: the caller asked for exactly N.
  account_.EndWaiting(CountReached());

  ClearStatus();
  bool cutShort = false;
  if (progress_) {
    const std::string summary =
        progress_->Summary(transferEnd_.value_or(Clock::now()), sendFailures_);
    cutShort = !TransferDone();
    if (cutShort) {
      Problem("the transfer was cut short: " + summary);
    } else {
      Info(summary);
    }
  } else if (sendFailures_ > kNamedSendFailures) {
    Problem(std::to_string(sendFailures_ - kNamedSendFailures) + " more " +
            (sendFailures_ - kNamedSendFailures == 1 ? "send" : "sends") + " failed");
  }
  const std::string noun = options_.read ? "read" : "received datagram";
  // Asked for, so shown also with --quiet.
  if (options_.stats) Say(stats_.Summary(Clock::now()) + account_.Drops());
  // With --stats the summary has named them already; a reader that went away is told nothing.
  if (!options_.stats && !output_.Closed()) {
    for (const std::string& line : account_.Losses(noun)) Problem(line);
  }
  const bool countMissed = options_.count && !CountReached();
  if (countMissed) {
    Problem("received " + std::to_string(stats_.ReceivedBlocks()) + " of " +
            Counted(static_cast<std::uint64_t>(*options_.count), "datagram") + " (--count)");
  }
  if (options_.json) SayJsonSummary();
  if (signal_ != 0) {
    // A further signal ended the wait for the output; taken here, it cannot end udpport
    // with its default action once the mask is restored.
    while (signals_.Take() != 0) {
    }
    return 128 + signal_;
  }
  // As a program that SIGPIPE ended, which the shell does not report.
  if (output_.Closed()) return 128 + SIGPIPE;
  if (stop_ == Stop::kFailed || cutShort || countMissed) return 1;
  return failures_ > 0 ? 1 : 0;
}

void HostSession::SayJsonSummary() {
  SummaryFacts facts;
  facts.received = stats_.ReceivedBlocks();
  facts.receivedBytes = stats_.ReceivedBytes();
  facts.sent = stats_.SentDatagrams();
  facts.sentBytes = stats_.SentBytes();
  account_.Fill(&facts);
  facts.seconds = std::chrono::duration<double>(Clock::now() - start_).count();
  // After a signal a stalled output is not waited for without end.
  static_cast<void>(output_.PutText(output_.Writer().Summary(facts),
                                    signal_ != 0 ? kDrainStallMs : kWaitForever));
}

void HostSession::StartLinger(Clock::time_point now) {
  if (progress_ && !transferEnd_) transferEnd_ = now;
  if (lingerUntil_ || waitForCount_) return;
  // With --count and no --linger, udpport waits for the datagrams it was told to expect.
  if (options_.count && !options_.lingerMs) {
    waitForCount_ = true;
    return;
  }
  lingerUntil_ = now + std::chrono::milliseconds(options_.lingerMs.value_or(kDefaultLingerMs));
}

void HostSession::HandleStdin() {
  char buffer[65536];
  ssize_t got = 0;
  do {
    got = read(STDIN_FILENO, buffer, sizeof buffer);
  } while (got < 0 && errno == EINTR);
  if (got < 0 && errno == EAGAIN) return;
  if (got <= 0) {
    EndOfInput(Clock::now());
    return;
  }
  lastActivity_ = Clock::now();
  if (rawInput_) {
    rawPending_.append(buffer, static_cast<std::size_t>(got));
  } else {
    TakeLines(std::string_view(buffer, static_cast<std::size_t>(got)));
  }
}

void HostSession::EndOfInput(Clock::time_point now) {
  stdinOpen_ = false;
  if (rawInput_) {
    // The rest goes out with SendPieces, which starts the wait for answers after it.
    if (rawPending_.empty()) StartLinger(now);
    return;
  }
  // A last line without its line end is sent too.
  if (std::optional<LineInput::Line> last = lines_.End()) SendLine(*last);
  const std::string note = lines_.Note(stdinIsTerminal_, options_.verbose);
  if (!note.empty()) Info(note);
  StartLinger(now);
}

void HostSession::TakeLines(std::string_view data) {
  for (const LineInput::Line& line : lines_.Take(data)) {
    if (stop_ != Stop::kNone) break;
    SendLine(line);
  }
}

void HostSession::SendLine(const LineInput::Line& line) {
  if (!line.problem.empty()) {
    LineNotSent(line.problem);
    return;
  }
  static_cast<void>(Send(line.datagram.data(), line.datagram.size(), line.where));
}

void HostSession::LineNotSent(const std::string& why) {
  Problem(why + ": not sent");
  ++failures_;
}

bool HostSession::Send(const std::uint8_t* data, std::size_t count, const std::string& what) {
  lastActivity_ = Clock::now();
  if (port_->Send(data, static_cast<std::int32_t>(count))) {
    stats_.AddSent(count);
    if (!Transferring()) {
      Verbose("sent " + what + " (" + Counted(count, "byte") + ") to " + Destination());
    }
    return true;
  }
  SendFailed(count, what, LastSender());
  return false;
}

void HostSession::SendFailed(std::size_t count, const std::string& what,
                             const std::string& address) {
  ++failures_;
  ++sendFailures_;
  // Name the first few failures; a stream of them (a file to a dead target) is summed up.
  if (sendFailures_ > kNamedSendFailures) return;
  std::string text = "could not send " + what + " (" + Counted(count, "byte") + ") to " +
                     (address.empty() ? Destination() : address + ":" + std::to_string(sendPort_));
  if (address.empty()) {
    text += ": nobody has sent anything yet";
  } else {
    const std::string reason = WhySendFails(address, sendPort_);
    if (!reason.empty()) text += ": " + reason;
  }
  Problem(text);
}

bool HostSession::TransferDone() const {
  if (rawInput_) return !stdinOpen_ && rawPending_.empty();
  return file_.Done();
}

bool HostSession::PieceReady() const {
  if (!Transferring()) return false;
  if (!rawInput_) return true;
  return rawPending_.size() >= static_cast<std::size_t>(options_.chunk) ||
         (!stdinOpen_ && !rawPending_.empty());
}

Clock::time_point HostSession::NextPieceDue() const {
  return rawInput_ ? rawPacer_.NextDue() : file_.NextDue();
}

void HostSession::SendPieces(Clock::time_point now) {
  std::vector<std::uint8_t> piece;
  std::string error;
  for (int i = 0; i < kPiecesPerPass && PieceReady() && NextPieceDue() <= now; ++i) {
    if (rawInput_) {
      const std::size_t size =
          std::min(rawPending_.size(), static_cast<std::size_t>(options_.chunk));
      piece.assign(rawPending_.begin(), rawPending_.begin() + static_cast<std::ptrdiff_t>(size));
      rawPending_.erase(0, size);
      rawPacer_.Count();
    } else if (!file_.Next(&piece, &error)) {
      Problem(error);
      stop_ = Stop::kFailed;
      return;
    }
    if (piece.empty()) break;
    static_cast<void>(Send(piece.data(), piece.size(), "a piece of the input"));
    progress_->Add(piece.size());
  }
  if (TransferDone()) {
    ShowStatus(Clock::now(), true);
    StartLinger(Clock::now());
  }
}

void HostSession::HandleBlocks(Clock::time_point now) {
  account_.TakeQueued();
  ShowBlocks(now);
}

bool HostSession::CountReached() const {
  return options_.count && stats_.ReceivedBlocks() >= static_cast<std::uint64_t>(*options_.count);
}

void HostSession::ShowBlocks(Clock::time_point now) {
  // After a signal, or once the output ended, what is left is Finish's.
  std::deque<ReceivedBlock>& waiting = account_.Waiting();
  while (!waiting.empty() && signal_ == 0 && output_.Open() && stop_ != Stop::kFailed) {
    const ReceivedBlock block = std::move(waiting.front());
    waiting.pop_front();
    lastActivity_ = now;
    if (!block.peer.empty()) lastPeer_ = block.peer;
    // The live line shares the terminal with the output only when both go to one.
    if (stdoutIsTerminal_) ClearStatus();
    const WriteResult result = output_.Put(block);
    if (result == WriteResult::kDone) {
      stats_.AddReceived(block.bytes.size(), now);
    } else if (result == WriteResult::kInterrupted) {
      // The rest of its record is held for DrainAfterSignal.
      InterruptedWhileWriting();
    } else {
      account_.AddNotWritten(1);
      OutputEnded();
    }
    if (block.echoed) {
      // The data handler answered it while it was the port's last datagram.
      if (*block.echoed) {
        stats_.AddSent(block.bytes.size());
        Verbose("answered " + Counted(block.bytes.size(), "byte") + " to " + block.peer + ":" +
                std::to_string(sendPort_));
      } else {
        SendFailed(block.bytes.size(), "the answer", block.peer);
      }
    } else if (options_.echo && !portClosed_) {
      static_cast<void>(Send(block.bytes.data(), block.bytes.size(), "the answer"));
    }
    if (CountReached()) {
      if (stop_ == Stop::kNone) stop_ = Stop::kDone;
      return;
    }
  }
}

void HostSession::OutputEnded() {
  // A reader that went away (udpport | head) ends the run quietly, as it ends yes | head.
  if (output_.Closed()) {
    if (stop_ == Stop::kNone) stop_ = Stop::kDone;
    return;
  }
  Problem(std::string("cannot write to standard output: ") + std::strerror(output_.Error()));
  stop_ = Stop::kFailed;
}

void HostSession::DrainAfterSignal() {
  if (account_.Waiting().empty() && !output_.Holding()) return;
  if (output_.Open()) {
    Info("writing what was received before the signal (another signal ends at once)");
  }
  account_.AddNotWritten(
      output_.Drain(account_.Waiting(), kDrainStallMs,
                    [this](std::size_t payload) { stats_.AddReceived(payload, Clock::now()); }));
}

int HostSession::TakeSignal() {
  // Before the signal is taken, so that no line of the port's waits for standard error once
  // the signal's readiness is gone.
  sink_.StopWaiting();
  return signals_.Take();
}

void HostSession::Interrupted(int signal) {
  // First, so that the lines below do not wait for standard error.
  signal_ = signal;
  stop_ = Stop::kDone;
  ClearStatus();
  const char* name = sigabbrev_np(signal);
  Info(std::string("interrupted by SIG") + (name != nullptr ? name : "?"));
}

void HostSession::ClosePort() {
  pump_.Stop();
  if (port_ != nullptr && !portClosed_) port_->Close();
  portClosed_ = true;
}

void HostSession::Shutdown() {
  ClosePort();
  port_ = nullptr;
  plugin_.DestroyPorts();
}

void HostSession::Info(const std::string& text) {
  if (!options_.quiet) Say(text);
}

void HostSession::Verbose(const std::string& text) {
  if (options_.verbose) Info(text);
}

void HostSession::Problem(const std::string& text) { Say(text); }

void HostSession::Say(const std::string& text) {
  ClearStatus();
  WriteStderr("udpport: " + text + "\n");
}

// Standard error may be a pipe that nobody reads. A wait for it gives way to a signal, and
// after a signal nothing waits for it, so that the port is still closed and udpport ends.
void HostSession::WriteStderr(const std::string& text) {
  const bool wait = signal_ == 0;
  const WriteResult result =
      WriteAll(STDERR_FILENO, text, wait ? signals_.Fd() : -1, wait ? kWaitForever : kNoWait);
  if (result == WriteResult::kInterrupted) InterruptedWhileWriting();
}

void HostSession::InterruptedWhileWriting() {
  // Seen here rather than in the loop, which the write kept from polling.
  const int signal = TakeSignal();
  Interrupted(signal != 0 ? signal : SIGINT);
}

// New figures a few times a second; in between, a line that output has wiped is drawn
// again as it was, so that it stays in sight however fast the output goes.
void HostSession::ShowStatus(Clock::time_point now, bool force) {
  if (!stderrIsTerminal_) return;
  const bool sending = progress_.has_value() && (Transferring() || force);
  if (!sending && !options_.stats) return;
  if (force || statusLine_.empty() || now - lastStatus_ >= kStatusInterval) {
    lastStatus_ = now;
    statusLine_ = sending ? progress_->Render(now) : stats_.Render(now) + account_.Drops();
  } else if (statusShown_) {
    return;
  }
  statusShown_ = true;
  WriteStderr("\r" + statusLine_ + "\033[K");
}

void HostSession::ClearStatus() {
  if (!statusShown_) return;
  statusShown_ = false;
  WriteStderr("\r\033[K");
}

}  // namespace udpport
