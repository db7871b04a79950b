// Help for copying blocks far larger than the processor caches: a copy whose stores bypass
// the caches, a read-ahead hint and the request for huge pages. None of them changes a byte
// of what is copied or stored; they only change how the memory traffic is spent.
#ifndef PORT_PLATFORM_BULKMEMORY_H
#define PORT_PLATFORM_BULKMEMORY_H

#include <cstddef>

namespace port::platform {

// Copies `count` bytes from `source` to `dest` (the ranges must not overlap), as memcpy does,
// but with streaming stores: the destination lines are neither read first nor left in the
// caches. That pays only where the destination is not in the caches and will not be read
// before it would have been evicted anyway; elsewhere it is slower than memcpy. The stores
// are fenced before the call returns, so they are ordered before any later store (a lock
// release, say) as plain stores are. Without streaming stores on the target this is memcpy.
void StreamingCopy(void* dest, const void* source, std::size_t count);

// Asks the processor to start loading the `count` bytes at `address` into the caches, for a
// read that follows soon. A hint only: nothing is read, and no address can fault.
void PrefetchForRead(const void* address, std::size_t count);

// Asks the kernel to back the whole huge pages inside [block, block + size) with huge pages,
// so that a walk through a large block costs far fewer address-translation misses. Best
// effort: a kernel without them, or a block that holds no whole huge page, is left as it is.
// Call it before the block is first touched; the block stays the caller's, released the way
// it was obtained.
void AdviseHugePages(void* block, std::size_t size);

}  // namespace port::platform

#endif  // PORT_PLATFORM_BULKMEMORY_H
