// Owns one started thread, or none.
//
// Contract:
// - One owning thread calls every operation; the wrapper takes no lock.
// - Start runs proc(param) on a new thread at once; when no thread could be made the
//   wrapper stays empty (HoldsThread() false). Start on a wrapper that still holds a thread
//   lets that thread go on alone first, as Close does.
// - Join waits without limit for the thread to end and leaves the wrapper empty; on an
//   empty wrapper it returns at once.
// - Close, and destruction, let a running thread go on alone (detached); neither waits
//   nor stops it. The thread must then need nothing that its starter destroys.
// - SetPriority(non-zero) asks for the highest priority of the ordinary scheduling class
//   that the process may set (its lowest nice value; never a real-time class),
//   SetPriority(0) for idle scheduling; it answers false when the wrapper is empty or the
//   system refused.
#ifndef PORT_KIT_CTHREADHANDLE_H
#define PORT_KIT_CTHREADHANDLE_H

#include <cstdint>

#include "Port/Platform/Thread.h"

class CThreadHandle {
 public:
  using ThreadProc = std::uint32_t (*)(void* param);

  CThreadHandle();
  ~CThreadHandle();
  CThreadHandle(const CThreadHandle&) = delete;
  CThreadHandle& operator=(const CThreadHandle&) = delete;

  void Start(ThreadProc proc, void* param);
  bool SetPriority(std::int32_t high);
  void Join();
  void Close();

  [[nodiscard]] bool HoldsThread() const { return thread_.Joinable(); }

 private:
  port::platform::Thread thread_;
};

#endif  // PORT_KIT_CTHREADHANDLE_H
