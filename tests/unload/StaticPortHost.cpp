// A host DLL of the kind that keeps a port in a static object: the port is opened by the
// export below and destroyed by the static object's destructor, which the loader runs while
// it unloads this DLL, holding its own lock. Linked to UDP.dll, which the loader then
// unloads after it.
#include <UDP/CreatePort.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

namespace {

class Settings final : public CPortConfig {
 public:
  explicit Settings(int receivePort) : receivePort_(receivePort) {}
  std::int32_t GetInt(const char* key, std::int32_t def) override {
    return std::string(key) == "ReceivePort" ? receivePort_ : def;
  }
  std::string GetString(const char* /*key*/, const char* def) override { return def; }

 private:
  int receivePort_;
};

std::unique_ptr<CPort> gPort;

}  // namespace

// Opens the port that the DLL keeps until it is unloaded; false when it did not open.
extern "C" __declspec(dllexport) bool HoldOpenPort(int receivePort);

extern "C" __declspec(dllexport) bool HoldOpenPort(int receivePort) {
  Settings settings(receivePort);
  gPort.reset(CreatePort(&settings));
  return gPort != nullptr && gPort->Open();
}
