// The last error of the calling thread, as the subsystems see it, and the system's text.
//
// There are two per-thread codes: the system's (errno on Linux, GetLastError on Windows) and
// the socket layer's, which the socket calls in Socket.h set on every failure (errno values
// on Linux, Winsock's codes on Windows).
#ifndef PORT_PLATFORM_LASTERROR_H
#define PORT_PLATFORM_LASTERROR_H

#include <cstddef>

namespace port::platform {

int LastSystemError();
void SetLastSystemError(int code);

int LastSocketError();
void SetLastSocketError(int code);

// The system's message for `code` into `text` (`size` bytes, cut to fit and terminated).
// False, and `text` untouched, when the system has no message for it (glibc's "Unknown
// error N" counts as none). A message's closing line break is left out. Allocates nothing,
// so that a lack of memory can be reported.
bool SystemMessage(int code, char* text, std::size_t size);

}  // namespace port::platform

#endif  // PORT_PLATFORM_LASTERROR_H
