// Loads libUDP.so exactly as a host does (dlopen, dlsym("CreatePort")) and makes ports from
// it, so that the measurement programs see the plug-in through its public table only.
//
// Contract:
// - PluginLibrary::Load answers null, with the loader's text in `error`, when the library or
//   its entry cannot be found; LoadOrReport answers null after saying so on stderr.
// - Every port made by CreatePort must be destroyed (PortPtr does it) before the library
//   object goes, because the destructor unloads the code the port runs.
// - MapConfig answers the values it was given and the caller's default for any other key.
#ifndef BENCH_PLUGINHOST_H
#define BENCH_PLUGINHOST_H

#include <UDP/CreatePort.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace bench {

// The port is a CPort with a virtual destructor (slot 0), so `delete` releases it.
using PortPtr = std::unique_ptr<CPort>;

class MapConfig final : public CPortConfig {
 public:
  MapConfig(std::string target, std::int32_t sendPort, std::int32_t receivePort);
  MapConfig(const MapConfig&) = delete;
  MapConfig& operator=(const MapConfig&) = delete;
  ~MapConfig() = default;

  std::int32_t GetInt(const char* key, std::int32_t def) override;
  std::string GetString(const char* key, const char* def) override;

 private:
  std::map<std::string, std::int32_t> ints_;
  std::map<std::string, std::string> strings_;
};

class PluginLibrary {
 public:
  // The plug-in this program was built with (or "libUDP.so" through the loader's path).
  static const char* DefaultPath();
  static std::unique_ptr<PluginLibrary> Load(const std::string& path, std::string* error);
  // For a measurement program's start: Load, and when it fails a line on stderr naming the
  // path and the loader's reason.
  static std::unique_ptr<PluginLibrary> LoadOrReport(const std::string& path);

  // Takes over a loaded library and its entry; Load is the way to get both.
  PluginLibrary(void* handle, CreatePortFunction create);
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;
  ~PluginLibrary();

  // A new, closed port reading "TargetIP", "SendPort" and "ReceivePort" from the values
  // given; null when the plug-in answered none.
  PortPtr CreatePort(const std::string& target, std::int32_t sendPort,
                     std::int32_t receivePort) const;

 private:
  void* handle_;
  CreatePortFunction create_;
};

}  // namespace bench

#endif  // BENCH_PLUGINHOST_H
