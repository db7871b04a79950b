// A host module on UCRT's heap beside msvcrt's: it imports ucrtbase.dll and allocates there
// (the link names ucrtbase before the default runtime). It hands out a configuration reader
// whose code lies in this module, as a host built against UCRT would.
#include "tests/host/OtherRuntimeConfig.h"

#include <malloc.h> /* _get_heap_handle() */

#include <cstdint>
#include <string>

namespace {

class OtherRuntimeConfig final : public CPortConfig {
 public:
  std::int32_t GetInt(const char* /*key*/, std::int32_t def) override { return def; }
  std::string GetString(const char* /*key*/, const char* def) override { return def; }
};

OtherRuntimeConfig config;

}  // namespace

CPortConfig* OtherRuntimeConfigReader() { return &config; }

std::intptr_t OtherRuntimeHeap() { return _get_heap_handle(); }
