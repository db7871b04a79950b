#include "Port/Platform/LastError.h"

#include <algorithm>
#include <cerrno>  /* errno */
#include <cstring> /* strerror_r(), strncmp() */

namespace port::platform {

namespace {

// The socket layer's code lives beside errno rather than in it, so that a later system call
// on the same thread cannot overwrite it before the caller records it.
thread_local int tSocketError = 0;

// strerror_r comes in two forms, depending on the feature macros the C library was built
// with: the XSI one answers 0 and fills the buffer, the GNU one answers the text (which may
// or may not be the buffer). Overloading on the result type takes whichever one we got.
[[maybe_unused]] const char* MessageFrom(int rc, const char* buffer) {
  return rc == 0 ? buffer : nullptr;
}

[[maybe_unused]] const char* MessageFrom(const char* result, const char* /*buffer*/) {
  return result;
}

}  // namespace

int LastSystemError() { return errno; }

void SetLastSystemError(int code) { errno = code; }

int LastSocketError() { return tSocketError; }

void SetLastSocketError(int code) { tSocketError = code; }

bool SystemMessage(int code, char* text, std::size_t size) {
  if (text == nullptr || size == 0) return false;
  // Long enough for every glibc and musl message; a longer one is cut, still terminated.
  char buffer[256] = {};
  const int savedErrno = errno;
  const char* message = MessageFrom(strerror_r(code, buffer, sizeof buffer), buffer);
  errno = savedErrno;
  if (message == nullptr || *message == '\0') return false;
  // glibc answers "Unknown error N" for a code it has no text for; that is no message.
  static constexpr char kUnknownPrefix[] = "Unknown error";
  if (std::strncmp(message, kUnknownPrefix, sizeof kUnknownPrefix - 1) == 0) return false;
  const std::size_t length = std::min(std::strlen(message), size - 1);
  std::memcpy(text, message, length);
  text[length] = '\0';
  return true;
}

}  // namespace port::platform
