#include "Port/Platform/BulkMemory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes RandomBytes(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  Bytes bytes(count);
  for (auto& byte : bytes) {
    byte = static_cast<std::uint8_t>(random());
  }
  return bytes;
}

// Every length around the 16-byte alignment and the 64-byte rounds, at every destination
// alignment and several source alignments: the copy writes exactly memcpy's bytes, and not
// one byte before or after its destination.
TEST(BulkMemoryTest, StreamingCopyWritesExactlyTheBytesOfMemcpy) {
  constexpr std::size_t kLengths[] = {0,  1,   15,  16,  17,   63,   64,   65,
                                      79, 127, 128, 129, 1000, 4099, 65507};
  constexpr std::size_t kGuard = 64;
  const Bytes source = RandomBytes(65507 + 32, 1);
  for (const std::size_t length : kLengths) {
    for (std::size_t destOffset = 0; destOffset < 16; ++destOffset) {
      for (const std::size_t sourceOffset :
           {std::size_t{0}, std::size_t{1}, std::size_t{8}, std::size_t{31}}) {
        SCOPED_TRACE(::testing::Message() << "length " << length << ", destination +" << destOffset
                                          << ", source +" << sourceOffset);
        Bytes dest(kGuard + destOffset + length + kGuard, 0xEE);
        port::platform::StreamingCopy(dest.data() + kGuard + destOffset,
                                      source.data() + sourceOffset, length);
        Bytes expected(dest.size(), 0xEE);
        std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(sourceOffset), length,
                    expected.begin() + static_cast<std::ptrdiff_t>(kGuard + destOffset));
        ASSERT_EQ(dest, expected);
      }
    }
  }
}

// The advice leaves a block as it was: its bytes read back, and ::operator delete releases it.
// Blocks too small for a whole huge page, unaligned ranges and no block at all are left alone.
TEST(BulkMemoryTest, HugePageAdviceKeepsTheBlockUsable) {
  struct Case {
    std::size_t size;
    std::size_t offset;  // of the advised range inside the block
  };
  constexpr Case kCases[] = {
      {std::size_t{8} << 20, 0}, {(std::size_t{5} << 20) + 17, 3}, {4096, 1}, {1, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "size " << c.size << ", offset " << c.offset);
    auto* const block = static_cast<std::uint8_t*>(::operator new(c.size));
    port::platform::AdviseHugePages(block + c.offset, c.size - c.offset);
    const Bytes bytes = RandomBytes(c.size, 2);
    std::copy(bytes.begin(), bytes.end(), block);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), block));
    ::operator delete(block);
  }
  port::platform::AdviseHugePages(nullptr, std::size_t{8} << 20);
}

}  // namespace
