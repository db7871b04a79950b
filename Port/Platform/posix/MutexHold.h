// Holds a pthread mutex locked for the life of the object.
//
// Every lock of the platform layer's own mutexes goes through it, not through bare
// lock/unlock pairs, because of thread cancellation: a thread cancelled inside a condition
// wait takes the mutex again before it unwinds, and only a destructor releases it then. A
// mutex left locked that way would hang every later user of the event or thread it guards.
#ifndef PORT_PLATFORM_POSIX_MUTEXHOLD_H
#define PORT_PLATFORM_POSIX_MUTEXHOLD_H

#include <pthread.h>

#include "Port/Platform/NativeStorage.h"

namespace port::platform {

// The pthread objects in the storage that the headers keep for them.
inline pthread_mutex_t& AsMutex(LockStorage& storage) { return NativeAs<pthread_mutex_t>(storage); }
inline pthread_cond_t& AsCond(LockStorage& storage) { return NativeAs<pthread_cond_t>(storage); }

class MutexHold {
 public:
  explicit MutexHold(pthread_mutex_t& mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
  ~MutexHold() { pthread_mutex_unlock(&mutex_); }
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;

 private:
  pthread_mutex_t& mutex_;
};

}  // namespace port::platform

#endif  // PORT_PLATFORM_POSIX_MUTEXHOLD_H
