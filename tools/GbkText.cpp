#include "tools/GbkText.h"

#include <cstdint>
#include <cstdio>
#include <vector>

namespace udpport {
namespace {

// iconv_open's failure value; spelled once here because it is a cast of -1.
const iconv_t kNoConverter = reinterpret_cast<iconv_t>(static_cast<std::intptr_t>(-1));

void AppendEscaped(std::string& out, unsigned char byte) {
  if (byte < 0x80 && byte >= 0x20 && byte != 0x7f) {
    out += static_cast<char>(byte);
    return;
  }
  char cell[8];
  std::snprintf(cell, sizeof cell, "\\x%02X", byte);
  out += cell;
}

}  // namespace

GbkText::GbkText() : converter_(iconv_open("UTF-8", "GBK")) {}

GbkText::~GbkText() {
  if (converter_ != kNoConverter) iconv_close(converter_);
}

std::string GbkText::ToUtf8(std::string_view gbk) {
  std::string out;
  std::lock_guard<std::mutex> lock(mutex_);
  if (converter_ == kNoConverter) {
    for (char c : gbk) AppendEscaped(out, static_cast<unsigned char>(c));
    return out;
  }
  iconv(converter_, nullptr, nullptr, nullptr, nullptr);  // Back to the initial state.
  std::vector<char> input(gbk.begin(), gbk.end());
  char* in = input.data();
  std::size_t inLeft = input.size();
  // A GBK character of one or two bytes becomes at most three bytes of UTF-8.
  std::vector<char> output(input.size() * 3 + 4);
  while (inLeft > 0) {
    char* outPtr = output.data();
    std::size_t outLeft = output.size();
    const std::size_t result = iconv(converter_, &in, &inLeft, &outPtr, &outLeft);
    out.append(output.data(), static_cast<std::size_t>(outPtr - output.data()));
    if (result == static_cast<std::size_t>(-1) && inLeft > 0) {
      // An invalid or cut-off sequence: show its first byte and go on after it.
      AppendEscaped(out, static_cast<unsigned char>(*in));
      ++in;
      --inLeft;
      iconv(converter_, nullptr, nullptr, nullptr, nullptr);
    }
  }
  return out;
}

}  // namespace udpport
