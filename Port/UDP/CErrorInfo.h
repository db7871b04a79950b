// The last-error record: a code and a text of at most kTextSize bytes.
//
// SetError(source, text, len) records
// - kSourceSystem: the calling thread's last system error, with the system's message;
// - kSourceSocket: the socket layer's last error (kept per thread), with the message;
// - kSourceText: the caller's len bytes of text (at most kTextSize, not necessarily
//   terminated), with code 0;
// - any other source: code 0, text left as it was.
// A system code is recorded as "<code> <message>", or "<code> UnknowErr" when the system has
// no message for it; that text is cut to kTextSize - 1 characters and terminated, and the
// bytes behind its terminator keep what an earlier record left there. The answer is the
// code recorded, except for kSourceText with a null text or a negative len, which changes
// nothing and answers 1.
//
// GetText(dst, len) zero-fills dst[0, len), copies min(len, kTextSize) raw bytes of the text
// block there and answers that count; -1 for a null dst or a negative len.
//
// Contract: no lock is taken; calls on one record must not overlap.
#ifndef PORT_UDP_CERRORINFO_H
#define PORT_UDP_CERRORINFO_H

#include <array>
#include <cstdint>

class CErrorInfo {
 public:
  static constexpr std::int32_t kTextSize = 1024;
  static constexpr std::int32_t kSourceSystem = 0;
  static constexpr std::int32_t kSourceSocket = 1;
  static constexpr std::int32_t kSourceText = 2;

  CErrorInfo();
  ~CErrorInfo() = default;
  CErrorInfo(const CErrorInfo&) = delete;
  CErrorInfo& operator=(const CErrorInfo&) = delete;

  std::int32_t SetError(std::int32_t source, const char* text, std::int32_t len);
  std::int32_t GetText(char* dst, std::int32_t len);
  [[nodiscard]] std::int32_t GetCode() const { return code_; }

 private:
  void RecordSystemText(std::int32_t code);

  std::array<char, kTextSize> text_{};
  std::int32_t code_ = 0;
};

#endif  // PORT_UDP_CERRORINFO_H
