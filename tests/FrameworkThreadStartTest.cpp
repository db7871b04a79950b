// A thread that deletes its own object may end before the call that started it returns;
// starting must not touch the object after the thread exists.
//
// The test program is linked with -Wl,--wrap=pthread_create (see tests/CMakeLists.txt): while
// armed, the creating thread is held right after the real pthread_create returns until the
// new thread is done, an order the scheduler may choose by itself.
#include "Port/Platform/FrameworkThread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Port/Platform/Thread.h"

namespace {

std::atomic<bool> gHoldCreator{false};
std::atomic<bool> gThreadDone{false};
std::atomic<bool> gJoinableAtDelete{false};

}  // namespace

// The linker's --wrap gives these names; they cannot be chosen otherwise.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" int __real_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
extern "C" int __wrap_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

extern "C" int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                     void* (*start)(void*), void* arg) {
  const int rc = __real_pthread_create(thread, attr, start, arg);
  if (rc == 0 && gHoldCreator.load()) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!gThreadDone.load() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Lets the auto-deleting thread finish its delete.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return rc;
}
// NOLINTEND(bugprone-reserved-identifier)

namespace {

using port::platform::FrameworkThread;

// Ends at once (InitInstance answers false) and deletes itself (auto-delete by default).
class QuickThread final : public FrameworkThread {
 public:
  ~QuickThread() override {
    // On the thread itself: a Thread that holds no thread yet here would never be detached.
    gJoinableAtDelete = ThreadHandle().Joinable();
    gThreadDone = true;
  }
};

// Fault: Thread::Start recorded its thread, and CreateThread its success, only after
// pthread_create had returned. An auto-deleting thread that ended first was deleted while
// both still wrote into it (a use after free), and its thread was never detached.
TEST(FrameworkThreadStartTest, AutoDeleteThreadThatEndsBeforeCreateThreadReturns) {
  gHoldCreator = true;
  auto* thread = new QuickThread();  // The thread owns it from its start on.
  const bool created = thread->CreateThread();
  gHoldCreator = false;
  EXPECT_TRUE(created);
  EXPECT_TRUE(gThreadDone.load());
  EXPECT_TRUE(gJoinableAtDelete.load())
      << "the object was deleted before Start recorded its thread";
}

}  // namespace
