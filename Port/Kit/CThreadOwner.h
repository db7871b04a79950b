// Holds at most one worker and drives it; starting always replaces the worker by a fresh
// one.
//
// Contract:
// - One controlling thread calls every operation (or the caller serialises them); no lock
//   is taken.
// - Start stops and destroys the current worker first, then makes a new one and answers
//   its Start. A worker that could not start is kept until the next Stop or Start. So Start
//   and Stop block while the previous worker ends: its current turn, or 150 ms and then
//   its cancellation (see CThread).
// - Stop stops and destroys the worker (see CThread: it waits for the worker's end), and
//   leaves the owner empty. On an empty owner Stop, Suspend and Resume do nothing and
//   IsRunning answers false. Destruction stops.
#ifndef PORT_KIT_CTHREADOWNER_H
#define PORT_KIT_CTHREADOWNER_H

#include <memory>

#include "Port/Kit/CThread.h"

class CThreadOwner {
 public:
  CThreadOwner();
  virtual ~CThreadOwner();
  CThreadOwner(const CThreadOwner&) = delete;
  CThreadOwner& operator=(const CThreadOwner&) = delete;

  [[nodiscard]] bool Start(void* argument, CThread::Callback callback, const char* name);
  void Stop();
  void Suspend();
  void Resume();
  bool IsRunning() const;

 private:
  std::unique_ptr<CThread> worker_;
};

#endif  // PORT_KIT_CTHREADOWNER_H
