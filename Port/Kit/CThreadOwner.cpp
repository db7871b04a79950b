/*
 * Drives one replaceable worker through a single owning pointer, where null means there is nothing
 * to drive.
 */
#include "Port/Kit/CThreadOwner.h"

CThreadOwner::CThreadOwner() = default;

CThreadOwner::~CThreadOwner() { Stop(); }

bool CThreadOwner::Start(void* argument, CThread::Callback callback, const char* name) {
  // A CThread starts at most once, so a restart needs a fresh object.
  Stop();
  // Out of memory raises the allocator's exception here, with the owner empty.
  worker_ = std::make_unique<CThread>();
  return worker_->Start(argument, callback, name);
}

void CThreadOwner::Stop() {
  if (!worker_) {
    return;
  }
  worker_->Stop();
  // The worker's Stop gives up after bounded waits; the destructor run here waits without limit.
  worker_.reset();
}

void CThreadOwner::Suspend() {
  if (worker_) {
    worker_->Suspend();
  }
}

void CThreadOwner::Resume() {
  if (worker_) {
    worker_->Resume();
  }
}

bool CThreadOwner::IsRunning() const { return worker_ && worker_->IsRunning(); }
