// udpport's settings: what the settings file and the options give for "TargetIP",
// "SendPort" and "ReceivePort", answered to the plug-in as its configuration reader.
//
// A key that neither gives is answered with the plug-in's own default (the `def` it
// passes), so the plug-in's defaults stay in one place: the plug-in.
//
// File format, one setting a line:
//
//   # comment
//   TargetIP=127.0.0.1      (empty: answer the last sender)
//   SendPort=9000
//   ReceivePort = 8000      # spaces and trailing comments are allowed
//
// Keys are matched without regard to case. A line that is not understood, an unknown key, a
// key given twice or a bad value makes Load fail with "FILE:LINE: what is wrong".
//
// Not thread-safe; the plug-in calls it only on the thread that calls CreatePort.
#ifndef TOOLS_SETTINGSFILE_H
#define TOOLS_SETTINGSFILE_H

#include <UDP/CPortConfig.h>

#include <cstdint>
#include <optional>
#include <string>

namespace udpport {

class SettingsFile final : public CPortConfig {
 public:
  SettingsFile() = default;
  SettingsFile(const SettingsFile&) = delete;
  SettingsFile& operator=(const SettingsFile&) = delete;

  // Reads `path`; on failure answers false with `error` set and keeps nothing of the file.
  [[nodiscard]] bool Load(const std::string& path, std::string* error);
  // Parses the text of a settings file; `name` is used in error messages only.
  [[nodiscard]] bool Parse(const std::string& text, const std::string& name, std::string* error);

  // Overrides, as given on the command line.
  void SetTarget(const std::string& target) { target_ = target; }
  void SetSendPort(std::int32_t port) { sendPort_ = port; }
  void SetReceivePort(std::int32_t port) { receivePort_ = port; }

  const std::optional<std::string>& Target() const { return target_; }
  const std::optional<std::int32_t>& SendPort() const { return sendPort_; }
  const std::optional<std::int32_t>& ReceivePort() const { return receivePort_; }

  // What this reader last answered the plug-in for each key, its defaults included;
  // nothing before the plug-in asked.
  const std::optional<std::string>& AnsweredTarget() const { return answeredTarget_; }
  const std::optional<std::int32_t>& AnsweredSendPort() const { return answeredSendPort_; }
  const std::optional<std::int32_t>& AnsweredReceivePort() const { return answeredReceivePort_; }

  std::int32_t GetInt(const char* key, std::int32_t def) override;
  std::string GetString(const char* key, const char* def) override;

 private:
  std::optional<std::string> answeredTarget_;
  std::optional<std::int32_t> answeredSendPort_;
  std::optional<std::int32_t> answeredReceivePort_;
  std::optional<std::string> target_;
  std::optional<std::int32_t> sendPort_;
  std::optional<std::int32_t> receivePort_;
};

}  // namespace udpport

#endif  // TOOLS_SETTINGSFILE_H
