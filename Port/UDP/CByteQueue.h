// The staging queue: a first-in first-out store of bytes guarded by its own mutex.
//
// Bytes always start at the beginning of one block; appends that are staged before a take
// come out joined, in arrival order, without boundaries.
//
//   block:  [ stored bytes (length_) | spare room ............ ]
//           0                        length_                    capacity_
//
// - A growing Push allocates length + len + kGrowthSlack bytes, so later appends up to
//   kGrowthSlack bytes cost no allocation. A Push whose new size would not fit in 32 bits
//   changes nothing.
// - A Pop that takes everything, and Clear, release the block: an empty queue holds none.
// - When the larger block cannot be obtained, std::bad_alloc leaves Push with the queue
//   exactly as it was and the mutex released.
//
// Contract: Push, Pop, Size, Clear and Capacity may be called from several threads; each
// does all its work on the queue under the mutex (Pop zero-fills its destination before).
// Construction and destruction must not overlap any other call. Callers that hold a lock
// of their own take it before any call here (the mutex is always the inner lock).
#ifndef PORT_UDP_CBYTEQUEUE_H
#define PORT_UDP_CBYTEQUEUE_H

#include <cstdint>
#include <memory>

#include "Port/Kit/CMutexObject.h"

class CByteQueue {
 public:
  static constexpr std::int32_t kGrowthSlack = 64000;

  CByteQueue();
  ~CByteQueue();
  CByteQueue(const CByteQueue&) = delete;
  CByteQueue& operator=(const CByteQueue&) = delete;

  // Appends len bytes of data; a null data or len <= 0 changes nothing.
  void Push(const std::uint8_t* data, std::int32_t len);
  // Zero-fills dst[0, n), then moves up to n of the oldest bytes there and answers how many.
  // A null dst or n <= 0 answers 0 and changes nothing.
  std::int32_t Pop(std::uint8_t* dst, std::int32_t n);
  std::int32_t Size();
  void Clear();
  // Size of the block in bytes; 0 exactly when the queue holds none.
  std::int32_t Capacity();

 private:
  std::unique_ptr<std::uint8_t[]> storage_;  // Null exactly when length_ is 0.
  std::int32_t length_ = 0;
  std::int32_t capacity_ = 0;
  CMutexObject guard_;
};

#endif  // PORT_UDP_CBYTEQUEUE_H
