// Raises a flag when the stack is unwound through it: a thread that was cancelled in a call
// shows whether its objects were destroyed on the way out.
#ifndef TESTS_UNWINDMARK_H
#define TESTS_UNWINDMARK_H

#include <atomic>

namespace port_test {

class UnwindMark {
 public:
  explicit UnwindMark(std::atomic<bool>& flag) : flag_(flag) {}
  ~UnwindMark() { flag_ = true; }
  UnwindMark(const UnwindMark&) = delete;
  UnwindMark& operator=(const UnwindMark&) = delete;

 private:
  std::atomic<bool>& flag_;
};

}  // namespace port_test

#endif  // TESTS_UNWINDMARK_H
