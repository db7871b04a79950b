// The huge-page request of BulkMemory.h. Windows grants large pages only to a process that
// holds the lock-pages privilege, and only for memory allocated as large pages from the
// start; a block that exists already cannot be changed, so the request has no effect.
#include "Port/Platform/BulkMemory.h"

namespace port::platform {

void AdviseHugePages(void* block, std::size_t size) {
  static_cast<void>(block);
  static_cast<void>(size);
}

}  // namespace port::platform
