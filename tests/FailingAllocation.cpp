/*
 * Replaces the global allocation functions with ones that ask ShouldFail before they go to malloc.
 * ShouldFail consults two budgets: a thread-local one set by ScopedAllocationFailure, and an
 * atomic one that FailOtherThreads shares among the threads other than its caller. The throwing
 * form turns a failure into std::bad_alloc, the nothrow form into null. Array forms forward to the
 * scalar ones, so each request is counted once.
 */
#include "tests/FailingAllocation.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <thread>

namespace testing_alloc {
namespace {

// Allocations of this thread still to succeed before every further one fails; -1: no failures.
thread_local long tAllocationsBeforeFailure = -1;

std::atomic<long> gOtherFailuresLeft{0};
std::atomic<long> gOtherFailures{0};
std::atomic<std::thread::id> gArmedBy{};

// Must not allocate, or operator new would call itself again.
bool ShouldFail() {
  if (tAllocationsBeforeFailure == 0) {
    return true;
  }
  // With 2 to succeed, two calls count down to 0 and the third fails.
  if (tAllocationsBeforeFailure > 0) {
    --tAllocationsBeforeFailure;
  }
  if (gOtherFailuresLeft.load(std::memory_order_relaxed) <= 0 ||
      std::this_thread::get_id() == gArmedBy.load(std::memory_order_relaxed)) {
    return false;
  }
  // Several threads may pass the check above with one failure left; the old value returned here
  // lets just one of them take it.
  if (gOtherFailuresLeft.fetch_sub(1) <= 0) {
    return false;
  }
  gOtherFailures.fetch_add(1);
  return true;
}

}  // namespace

ScopedAllocationFailure::ScopedAllocationFailure(long succeeding) {
  tAllocationsBeforeFailure = succeeding;
}

ScopedAllocationFailure::~ScopedAllocationFailure() { tAllocationsBeforeFailure = -1; }

void FailOtherThreads(long count) {
  // Zeroed first and set last, so the other fields change while nothing is armed.
  gOtherFailuresLeft.store(0);
  gOtherFailures.store(0);
  gArmedBy.store(std::this_thread::get_id());
  gOtherFailuresLeft.store(count);
}

void StopFailingOtherThreads() { gOtherFailuresLeft.store(0); }

long OtherThreadFailuresLeft() { return gOtherFailuresLeft.load(); }

long OtherThreadFailures() { return gOtherFailures.load(); }

}  // namespace testing_alloc

// Out of line, so that the compiler does not pair an inlined malloc with a free of its own
// and warn about a mismatch that is exactly what is meant here.
__attribute__((noinline)) void* operator new(std::size_t size) {
  if (testing_alloc::ShouldFail()) {
    throw std::bad_alloc();
  }
  // malloc(0) may answer null, which operator new must not return as success.
  if (void* const p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}

__attribute__((noinline)) void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (testing_alloc::ShouldFail()) {
    return nullptr;
  }
  return std::malloc(size == 0 ? 1 : size);
}

void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return ::operator new(size, tag);
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
