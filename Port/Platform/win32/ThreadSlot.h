// One pointer-sized value for each thread, in a slot of the system's own thread storage.
//
// The back end keeps its per-thread state in these slots rather than in thread_local
// variables: with this compiler those are emulated by the threading runtime that is linked
// into the DLL, which then keeps a record for every thread that touched one (an event and a
// thread handle) and makes a lock of its own (two semaphores). The host's threads outlive
// the DLL, so every load and unload left those handles behind. A slot holds nothing that
// needs freeing, so no thread's end has to call into the DLL.
#ifndef PORT_PLATFORM_WIN32_THREADSLOT_H
#define PORT_PLATFORM_WIN32_THREADSLOT_H

#include "Port/Platform/win32/Win32.h"

namespace port::platform {

class ThreadSlot {
 public:
  ThreadSlot() : index_(TlsAlloc()) {}
  ~ThreadSlot() {
    if (index_ != TLS_OUT_OF_INDEXES) TlsFree(index_);
    index_ = TLS_OUT_OF_INDEXES;  // The system may give the index to somebody else now.
  }
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;

  // Null until the calling thread sets it, and where the system had no slot to give.
  void* Get() const {
    if (index_ == TLS_OUT_OF_INDEXES) return nullptr;
    // TlsGetValue clears the thread's last error, which callers may still have to read.
    const DWORD saved = GetLastError();
    void* const value = TlsGetValue(index_);
    SetLastError(saved);
    return value;
  }
  void Set(void* value) const {
    if (index_ != TLS_OUT_OF_INDEXES) TlsSetValue(index_, value);
  }

 private:
  DWORD index_;
};

}  // namespace port::platform

#endif  // PORT_PLATFORM_WIN32_THREADSLOT_H
