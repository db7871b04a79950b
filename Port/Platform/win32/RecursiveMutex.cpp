#include "Port/Platform/RecursiveMutex.h"

#include "Port/Platform/win32/Win32.h"

namespace port::platform {

namespace {

CRITICAL_SECTION& AsSection(LockStorage& storage) { return NativeAs<CRITICAL_SECTION>(storage); }

}  // namespace

// A critical section is re-entrant by itself, spins as asked before it waits (not on a
// machine with one processor) and cannot fail to initialise (Windows Vista and later).
RecursiveMutex::RecursiveMutex() {
  static_cast<void>(InitializeCriticalSectionAndSpinCount(&AsSection(mutex_), kLockSpins));
}

RecursiveMutex::~RecursiveMutex() { DeleteCriticalSection(&AsSection(mutex_)); }

void RecursiveMutex::Lock() { EnterCriticalSection(&AsSection(mutex_)); }

void RecursiveMutex::Unlock() { LeaveCriticalSection(&AsSection(mutex_)); }

bool RecursiveMutex::TryLock() { return TryEnterCriticalSection(&AsSection(mutex_)) != FALSE; }

}  // namespace port::platform
