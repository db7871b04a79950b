// Loads the plug-in with dlopen, looks up CreatePort and owns the ports it makes.
//
// Every port made here is destroyed before the library is unloaded (a port's code and
// receiver thread live in the library), whether by DestroyPorts or by the destructor.
//
//   PluginLoader plugin;
//   if (!plugin.Load("", &error)) ...          // "" finds the libUDP.so beside udpport
//   CPort* port = plugin.CreatePort(settings, &error);
//   ...
//   plugin.DestroyPorts();                      // or let the destructor do it
//
// Not thread-safe: one thread loads, creates and destroys.
#ifndef TOOLS_PLUGINLOADER_H
#define TOOLS_PLUGINLOADER_H

#include <UDP/CreatePort.h>

#include <memory>
#include <string>
#include <vector>

namespace udpport {

class PluginLoader {
 public:
  PluginLoader() = default;
  ~PluginLoader();
  PluginLoader(const PluginLoader&) = delete;
  PluginLoader& operator=(const PluginLoader&) = delete;

  // Loads `path`, or with an empty path the first that loads of <exe dir>/../lib/libUDP.so,
  // <exe dir>/libUDP.so and libUDP.so on the loader's search path. Answers false with
  // `error` set when nothing loads or the library has no CreatePort.
  [[nodiscard]] bool Load(const std::string& path, std::string* error);

  // The file that was loaded.
  const std::string& Path() const { return path_; }

  // Calls the plug-in's CreatePort. The port stays owned here; null with `error` set when
  // the plug-in answered none.
  [[nodiscard]] CPort* CreatePort(CPortConfig& config, std::string* error);

  // Destroys every port made so far, newest first. Their receiver threads are stopped
  // when this returns.
  void DestroyPorts();

 private:
  void Unload();

  void* library_ = nullptr;
  CreatePortFunction create_ = nullptr;
  std::string path_;
  std::vector<std::unique_ptr<CPort>> ports_;
};

}  // namespace udpport

#endif  // TOOLS_PLUGINLOADER_H
