#include "Port/UDP/AddressText.h"

// A private hosts file needs a mount namespace, which only Linux has.
#if defined(__linux__)
#include <arpa/inet.h> /* inet_ntop() */
#include <netdb.h>     /* gethostbyname() */
#include <sched.h>     /* unshare() */
#include <sys/mount.h> /* mount() */
#include <unistd.h>    /* write(), close(), unlink() */
#endif

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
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

#if defined(__linux__)
// Runs `body` on a thread of its own that sees `hosts` as /etc/hosts, in a mount namespace
// of its own: the rest of the process and the machine keep the real file. Answers why that
// could not be arranged, or an empty text when `body` ran.
std::string WithHostsFile(const std::string& hosts, const std::function<void()>& body) {
  char path[] = "/tmp/resolver-hosts-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return std::string("no temporary file: ") + std::strerror(errno);
  const bool written = write(fd, hosts.data(), hosts.size()) == static_cast<ssize_t>(hosts.size());
  close(fd);
  std::string skipReason;
  if (!written) {
    skipReason = "the temporary hosts file could not be written";
  } else {
    std::thread inNamespace([&] {
      // Mount namespaces belong to threads; this one leaves with the thread.
      if (unshare(CLONE_NEWNS) != 0) {
        skipReason = std::string("no private mount namespace: ") + std::strerror(errno);
        return;
      }
      // Private first, so that the bind mount below cannot spread to the machine's namespace.
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
        skipReason = std::string("cannot mount a private /etc/hosts: ") + std::strerror(errno);
        return;
      }
      body();
    });
    inNamespace.join();
  }
  unlink(path);
  return skipReason;
}

// The first address as the resolver lists it, in the order of the hosts file, not sorted by
// preference (a sort would put the loopback address first for both names). The addresses
// are data only: nothing is sent to them.
TEST(ResolveHostIpTest, AnswersTheResolversOwnFirstAddress) {
  struct Case {
    const char* name;
    const char* first;
  };
  constexpr Case kCases[] = {{"ten-first.test", "10.255.255.1"},
                             {"loopback-first.test", "127.0.0.2"}};
  const std::string hosts =
      "10.255.255.1 ten-first.test\n"
      "127.0.0.2 ten-first.test\n"
      "127.0.0.2 loopback-first.test\n"
      "10.255.255.1 loopback-first.test\n";
  std::vector<std::string> listedFirst;
  std::vector<std::string> resolved;
  const std::string skipReason = WithHostsFile(hosts, [&] {
    for (const Case& c : kCases) {
      // The resolver's own answer, for reference; nothing else runs on this thread.
      const hostent* entry = gethostbyname(c.name);
      char text[INET_ADDRSTRLEN] = {};
      if (entry != nullptr && entry->h_length == 4 && entry->h_addr_list[0] != nullptr) {
        inet_ntop(AF_INET, entry->h_addr_list[0], text, sizeof text);
      }
      listedFirst.emplace_back(text);
      std::array<char, kDstSize> dst{};
      resolved.emplace_back(ResolveHostIp(c.name, dst.data(), kDstSize) ? dst.data() : "(none)");
    }
  });
  if (!skipReason.empty()) GTEST_SKIP() << skipReason;
  ASSERT_EQ(std::size(kCases), resolved.size());
  for (std::size_t i = 0; i < resolved.size(); ++i) {
    SCOPED_TRACE(kCases[i].name);
    if (listedFirst[i].empty()) {
      GTEST_SKIP() << "the resolver does not read the private hosts file (a name-service "
                      "cache, or no \"files\" for hosts in nsswitch.conf)";
    }
    EXPECT_EQ(kCases[i].first, listedFirst[i]);
    EXPECT_EQ(kCases[i].first, resolved[i]);
  }
}

#endif  // defined(__linux__)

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
