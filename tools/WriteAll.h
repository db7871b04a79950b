// Writing a whole text to a descriptor that may be slow to take it: a pipe whose reader
// stopped reading, a paused terminal.
#ifndef TOOLS_WRITEALL_H
#define TOOLS_WRITEALL_H

#include <string_view>

namespace udpport {

enum class WriteResult { kDone, kClosed, kFailed, kInterrupted };

// Writes all of `text` to `fd`. While `fd` cannot take more, it waits, and gives way
// (kInterrupted) to a signal pending on `signalFd` (none when negative), so that a reader
// that stopped reading cannot keep Ctrl-C from working. With `wait` false it does not wait
// at all: what the descriptor cannot take at once is left out (kFailed). kClosed: the
// reader went away (EPIPE).
WriteResult WriteAll(int fd, std::string_view text, int signalFd = -1, bool wait = true);

}  // namespace udpport

#endif  // TOOLS_WRITEALL_H
