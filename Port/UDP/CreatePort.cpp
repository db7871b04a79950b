#include <UDP/CreatePort.h>

#include <new>
#include <string>

#include "Port/Platform/HostRuntime.h"
#include "Port/UDP/CUdpPort.h"

extern "C" UDP_PLUGIN_EXPORT CPort* CreatePort(CPortConfig* config) {
  if (config == nullptr) {
    return nullptr;
  }
  // The reader's strings are allocated by the host and freed here: a host on another C
  // runtime's heap gets no port. Its class's table of operations (the first word of a
  // polymorphic object in this ABI) lies in the module that holds its code.
  if (!port::platform::SharesHeapWith(*reinterpret_cast<const void* const*>(config))) {
    return nullptr;
  }
  // The reader is asked in this order, each key with its default. An exception the reader
  // raises is the host's own and passes back to it.
  const std::string target = config->GetString("TargetIP", "127.0.0.1");
  const std::int32_t sendPort = config->GetInt("SendPort", 9000);
  const std::int32_t receivePort = config->GetInt("ReceivePort", 8000);
  try {
    // The host owns the port and releases it with delete through CPort's destructor.
    return new CUdpPort(target, sendPort, receivePort);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
