#include "Port/UDP/AddressText.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr std::int32_t kDstSize = 20;

struct ParseCase {
  const char* text;
  const char* canonical;  // Null: refused.
};

constexpr ParseCase kParseCases[] = {
    {"192.168.1.10", "192.168.1.10"},
    {"010.001.000.001", "10.1.0.1"},
    {"1.2.3.0000000255", "1.2.3.255"},
    {"1.0000000000000000000000002.3.4", "1.2.3.4"},
    {"254.255.255.255", "254.255.255.255"},
    {"1.0.0.0", "1.0.0.0"},
    {"1..2.3.4", "1.2.3.4"},
    {".1.2.3.4", "1.2.3.4"},
    {"1.2.3.4.", "1.2.3.4"},
    {"...1...2.3.4...", "1.2.3.4"},
    // First field out of 1..254, later fields beyond 255.
    {"0.1.2.3", nullptr},
    {"255.1.2.3", nullptr},
    {"1.2.3.256", nullptr},
    {"1.2.3.4294967297", nullptr},  // Wraps to 1 in 32 bits.
    {"1.2.3.99999999999999999999", nullptr},
    // Field count.
    {"1.2.3", nullptr},
    {"1.2.3.4.5", nullptr},
    {"1", nullptr},
    {"", nullptr},
    {"....", nullptr},
    // Anything but digits in a field.
    {"1.2.3.4 ", nullptr},
    {" 1.2.3.4", nullptr},
    {"1.2. 3.4", nullptr},
    {"+1.2.3.4", nullptr},
    {"1.2.3.-4", nullptr},
    {"0x10.1.2.3", nullptr},
    {"1.2.3.a", nullptr},
    {"localhost", nullptr},
    {"1,2,3,4", nullptr},
};

TEST(ParseDottedIpTest, AcceptsPlainDecimalQuadsOnly) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(std::string("text \"") + c.text + "\"");
    std::array<char, kDstSize> dst;
    dst.fill('#');
    const std::string before(c.text);
    const bool ok = ParseDottedIp(c.text, dst.data(), kDstSize);
    EXPECT_EQ(before, c.text) << "the caller's text changed";
    if (c.canonical == nullptr) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(std::string(kDstSize, '#'), std::string(dst.data(), dst.size()))
          << "dst touched on failure";
      continue;
    }
    ASSERT_TRUE(ok);
    std::array<char, kDstSize> expected{};
    std::strcpy(expected.data(), c.canonical);
    EXPECT_EQ(expected, dst) << "not the canonical text followed by zeros";
  }
}

TEST(ParseDottedIpTest, NullTextFails) {
  std::array<char, kDstSize> dst;
  dst.fill('#');
  EXPECT_FALSE(ParseDottedIp(nullptr, dst.data(), kDstSize));
  EXPECT_EQ('#', dst[0]);
}

// The text is cut to the destination and always terminated; a destination below one byte
// is refused without being touched.
TEST(ParseDottedIpTest, CutsToTheDestination) {
  struct Case {
    std::int32_t len;
    const char* held;
  };
  constexpr Case kCases[] = {
      {8, "192.168"},
      {1, ""},
      {12, "192.168.1.1"},
      {13, "192.168.1.10"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.len);
    std::array<char, kDstSize> dst;
    dst.fill('#');
    ASSERT_TRUE(ParseDottedIp("192.168.1.10", dst.data(), c.len));
    std::string expected(c.held);
    expected.resize(static_cast<std::size_t>(c.len), '\0');
    expected.resize(dst.size(), '#');
    EXPECT_EQ(expected, std::string(dst.data(), dst.size()));
  }
  for (const std::int32_t len : {0, -1}) {
    SCOPED_TRACE(len);
    char dst = '#';
    EXPECT_FALSE(ParseDottedIp("192.168.1.10", &dst, len));
    EXPECT_FALSE(ResolveHostIp("localhost", &dst, len));
    EXPECT_EQ('#', dst);
  }
}

TEST(ResolveHostIpTest, ResolvesLocalNames) {
  struct Case {
    const char* name;
    const char* address;
  };
  // Both answer from the local hosts file or the resolver's own parsing: no name server.
  constexpr Case kCases[] = {
      {"localhost", "127.0.0.1"},
      {"127.0.0.1", "127.0.0.1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::array<char, kDstSize> dst;
    dst.fill('#');
    ASSERT_TRUE(ResolveHostIp(c.name, dst.data(), kDstSize));
    std::array<char, kDstSize> expected{};
    std::strcpy(expected.data(), c.address);
    EXPECT_EQ(expected, dst);
  }
  char small[6];
  ASSERT_TRUE(ResolveHostIp("localhost", small, sizeof small));
  EXPECT_STREQ("127.0", small);
}

// Names the resolver refuses on their form, before asking any name server, so the test
// fails fast and sends nothing off this machine.
TEST(ResolveHostIpTest, RefusedNamesLeaveTheDestinationAlone) {
  const char* const kNames[] = {"", "bad name!", "a..b", "999.1.1.1"};
  for (const char* name : kNames) {
    SCOPED_TRACE(std::string("name \"") + name + "\"");
    std::array<char, kDstSize> dst;
    dst.fill('#');
    EXPECT_FALSE(ResolveHostIp(name, dst.data(), kDstSize));
    EXPECT_EQ(std::string(kDstSize, '#'), std::string(dst.data(), dst.size()));
  }
  char dst = '#';
  EXPECT_FALSE(ResolveHostIp(nullptr, &dst, 1));
  EXPECT_EQ('#', dst);
}

TEST(AddressTextTest, SafeFromSeveralThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  std::array<int, kThreads> failures{};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&failures, t] {
      for (int i = 0; i < kRounds; ++i) {
        char parsed[kDstSize];
        char resolved[kDstSize];
        const bool ok = ParseDottedIp("010.1.2.3", parsed, kDstSize) &&
                        std::strcmp(parsed, "10.1.2.3") == 0 &&
                        ResolveHostIp("localhost", resolved, kDstSize) &&
                        std::strcmp(resolved, "127.0.0.1") == 0;
        if (!ok) ++failures[static_cast<std::size_t>(t)];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ((std::array<int, kThreads>{}), failures);
}

}  // namespace
