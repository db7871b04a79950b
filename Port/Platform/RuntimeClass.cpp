/*
 * Makes objects through a record's function pointer and tests ancestry by walking its base links.
 */
#include "Port/Platform/RuntimeClass.h"

#include "Port/Platform/FrameworkThread.h"

namespace port::platform {

std::unique_ptr<FrameworkThread> RuntimeClass::CreateObject() const {
  if (create_ == nullptr) {
    return nullptr;
  }
  return create_();
}

bool RuntimeClass::IsDerivedFrom(const RuntimeClass& other) const {
  for (const RuntimeClass* type = this; type != nullptr; type = type->base_) {
    // Records match by address, so equal names alone do not count.
    if (type == &other) {
      return true;
    }
  }
  return false;
}

}  // namespace port::platform
