#include "Port/Platform/BulkMemory.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h> /* _mm_stream_si128(), _mm_sfence() */
#endif

namespace port::platform {

namespace {

constexpr std::size_t kCacheLine = 64;

}  // namespace

void StreamingCopy(void* dest, const void* source, std::size_t count) {
#if defined(__SSE2__)
  auto* to = static_cast<std::uint8_t*>(dest);
  const auto* from = static_cast<const std::uint8_t*>(source);
  // Streaming stores need a 16-byte aligned destination: the bytes before it go the usual way.
  const std::size_t misalignment = reinterpret_cast<std::uintptr_t>(to) & 15U;
  const std::size_t lead = std::min(count, (16 - misalignment) & 15U);
  std::memcpy(to, from, lead);
  to += lead;
  from += lead;
  count -= lead;
  // A whole cache line per round, so that each write-combining buffer fills completely and
  // goes to memory as one write.
  while (count >= kCacheLine) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(to), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + 48), d);
    to += kCacheLine;
    from += kCacheLine;
    count -= kCacheLine;
  }
  // Streaming stores are weakly ordered; the fence makes them visible before any later store,
  // such as the release of the lock that guards the copied bytes.
  _mm_sfence();
  std::memcpy(to, from, count);
#else
  std::memcpy(dest, source, count);
#endif
}

void PrefetchForRead(const void* address, std::size_t count) {
#if defined(__GNUC__)
  const auto* at = static_cast<const std::uint8_t*>(address);
  for (std::size_t offset = 0; offset < count; offset += kCacheLine) {
    // Read access, kept in all cache levels: the bytes are copied out right after.
    __builtin_prefetch(at + offset, 0, 3);
  }
#else
  static_cast<void>(address);
  static_cast<void>(count);
#endif
}

}  // namespace port::platform
