#include "Port/Platform/LastError.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "Port/Platform/win32/ThreadSlot.h"
#include "Port/Platform/win32/Win32.h"

namespace port::platform {

namespace {

// Winsock keeps its code in the thread's system error, where the next call of any kind may
// overwrite it; the socket layer's copy lives beside it for that reason.
const ThreadSlot gSocketError;

}  // namespace

int LastSystemError() { return static_cast<int>(GetLastError()); }

void SetLastSystemError(int code) { SetLastError(static_cast<DWORD>(code)); }

int LastSocketError() {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(gSocketError.Get()));
}

void SetLastSocketError(int code) {
  gSocketError.Set(reinterpret_cast<void*>(static_cast<std::intptr_t>(code)));
}

bool SystemMessage(int code, char* text, std::size_t size) {
  if (text == nullptr || size == 0) return false;
  // Into a buffer of our own, never one the system allocates, so that a lack of memory can
  // still be reported; a longer message is cut.
  char buffer[256] = {};
  const DWORD savedError = GetLastError();
  const DWORD length =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                     static_cast<DWORD>(code), 0, buffer, sizeof buffer, nullptr);
  SetLastError(savedError);
  std::size_t end = std::min<std::size_t>(length, sizeof buffer - 1);
  // The system's messages end in a line break, which a one-line error text cannot use.
  while (end > 0 && (buffer[end - 1] == '\r' || buffer[end - 1] == '\n' || buffer[end - 1] == ' '))
    --end;
  if (end == 0) return false;
  const std::size_t copied = std::min(end, size - 1);
  std::memcpy(text, buffer, copied);
  text[copied] = '\0';
  return true;
}

}  // namespace port::platform
