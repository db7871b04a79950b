// Writing a whole text to a descriptor that may be slow to take it: a pipe whose reader
// stopped reading, a paused terminal.
#ifndef TOOLS_WRITEALL_H
#define TOOLS_WRITEALL_H

#include <cstddef>
#include <string_view>

namespace udpport {

enum class WriteResult { kDone, kClosed, kFailed, kInterrupted, kStalled };

// Waits for a descriptor without end (kWaitForever) or not at all (kNoWait).
inline constexpr int kWaitForever = -1;
inline constexpr int kNoWait = 0;

// Writes all of `text` to `fd`. While `fd` cannot take more, it waits up to `waitMs` at a
// time (kWaitForever: as long as it takes), and gives way (kInterrupted) to a signal
// pending on `signalFd` (none when negative), so that a reader that stopped reading cannot
// keep Ctrl-C from working. When the descriptor took nothing for `waitMs`, it answers
// kStalled. kClosed: the reader went away (EPIPE). `written`, when given, is set to the
// bytes that went out, whatever the result.
WriteResult WriteAll(int fd, std::string_view text, int signalFd = -1, int waitMs = kWaitForever,
                     std::size_t* written = nullptr);

}  // namespace udpport

#endif  // TOOLS_WRITEALL_H
