// Lets a test make allocations fail, to check what code keeps when ::operator new throws
// std::bad_alloc (or the nothrow form answers null).
//
// FailingAllocation.cpp replaces the global operator new and delete of a test program; link
// the `port_failing_allocation` object library into it. Allocations go to malloc and free,
// which the sanitizers still track.
#ifndef TESTS_FAILINGALLOCATION_H
#define TESTS_FAILINGALLOCATION_H

namespace testing_alloc {

// Makes allocations of the calling thread fail, after `succeeding` more have succeeded, for
// the life of the object.
class ScopedAllocationFailure {
 public:
  explicit ScopedAllocationFailure(long succeeding = 0);
  ~ScopedAllocationFailure();
  ScopedAllocationFailure(const ScopedAllocationFailure&) = delete;
  ScopedAllocationFailure& operator=(const ScopedAllocationFailure&) = delete;
};

// Makes the next `count` allocations of every thread but the caller fail (for example those
// of a port's receiver thread), and starts counting the failures afresh.
void FailOtherThreads(long count);
// Lets the failures still to come go; the count of those that came stays readable.
void StopFailingOtherThreads();
// How many of the armed failures are still to come.
long OtherThreadFailuresLeft();
// How many allocations failed on other threads since the last FailOtherThreads.
long OtherThreadFailures();

}  // namespace testing_alloc

#endif  // TESTS_FAILINGALLOCATION_H
