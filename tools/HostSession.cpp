#include "tools/HostSession.h"

#include <limits.h> /* PIPE_BUF */
#include <poll.h>   /* poll() */
#include <unistd.h> /* read(), write(), isatty() */

#include <UDP/CPort.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tools/HexFormat.h"

namespace udpport {
namespace {

// How often a live line on a terminal is redrawn.
constexpr auto kStatusInterval = std::chrono::milliseconds(200);
// Pieces of a file sent per pass of the loop when no rate is set, so that Ctrl-C and
// received blocks are still seen while a large file goes out.
constexpr int kPiecesPerPass = 64;
// Failed sends named one by one; the rest are counted in a closing line.
constexpr std::uint64_t kNamedSendFailures = 3;
// A hex line may spell a full datagram with separators: "0x41, " is six characters a byte.
constexpr std::size_t kMaxLineBytes = 6 * static_cast<std::size_t>(kMaxDatagram) + 64;

enum class WriteResult { kDone, kClosed, kFailed, kInterrupted };

// Writes all of `text`. With a `signalFd`, gives way to a signal pending there while `fd`
// cannot take more: a reader that stopped reading (a full pipe, a paused terminal) must not
// keep Ctrl-C from working. Each write is at most PIPE_BUF bytes, which a pipe that polls
// writable takes without blocking.
WriteResult WriteAll(int fd, const std::string& text, int signalFd = -1) {
  std::size_t done = 0;
  while (done < text.size()) {
    // A negative descriptor is left out by poll.
    pollfd fds[2] = {{fd, POLLOUT, 0}, {signalFd, POLLIN, 0}};
    const int ready = poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return WriteResult::kFailed;
    if ((fds[1].revents & POLLIN) != 0) return WriteResult::kInterrupted;
    const std::size_t piece = std::min<std::size_t>(text.size() - done, PIPE_BUF);
    const ssize_t n = write(fd, text.data() + done, piece);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0 && errno == EPIPE) return WriteResult::kClosed;
    if (n <= 0) return WriteResult::kFailed;
    done += static_cast<std::size_t>(n);
  }
  return WriteResult::kDone;
}

// Received text for a terminal: control bytes would move the cursor or change colours, so
// they are shown as \xNN; tabs, line ends and bytes above 0x7f (UTF-8) pass.
std::string TerminalSafe(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::uint8_t b : bytes) {
    if ((b < 0x20 && b != '\t' && b != '\n') || b == 0x7f) {
      char cell[8];
      std::snprintf(cell, sizeof cell, "\\x%02x", b);
      out += cell;
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

int MillisecondsUntil(Clock::time_point when, Clock::time_point now) {
  if (when <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
  return ms > 60000 ? 60000 : static_cast<int>(ms);
}

}  // namespace

HostSession::HostSession(const Options& options)
    : options_(options), start_(Clock::now()), stats_(start_) {
  stdoutIsTerminal_ = isatty(STDOUT_FILENO) == 1;
  stderrIsTerminal_ = isatty(STDERR_FILENO) == 1;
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
  if (!options_.sendFile.empty()) {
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
  port_->SetSink(&sink_);
  if (options_.handler) {
    handler_.emplace(*port_, queue_);
    port_->SetDataHandler(&*handler_);
  }
  const std::int32_t receivePort = settings_.AnsweredReceivePort().value_or(0);
  if (!port_->Open()) {
    Problem("cannot open UDP port " + std::to_string(receivePort) +
            " for receiving: it may be in use by another program (choose another with "
            "--receive-port)");
    return false;
  }
  if (!options_.handler) pump_.Start(*port_, queue_);

  Info("receiving on UDP port " + std::to_string(receivePort) + ", sending to " + Destination() +
       " (plug-in " + plugin_.Path() + ")");
  if (!options_.sendFile.empty()) {
    progress_.emplace(file_.TotalBytes(), Clock::now());
  } else {
    stdinOpen_ = true;
    if (isatty(STDIN_FILENO) == 1) {
      Info(std::string("type a line and press Enter to send it") +
           (options_.hex ? " as hex bytes" : "") + "; Ctrl-D or Ctrl-C ends");
    }
  }
  *status = 0;
  return true;
}

std::string HostSession::Destination() const {
  const std::string target = settings_.AnsweredTarget().value_or("");
  const std::string port = std::to_string(settings_.AnsweredSendPort().value_or(0));
  if (target.empty()) return "the last sender, on port " + port;
  return target + ":" + port;
}

int HostSession::Loop() {
  while (stop_ == Stop::kNone) {
    const Clock::time_point now = Clock::now();
    int timeout = -1;
    auto consider = [&](Clock::time_point when) {
      const int ms = MillisecondsUntil(when, now);
      if (timeout < 0 || ms < timeout) timeout = ms;
    };
    const bool sending = !options_.sendFile.empty() && !file_.Done();
    if (sending) consider(file_.NextDue());
    if (lingerUntil_) consider(*lingerUntil_);
    if (stderrIsTerminal_ && (options_.stats || sending)) consider(now + kStatusInterval);

    pollfd fds[3] = {{signals_.Fd(), POLLIN, 0},
                     {queue_.WakeFd(), POLLIN, 0},
                     {stdinOpen_ ? STDIN_FILENO : -1, POLLIN, 0}};
    const int ready = poll(fds, 3, timeout);
    if (ready < 0 && errno != EINTR) {
      Problem(std::string("poll failed: ") + std::strerror(errno));
      stop_ = Stop::kFailed;
      break;
    }
    const Clock::time_point after = Clock::now();
    if (ready > 0 && (fds[0].revents & POLLIN) != 0 && signals_.Take() != 0) {
      Interrupted();
      break;
    }
    if (ready > 0 && fds[1].revents != 0) HandleBlocks(after);
    if (stop_ != Stop::kNone) break;
    if (ready > 0 && fds[2].revents != 0) HandleStdin();
    if (stop_ != Stop::kNone) break;
    if (!options_.sendFile.empty() && !file_.Done()) SendPieces(after);
    if (lingerUntil_ && Clock::now() >= *lingerUntil_ && !waitForCount_) stop_ = Stop::kDone;
    ShowStatus(Clock::now(), false);
  }
  // Blocks that arrived together with the reason to stop are still shown.
  const bool countReached =
      options_.count && stats_.ReceivedBlocks() >= static_cast<std::uint64_t>(*options_.count);
  if (stop_ == Stop::kDone && !countReached) HandleBlocks(Clock::now());
  ClearStatus();
  if (progress_) {
    Info(progress_->Summary(Clock::now(), sendFailures_));
  } else if (sendFailures_ > kNamedSendFailures) {
    Problem(std::to_string(sendFailures_ - kNamedSendFailures) + " more " +
            (sendFailures_ - kNamedSendFailures == 1 ? "send" : "sends") + " failed");
  }
  // Asked for, so shown also with --quiet.
  if (options_.stats) Say(stats_.Summary(Clock::now()));
  const std::uint64_t dropped = queue_.Dropped();
  if (dropped > 0) {
    Problem(std::to_string(dropped) +
            " received blocks were dropped because the output "
            "could not keep up");
  }
  if (stop_ == Stop::kFailed) return 1;
  return failures_ > 0 ? 1 : 0;
}

void HostSession::StartLinger(Clock::time_point now) {
  // With --count and no --linger, udpport waits for the blocks it was told to expect.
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
    // The end of input; a last line without its line end is sent too.
    if (!pendingLine_.empty() && !discardingLine_) HandleLine(pendingLine_);
    pendingLine_.clear();
    stdinOpen_ = false;
    StartLinger(Clock::now());
    return;
  }
  std::string_view data(buffer, static_cast<std::size_t>(got));
  while (!data.empty() && stop_ == Stop::kNone) {
    const std::size_t end = data.find('\n');
    const std::string_view part = data.substr(0, end);
    if (!discardingLine_) {
      pendingLine_.append(part);
      if (pendingLine_.size() > kMaxLineBytes) {
        ++lineNumber_;
        Problem("line " + std::to_string(lineNumber_) +
                " is too long for one datagram (at "
                "most " +
                std::to_string(kMaxDatagram) + " bytes): not sent");
        ++failures_;
        pendingLine_.clear();
        discardingLine_ = true;
      }
    }
    if (end == std::string_view::npos) break;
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
      Problem(where + ": " + error + ": not sent");
      ++failures_;
      return;
    }
    // A line with no bytes is skipped: a datagram needs at least one.
    if (bytes->empty()) return;
    if (bytes->size() > static_cast<std::size_t>(kMaxDatagram)) {
      Problem(where + " holds " + std::to_string(bytes->size()) +
              " bytes, more than one "
              "datagram takes (" +
              std::to_string(kMaxDatagram) + "): not sent");
      ++failures_;
      return;
    }
    Send(bytes->data(), bytes->size(), where.c_str());
    return;
  }
  if (line.empty()) return;
  if (line.size() > static_cast<std::size_t>(kMaxDatagram)) {
    Problem(where + " is too long for one datagram (at most " + std::to_string(kMaxDatagram) +
            " bytes): not sent");
    ++failures_;
    return;
  }
  Send(reinterpret_cast<const std::uint8_t*>(line.data()), line.size(), where.c_str());
}

void HostSession::Send(const std::uint8_t* data, std::size_t count, const char* what) {
  if (port_->Send(data, static_cast<std::int32_t>(count))) {
    stats_.AddSent(count);
    return;
  }
  ++failures_;
  ++sendFailures_;
  // Name the first few failures; a stream of them (a file to a dead target) is summed up.
  if (sendFailures_ <= kNamedSendFailures) {
    std::string text = std::string("could not send ") + what + " (" + Counted(count, "byte") +
                       ") to " + Destination();
    if (settings_.AnsweredTarget().value_or("").empty() && stats_.ReceivedBlocks() == 0) {
      text += ": nobody has sent anything yet";
    }
    Problem(text);
  }
}

void HostSession::SendPieces(Clock::time_point now) {
  std::vector<std::uint8_t> piece;
  std::string error;
  for (int i = 0; i < kPiecesPerPass && !file_.Done() && file_.NextDue() <= now; ++i) {
    if (!file_.Next(&piece, &error)) {
      Problem(error);
      stop_ = Stop::kFailed;
      return;
    }
    if (piece.empty()) break;
    Send(piece.data(), piece.size(), "a piece of the file");
    progress_->Add(piece.size());
  }
  if (file_.Done()) {
    ShowStatus(Clock::now(), true);
    StartLinger(Clock::now());
  }
}

void HostSession::HandleBlocks(Clock::time_point now) {
  std::deque<ReceivedBlock> blocks = queue_.TakeAll();
  for (ReceivedBlock& block : blocks) {
    // After Ctrl-C nothing more is shown: the output may be what kept udpport waiting.
    if (stop_ == Stop::kFailed || interrupted_) return;
    stats_.AddReceived(block.bytes.size(), now);
    std::string text;
    if (options_.raw) {
      text.assign(block.bytes.begin(), block.bytes.end());
    } else if (options_.hex) {
      text = "[" + block.peer + "] " + std::to_string(block.bytes.size()) + " bytes\n" +
             HexDump(block.bytes);
    } else {
      text = "[" + block.peer + "] ";
      if (stdoutIsTerminal_) {
        text += TerminalSafe(block.bytes);
      } else {
        text.append(block.bytes.begin(), block.bytes.end());
      }
      if (block.bytes.empty() || block.bytes.back() != '\n') text += '\n';
    }
    Print(text);
    if (options_.echo) Send(block.bytes.data(), block.bytes.size(), "the echo");
    if (options_.count && stats_.ReceivedBlocks() >= static_cast<std::uint64_t>(*options_.count)) {
      if (stop_ == Stop::kNone) stop_ = Stop::kDone;
      // Blocks beyond the count are not shown: the caller asked for exactly N.
      return;
    }
  }
}

void HostSession::Interrupted() {
  ClearStatus();
  Info("interrupted");
  interrupted_ = true;
  stop_ = Stop::kDone;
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
  ClearStatus();
  const WriteResult result = WriteAll(STDOUT_FILENO, text, signals_.Fd());
  if (result == WriteResult::kInterrupted) {
    // Seen here rather than in the loop, which this write kept from polling.
    static_cast<void>(signals_.Take());
    Interrupted();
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

void HostSession::Problem(const std::string& text) { Say(text); }

void HostSession::Say(const std::string& text) {
  ClearStatus();
  static_cast<void>(WriteAll(STDERR_FILENO, "udpport: " + text + "\n"));
}

void HostSession::ShowStatus(Clock::time_point now, bool force) {
  if (!stderrIsTerminal_) return;
  const bool sending = progress_.has_value() && (!file_.Done() || force);
  if (!sending && !options_.stats) return;
  if (!force && now - lastStatus_ < kStatusInterval) return;
  lastStatus_ = now;
  const std::string line = sending ? progress_->Render(now) : stats_.Render(now);
  static_cast<void>(WriteAll(STDERR_FILENO, "\r" + line + "\033[K"));
  statusShown_ = true;
}

void HostSession::ClearStatus() {
  if (!statusShown_) return;
  static_cast<void>(WriteAll(STDERR_FILENO, "\r\033[K"));
  statusShown_ = false;
}

}  // namespace udpport
