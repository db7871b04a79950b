// The huge-page request of BulkMemory.h, which only the kernel can grant.
#include "Port/Platform/BulkMemory.h"

#include <sys/mman.h> /* madvise() */

#include <cstdint>

namespace port::platform {

namespace {

// The transparent huge page size of x86-64 and of 4 KiB-page arm64 kernels. Where it is
// larger, the advised range still lies inside the block and the kernel uses what it can.
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

}  // namespace

void AdviseHugePages(void* block, std::size_t size) {
#if defined(MADV_HUGEPAGE)
  const auto begin = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + size) & ~(kHugePage - 1);
  if (block == nullptr || last <= first) {
    return;
  }
  // Ignore the result: EINVAL from a kernel built without huge pages, or a block that is not
  // anonymous memory, leaves ordinary pages, which work the same, only slower.
  static_cast<void>(madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE));
#else
  static_cast<void>(block);
  static_cast<void>(size);
#endif
}

}  // namespace port::platform
