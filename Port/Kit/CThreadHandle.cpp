#include "Port/Kit/CThreadHandle.h"

CThreadHandle::CThreadHandle() = default;

// The platform thread detaches a thread it still holds when it goes.
CThreadHandle::~CThreadHandle() = default;

void CThreadHandle::Start(ThreadProc proc, void* param) {
  if (proc == nullptr) return;
  Close();
  // A failed start leaves the wrapper empty, which is how it reports the failure.
  static_cast<void>(thread_.Start(proc, param));
}

bool CThreadHandle::SetPriority(std::int32_t high) {
  if (!thread_.Joinable()) return false;
  return high != 0 ? thread_.SetHighestPriority() : thread_.SetIdlePriority();
}

void CThreadHandle::Join() {
  if (!thread_.Joinable()) return;
  // A negative time-out waits without limit, so this answers only once the thread ended.
  static_cast<void>(thread_.JoinFor(-1));
}

void CThreadHandle::Close() {
  if (thread_.Joinable()) thread_.Detach();
}
