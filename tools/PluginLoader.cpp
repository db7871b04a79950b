#include "tools/PluginLoader.h"

#include <dlfcn.h>  /* dlopen(), dlsym(), dlclose() */
#include <unistd.h> /* readlink() */

#include <UDP/Version.h>

#include <climits>
#include <filesystem>

namespace udpport {
namespace {

constexpr const char* kPluginFile = "libUDP.so";

// The folder of the running executable, from /proc (argv[0] may be a bare name on PATH).
std::string ExecutableDir() {
  char buffer[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length <= 0) return {};
  const std::string path(buffer, static_cast<std::size_t>(length));
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string LastDlError() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown error";
}

}  // namespace

PluginLoader::~PluginLoader() { Unload(); }

bool PluginLoader::Load(const std::string& path, std::string* error) {
  Unload();
  std::vector<std::string> candidates;
  if (!path.empty()) {
    // A name without a slash would make dlopen search the loader's path; a name given on
    // the command line means that file.
    candidates.push_back(path.find('/') == std::string::npos ? "./" + path : path);
  } else {
    const std::string dir = ExecutableDir();
    if (!dir.empty()) {
      const std::filesystem::path base(dir);
      candidates.push_back(
          (base / UDP_PLUGIN_DIR_FROM_BINDIR / kPluginFile).lexically_normal().string());
      // The build tree keeps the plug-in in ../lib even when the install's folder differs
      // (a multiarch libdir such as lib/x86_64-linux-gnu).
      const std::string buildTree = (base / "../lib" / kPluginFile).lexically_normal().string();
      if (buildTree != candidates.back()) {
        candidates.push_back(buildTree);
      }
      candidates.push_back((base / kPluginFile).string());
    }
    candidates.push_back(kPluginFile);
  }

  std::string reasons;
  for (const std::string& candidate : candidates) {
    void* library = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      reasons += "\n  " + LastDlError();
      continue;
    }
    dlerror();  // Clears any stale error, so that a failed dlsym reports its own.
    void* symbol = dlsym(library, kCreatePortSymbol);
    if (symbol == nullptr) {
      *error = "the plug-in '" + candidate + "' has no " + kCreatePortSymbol +
               " function: it is not a port plug-in (" + LastDlError() + ")";
      dlclose(library);  // Ignore its result: the library is unusable either way.
      return false;
    }
    library_ = library;
    create_ = reinterpret_cast<CreatePortFunction>(symbol);
    path_ = candidate;
    return true;
  }
  if (path.empty()) {
    *error = std::string("cannot load the plug-in ") + kPluginFile +
             " (looked beside udpport and on the loader's search path; name it with "
             "--plugin PATH):" +
             reasons;
  } else {
    *error = "cannot load the plug-in '" + path + "':" + reasons;
  }
  return false;
}

CPort* PluginLoader::CreatePort(CPortConfig& config, std::string* error) {
  if (create_ == nullptr) {
    *error = "no plug-in is loaded";
    return nullptr;
  }
  std::unique_ptr<CPort> port(create_(&config));
  if (!port) {
    *error = std::string("the plug-in's ") + kCreatePortSymbol + " answered no port";
    return nullptr;
  }
  ports_.push_back(std::move(port));
  return ports_.back().get();
}

void PluginLoader::DestroyPorts() {
  while (!ports_.empty()) ports_.pop_back();
}

void PluginLoader::Unload() {
  DestroyPorts();
  if (library_ != nullptr) {
    dlclose(library_);  // Ignore its result: nothing of the library is used afterwards.
    library_ = nullptr;
  }
  create_ = nullptr;
  path_.clear();
}

}  // namespace udpport
