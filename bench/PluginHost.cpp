#include "bench/PluginHost.h"

#include <dlfcn.h> /* dlopen(), dlsym(), dlclose() */

#include <cstdio>
#include <utility>

#ifndef UDP_PLUGIN_PATH
// Built without the plug-in target: let the loader search its usual path.
#define UDP_PLUGIN_PATH "libUDP.so"
#endif

namespace bench {

MapConfig::MapConfig(std::string target, std::int32_t sendPort, std::int32_t receivePort) {
  strings_["TargetIP"] = std::move(target);
  ints_["SendPort"] = sendPort;
  ints_["ReceivePort"] = receivePort;
}

std::int32_t MapConfig::GetInt(const char* key, std::int32_t def) {
  const auto it = ints_.find(key);
  return it == ints_.end() ? def : it->second;
}

std::string MapConfig::GetString(const char* key, const char* def) {
  const auto it = strings_.find(key);
  return it == strings_.end() ? std::string(def) : it->second;
}

const char* PluginLibrary::DefaultPath() { return UDP_PLUGIN_PATH; }

std::unique_ptr<PluginLibrary> PluginLibrary::Load(const std::string& path, std::string* error) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    *error = dlerror();
    return nullptr;
  }
  void* symbol = dlsym(handle, kCreatePortSymbol);
  if (symbol == nullptr) {
    *error = dlerror();
    dlclose(handle);
    return nullptr;
  }
  // POSIX guarantees that a data pointer from dlsym converts to a function pointer.
  auto create = reinterpret_cast<CreatePortFunction>(symbol);
  return std::make_unique<PluginLibrary>(handle, create);
}

std::unique_ptr<PluginLibrary> PluginLibrary::LoadOrReport(const std::string& path) {
  std::string error;
  auto library = Load(path, &error);
  if (library == nullptr) std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), error.c_str());
  return library;
}

PluginLibrary::PluginLibrary(void* handle, CreatePortFunction create)
    : handle_(handle), create_(create) {}

PluginLibrary::~PluginLibrary() {
  // Ignore the result: nothing can be done about a library that refuses to unload.
  dlclose(handle_);
}

PortPtr PluginLibrary::CreatePort(const std::string& target, std::int32_t sendPort,
                                  std::int32_t receivePort) const {
  MapConfig config(target, sendPort, receivePort);
  return PortPtr(create_(&config));
}

}  // namespace bench
