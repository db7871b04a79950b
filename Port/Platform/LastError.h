// The last error of the calling thread, as the subsystems see it, and the system's text.
//
// There are two per-thread codes: the system's (errno) and the socket layer's, which the
// socket calls in Socket.h set on every failure. Both are errno values on Linux.
#ifndef PORT_PLATFORM_LASTERROR_H
#define PORT_PLATFORM_LASTERROR_H

#include <string>

namespace port::platform {

int LastSystemError();
void SetLastSystemError(int code);

int LastSocketError();
void SetLastSocketError(int code);

// The system's message for `code` into `message`. False when the system has no message for
// it (glibc's "Unknown error N" counts as none).
bool SystemMessage(int code, std::string& message);

}  // namespace port::platform

#endif  // PORT_PLATFORM_LASTERROR_H
