#include "Port/UDP/CErrorInfo.h"

#include <algorithm>
#include <cstdio>  /* snprintf() */
#include <cstring> /* memcpy() */

#include "Port/Platform/LastError.h"

CErrorInfo::CErrorInfo() = default;

std::int32_t CErrorInfo::SetError(std::int32_t source, const char* text, std::int32_t len) {
  std::int32_t code = 0;
  switch (source) {
    case kSourceSystem:
      code = port::platform::LastSystemError();
      RecordSystemText(code);
      break;
    case kSourceSocket:
      code = port::platform::LastSocketError();
      RecordSystemText(code);
      break;
    case kSourceText:
      // A negative length would become a huge copy; it is refused like a missing text.
      if (text == nullptr || len < 0) return 1;
      text_.fill('\0');
      std::memcpy(text_.data(), text, static_cast<std::size_t>(std::min(len, kTextSize)));
      break;
    default:
      break;
  }
  code_ = code;
  return code;
}

std::int32_t CErrorInfo::GetText(char* dst, std::int32_t len) {
  if (dst == nullptr || len < 0) return -1;
  std::fill_n(dst, len, '\0');
  const std::int32_t count = std::min(len, kTextSize);
  std::memcpy(dst, text_.data(), static_cast<std::size_t>(count));
  return count;
}

void CErrorInfo::RecordSystemText(std::int32_t code) {
  // The message is taken as the system gives it, without trimming; snprintf cuts the whole
  // text to the block and always terminates it. The rest of the block is left as it is.
  char message[256];
  if (port::platform::SystemMessage(code, message, sizeof message)) {
    std::snprintf(text_.data(), text_.size(), "%d %s", code, message);
  } else {
    std::snprintf(text_.data(), text_.size(), "%d UnknowErr", code);
  }
}
