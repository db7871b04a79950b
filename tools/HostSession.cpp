#include "tools/HostSession.h"

#include <poll.h>     /* poll() */
#include <sys/stat.h> /* fstat() */
#include <time.h>     /* localtime_r() */
#include <unistd.h>   /* read(), isatty() */

#include <UDP/CPort.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "tools/HexFormat.h"
#include "tools/SocketProbe.h"
#include "tools/TerminalText.h"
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
// A hex line may spell a full datagram with separators: "0x41, " is six characters a byte.
constexpr std::size_t kMaxLineBytes = 6 * static_cast<std::size_t>(kMaxDatagram) + 64;
const std::string kTooLong =
    " is too long for one datagram (at most " + std::to_string(kMaxDatagram) + " bytes)";

int MillisecondsUntil(Clock::time_point when, Clock::time_point now) {
  if (when <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
  return ms > 60000 ? 60000 : static_cast<int>(ms);
}

// "14:03:07.250113", local time.
std::string TimeOfDay(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          when.time_since_epoch() % std::chrono::seconds(1))
                          .count();
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%06lld", local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<long long>(micros));
  return text;
}

// "2s", "1.5s", "250ms": a time as --idle and --linger take it.
std::string ShownTime(std::int64_t ms) {
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  if (ms < 1000) return std::to_string(ms) + "ms";
  char text[32];
  std::snprintf(text, sizeof text, "%.6gs", static_cast<double>(ms) / 1000);
  return text;
}

}  // namespace

HostSession::HostSession(const Options& options)
    : options_(options),
      start_(Clock::now()),
      sink_("port", options.quiet, signals_.Fd()),
      stats_(start_, /*datagrams=*/!options.read),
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
            " (choose another with --receive-port)");
    return false;
  }
  if (options_.read) pump_.Start(*port_, queue_);
  systemDropsAtStart_ = SystemDrops(receivePort_);

  Info("receiving on UDP port " + std::to_string(receivePort_) + ", sending to " + Destination() +
       " (plug-in " + plugin_.Path() + ")");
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

std::string HostSession::Destination() const {
  const std::string target = settings_.AnsweredTarget().value_or("");
  const std::string port = std::to_string(sendPort_);
  if (target.empty()) return "the sender of the last datagram, at port " + port;
  return target + ":" + port;
}

std::string HostSession::LastSender() const {
  std::string target = settings_.AnsweredTarget().value_or("");
  if (!target.empty()) return target;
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
  // Datagrams that arrived together with the reason to stop are still shown.
  const bool countReached =
      options_.count && stats_.ReceivedBlocks() >= static_cast<std::uint64_t>(*options_.count);
  if (stop_ == Stop::kDone && signal_ == 0 && !countReached) HandleBlocks(Clock::now());
  ClearStatus();
  bool cutShort = false;
  if (progress_) {
    const std::string summary = progress_->Summary(Clock::now(), sendFailures_);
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
  // Asked for, so shown also with --quiet.
  if (options_.stats) Say(stats_.Summary(Clock::now()) + Drops());
  const std::uint64_t dropped = queue_.Dropped();
  // With --stats the summary has named them already.
  if (dropped > 0 && !options_.stats) {
    Problem(Counted(dropped, options_.read ? "read" : "received datagram") +
            " dropped because the output could not keep up");
  }
  if (signal_ != 0) return 128 + signal_;
  if (stop_ == Stop::kFailed || cutShort) return 1;
  return failures_ > 0 ? 1 : 0;
}

std::string HostSession::Drops() const {
  std::string text;
  const std::uint64_t ours = queue_.Dropped();
  if (ours > 0) text += "; udpport dropped " + std::to_string(ours) + " (output too slow)";
  const std::optional<std::uint64_t> now = SystemDrops(receivePort_);
  if (now && systemDropsAtStart_ && *now > *systemDropsAtStart_) {
    text += "; the system dropped " + Counted(*now - *systemDropsAtStart_, "datagram") +
            " (receive buffer full)";
  }
  return text;
}

void HostSession::StartLinger(Clock::time_point now) {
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
  if (!pendingLine_.empty() && !discardingLine_) HandleLine(pendingLine_);
  pendingLine_.clear();
  NoteTextMode();
  StartLinger(now);
}

// Text mode sends lines, not bytes: what it left out is said where it looks like a loss.
void HostSession::NoteTextMode() {
  const bool looksBinary = sawNul_ || (emptyLines_ > 0 && !stdinIsTerminal_);
  if (!looksBinary && !(options_.verbose && (emptyLines_ > 0 || lineEndsLeftOut_ > 0))) return;
  std::string text = "text mode: ";
  if (emptyLines_ > 0) text += Counted(emptyLines_, "empty line") + " not sent, ";
  text += Counted(lineEndsLeftOut_, "line end") +
          " left out (--eol lf sends line ends; --send-file - sends standard input unchanged)";
  Info(text);
}

void HostSession::TakeLines(std::string_view data) {
  if (data.find('\0') != std::string_view::npos) sawNul_ = true;
  while (!data.empty() && stop_ == Stop::kNone) {
    const std::size_t end = data.find('\n');
    const std::string_view part = data.substr(0, end);
    if (!discardingLine_) {
      pendingLine_.append(part);
      if (pendingLine_.size() > kMaxLineBytes) {
        ++lineNumber_;
        LineNotSent("line " + std::to_string(lineNumber_) + kTooLong);
        pendingLine_.clear();
        discardingLine_ = true;
      }
    }
    if (end == std::string_view::npos) break;
    if (options_.lineEnd == Options::LineEnd::kNone && !options_.hex) ++lineEndsLeftOut_;
    if (!discardingLine_) HandleLine(pendingLine_);
    pendingLine_.clear();
    discardingLine_ = false;
    data.remove_prefix(end + 1);
  }
}

void HostSession::HandleLine(std::string_view line) {
  ++lineNumber_;
  const std::string where = "line " + std::to_string(lineNumber_);
  if (options_.hex) {
    std::string error;
    std::optional<std::vector<std::uint8_t>> bytes = ParseHex(line, &error);
    if (!bytes) {
      LineNotSent(where + ": " + error);
      return;
    }
    // A line with no bytes is skipped: a datagram needs at least one.
    if (bytes->empty()) return;
    if (bytes->size() > static_cast<std::size_t>(kMaxDatagram)) {
      LineNotSent(where + " holds " + std::to_string(bytes->size()) +
                  " bytes, more than one datagram takes (" + std::to_string(kMaxDatagram) + ")");
      return;
    }
    static_cast<void>(Send(bytes->data(), bytes->size(), where));
    return;
  }
  std::string datagram(line);
  switch (options_.lineEnd) {
    case Options::LineEnd::kNone:
      break;
    case Options::LineEnd::kLf:
      datagram += '\n';
      break;
    case Options::LineEnd::kCrLf:
      datagram += "\r\n";
      break;
  }
  if (datagram.empty()) {
    ++emptyLines_;
    return;
  }
  if (datagram.size() > static_cast<std::size_t>(kMaxDatagram)) {
    LineNotSent(where + kTooLong);
    return;
  }
  static_cast<void>(
      Send(reinterpret_cast<const std::uint8_t*>(datagram.data()), datagram.size(), where));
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

std::string HostSession::Record(const ReceivedBlock& block) const {
  if (options_.raw) return std::string(block.bytes.begin(), block.bytes.end());
  std::string text;
  if (options_.timestamps) text = TimeOfDay(block.when) + " ";
  // A block read with Read has no sender of its own: the port's last sender need not be the
  // sender of its bytes, so none is shown.
  if (!options_.read) text += "[" + block.peer + "] ";
  if (options_.hex) return text + Counted(block.bytes.size(), "byte") + "\n" + HexDump(block.bytes);
  if (stdoutIsTerminal_) {
    text += TerminalSafe(block.bytes);
  } else {
    text.append(block.bytes.begin(), block.bytes.end());
  }
  if (!options_.read && (block.bytes.empty() || block.bytes.back() != '\n')) text += '\n';
  return text;
}

void HostSession::HandleBlocks(Clock::time_point now) {
  std::deque<ReceivedBlock> blocks = queue_.TakeAll();
  for (ReceivedBlock& block : blocks) {
    // After a signal nothing more is shown: the output may be what kept udpport waiting.
    if (stop_ == Stop::kFailed || signal_ != 0) return;
    lastActivity_ = now;
    if (!block.peer.empty()) lastPeer_ = block.peer;
    stats_.AddReceived(block.bytes.size(), now);
    Print(Record(block));
    if (block.echoed) {
      // The data handler answered it while it was the port's last datagram.
      if (*block.echoed) {
        stats_.AddSent(block.bytes.size());
        Verbose("answered " + Counted(block.bytes.size(), "byte") + " to " + block.peer + ":" +
                std::to_string(sendPort_));
      } else {
        SendFailed(block.bytes.size(), "the answer", block.peer);
      }
    } else if (options_.echo) {
      static_cast<void>(Send(block.bytes.data(), block.bytes.size(), "the answer"));
    }
    if (options_.count && stats_.ReceivedBlocks() >= static_cast<std::uint64_t>(*options_.count)) {
      if (stop_ == Stop::kNone) stop_ = Stop::kDone;
      // Datagrams beyond the count are not shown: the caller asked for exactly N.
      return;
    }
  }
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

void HostSession::Shutdown() {
  pump_.Stop();
  if (port_ != nullptr) {
    port_->Close();
    port_ = nullptr;
  }
  plugin_.DestroyPorts();
}

void HostSession::Print(const std::string& text) {
  // The live line shares the terminal with the output only when both go to one.
  if (stdoutIsTerminal_) ClearStatus();
  const WriteResult result = WriteAll(STDOUT_FILENO, text, signals_.Fd());
  if (result == WriteResult::kInterrupted) {
    InterruptedWhileWriting();
  } else if (result == WriteResult::kClosed) {
    // The reader went away (udpport | head): nobody is left to show anything to.
    if (stop_ == Stop::kNone) stop_ = Stop::kDone;
  } else if (result == WriteResult::kFailed) {
    Problem(std::string("cannot write to standard output: ") + std::strerror(errno));
    stop_ = Stop::kFailed;
  }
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
  const WriteResult result = WriteAll(STDERR_FILENO, text, wait ? signals_.Fd() : -1, wait);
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
    statusLine_ = sending ? progress_->Render(now) : stats_.Render(now) + Drops();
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
