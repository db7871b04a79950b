// The plug-in's one export. A host loads the plug-in under its soname (UDP_PLUGIN_SONAME,
// "libUDP.so.0", from <UDP/Version.h>; or the full path that the CMake package and udp.pc
// give), looks up "CreatePort" and calls it:
//
//   void* lib = dlopen(UDP_PLUGIN_SONAME, RTLD_NOW | RTLD_LOCAL);  // null: dlerror() says why
//   auto create = reinterpret_cast<CreatePortFunction>(dlsym(lib, kCreatePortSymbol));
//   CPort* port = create(&myConfig);   // closed; the host owns it
//   ...
//   delete port;                        // before dlclose(lib)
//
// CreatePort reads "TargetIP" (default "127.0.0.1"), "SendPort" (9000) and "ReceivePort"
// (8000), in that order, from `config`. It answers a new, closed port, or null for a null
// `config` or when no memory could be had for the port. It may be called on any thread.
#ifndef UDP_CREATEPORT_H
#define UDP_CREATEPORT_H

#include "CPort.h"
#include "CPortConfig.h"
#include "CPortDataHandler.h"
#include "CPortSink.h"

#if defined(UDP_BUILDING_PLUGIN)
#define UDP_PLUGIN_EXPORT __attribute__((visibility("default")))
#else
#define UDP_PLUGIN_EXPORT
#endif

extern "C" UDP_PLUGIN_EXPORT CPort* CreatePort(CPortConfig* config);

using CreatePortFunction = CPort* (*)(CPortConfig* config);

inline constexpr const char* kCreatePortSymbol = "CreatePort";

#endif  // UDP_CREATEPORT_H
