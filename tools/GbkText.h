// Turns the GBK text that the plug-in's listener messages carry into UTF-8 for the terminal.
//
// Bytes that do not decode as GBK are shown as \xNN, so nothing is hidden and the output is
// always valid UTF-8. Without the system's GBK converter every byte outside ASCII is shown
// that way.
//
// Thread-safe: the converter's state is guarded, because the port may tell its listener on
// any thread that calls it.
#ifndef TOOLS_GBKTEXT_H
#define TOOLS_GBKTEXT_H

#include <iconv.h> /* iconv_t */

#include <mutex>
#include <string>
#include <string_view>

namespace udpport {

class GbkText {
 public:
  GbkText();
  ~GbkText();
  GbkText(const GbkText&) = delete;
  GbkText& operator=(const GbkText&) = delete;

  std::string ToUtf8(std::string_view gbk);

 private:
  std::mutex mutex_;
  iconv_t converter_;  // guarded by mutex_; (iconv_t)-1 when the system has no GBK converter
};

}  // namespace udpport

#endif  // TOOLS_GBKTEXT_H
