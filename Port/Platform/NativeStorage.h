// Room inside a class of this layer for an object of the operating system's own (a lock, a
// condition), so that the headers name no system type and each back end puts its own type
// there. The back end reaches the object through NativeAs, which checks at compile time
// that the type fits.
#ifndef PORT_PLATFORM_NATIVESTORAGE_H
#define PORT_PLATFORM_NATIVESTORAGE_H

#include <cstddef>
#include <new>

namespace port::platform {

template <std::size_t Size, std::size_t Align>
struct NativeStorage {
  alignas(Align) unsigned char bytes[Size];
};

// Room for one lock or one condition of any back end.
using LockStorage = NativeStorage<64, 8>;

// The system object in `storage`. The object is one of the plain records the system's
// initialisation call fills in, so the bytes need no constructor of their own.
template <typename T, std::size_t Size, std::size_t Align>
T& NativeAs(NativeStorage<Size, Align>& storage) {
  static_assert(sizeof(T) <= Size, "the system object does not fit its storage");
  static_assert(alignof(T) <= Align, "the system object needs a stricter alignment");
  return *std::launder(reinterpret_cast<T*>(storage.bytes));
}

}  // namespace port::platform

#endif  // PORT_PLATFORM_NATIVESTORAGE_H
