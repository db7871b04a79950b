/*
 * Keeps a flag and two counters that move only when the flag changes.
 */
#include "Port/Platform/ModuleHooks.h"

namespace port::platform {

bool RegisterModule(ModuleRecord& record) {
  // From a fresh record, register, register, unregister leaves both counters at 1.
  if (!record.registered) {
    record.registered = true;
    ++record.registrations;
  }
  return record.registered;
}

void UnregisterModule(ModuleRecord& record) {
  if (record.registered) {
    record.registered = false;
    ++record.unregistrations;
  }
}

}  // namespace port::platform
