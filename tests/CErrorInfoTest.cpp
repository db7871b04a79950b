#include "Port/UDP/CErrorInfo.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Port/Platform/LastError.h"
#include "tests/LoopbackPeer.h"

namespace {

using port::platform::SetLastSocketError;
using port::platform::SetLastSystemError;

constexpr std::int32_t kSize = CErrorInfo::kTextSize;

std::vector<char> TextOf(CErrorInfo& info) {
  std::vector<char> text(kSize);
  EXPECT_EQ(kSize, info.GetText(text.data(), kSize));
  return text;
}

// The recorded text up to its terminator.
std::string StringOf(CErrorInfo& info) {
  const std::vector<char> text = TextOf(info);
  return std::string(text.data(), strnlen(text.data(), text.size()));
}

TEST(CErrorInfoTest, StartsEmpty) {
  CErrorInfo info;
  EXPECT_EQ(0, info.GetCode());
  EXPECT_EQ(std::vector<char>(kSize, '\0'), TextOf(info));
}

// A socket call that fails for real: binding a second socket to a port another socket
// holds. Its code goes through the socket layer's per-thread code into the record.
TEST(CErrorInfoTest, RecordsARealSocketErrorWithItsMessage) {
  const loopback::Peer holder;
  ASSERT_TRUE(holder.Valid());
  const loopback::Peer second(holder.Port());
  const int bindError = second.BindError();
  ASSERT_FALSE(second.Valid());
  ASSERT_EQ(EADDRINUSE, bindError);

  SetLastSocketError(bindError);
  CErrorInfo info;
  EXPECT_EQ(EADDRINUSE, info.SetError(CErrorInfo::kSourceSocket, nullptr, 0));
  EXPECT_EQ(EADDRINUSE, info.GetCode());
  EXPECT_EQ("98 Address already in use", StringOf(info));
}

TEST(CErrorInfoTest, SystemErrorsAreRecordedWithCodeAndText) {
  struct Case {
    const char* label;
    std::int32_t source;
    int code;
    const char* text;
  };
  constexpr Case kCases[] = {
      {"system error", CErrorInfo::kSourceSystem, ENOENT, "2 No such file or directory"},
      {"socket error", CErrorInfo::kSourceSocket, ECONNREFUSED, "111 Connection refused"},
      {"socket error without message", CErrorInfo::kSourceSocket, 10054, "10054 UnknowErr"},
      {"system error without message", CErrorInfo::kSourceSystem, -7, "-7 UnknowErr"},
      {"no error at all", CErrorInfo::kSourceSocket, 0, "0 Success"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    CErrorInfo info;
    // Both codes are set, so the record must take the one its source names.
    SetLastSocketError(c.source == CErrorInfo::kSourceSocket ? c.code : EPERM);
    SetLastSystemError(c.source == CErrorInfo::kSourceSystem ? c.code : EPERM);
    EXPECT_EQ(c.code, info.SetError(c.source, nullptr, 0));
    EXPECT_EQ(c.code, info.GetCode());
    EXPECT_EQ(c.text, StringOf(info));
  }
}

// The socket layer's code belongs to the thread that set it.
TEST(CErrorInfoTest, SocketErrorIsPerThread) {
  SetLastSocketError(EADDRINUSE);
  std::int32_t otherThreadCode = -1;
  std::thread other([&] {
    CErrorInfo info;
    otherThreadCode = info.SetError(CErrorInfo::kSourceSocket, nullptr, 0);
  });
  other.join();
  EXPECT_EQ(0, otherThreadCode);
  EXPECT_EQ(EADDRINUSE, port::platform::LastSocketError());
}

// A short system text overwrites the start of the block only: what an earlier, longer
// record left behind its terminator stays there.
TEST(CErrorInfoTest, SystemTextOverwritesOnlyItsOwnBytes) {
  CErrorInfo info;
  const std::string longText(40, 'x');
  ASSERT_EQ(0, info.SetError(CErrorInfo::kSourceText, longText.data(), 40));
  SetLastSocketError(EPERM);
  ASSERT_EQ(EPERM, info.SetError(CErrorInfo::kSourceSocket, nullptr, 0));
  const std::vector<char> text = TextOf(info);
  const std::string expected = "1 Operation not permitted";
  EXPECT_EQ(expected, std::string(text.data()));
  EXPECT_EQ('x', text[expected.size() + 1]);
  EXPECT_EQ('\0', text[40]);
}

TEST(CErrorInfoTest, CallersTextIsCopiedUpToTheBlockSize) {
  struct Case {
    const char* label;
    std::int32_t len;
    std::int32_t copied;
  };
  constexpr Case kCases[] = {
      {"three bytes", 3, 3},
      {"nothing", 0, 0},
      {"just fits", kSize - 1, kSize - 1},
      {"block size, no terminator", kSize, kSize},
      {"twice the block", 2 * kSize, kSize},
  };
  std::string source(static_cast<std::size_t>(2 * kSize), '\0');
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>('a' + i % 26);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    CErrorInfo info;
    SetLastSocketError(EPERM);
    ASSERT_EQ(EPERM,
              info.SetError(CErrorInfo::kSourceSocket, nullptr, 0));  // Something to overwrite.
    EXPECT_EQ(0, info.SetError(CErrorInfo::kSourceText, source.data(), c.len));
    EXPECT_EQ(0, info.GetCode());
    std::vector<char> expected(kSize, '\0');
    std::memcpy(expected.data(), source.data(), static_cast<std::size_t>(c.copied));
    EXPECT_EQ(expected, TextOf(info));
  }
}

// Refused calls keep code and text; an unknown source records code 0 and keeps the text.
TEST(CErrorInfoTest, RefusedOrUnknownSourcesKeepTheText) {
  CErrorInfo info;
  SetLastSocketError(EADDRINUSE);
  ASSERT_EQ(EADDRINUSE, info.SetError(CErrorInfo::kSourceSocket, nullptr, 0));
  const std::vector<char> before = TextOf(info);

  EXPECT_EQ(1, info.SetError(CErrorInfo::kSourceText, nullptr, 5));
  EXPECT_EQ(EADDRINUSE, info.GetCode());
  // A negative length would be a copy of about 4 GiB; it is refused like a missing text.
  EXPECT_EQ(1, info.SetError(CErrorInfo::kSourceText, "abc", -1));
  EXPECT_EQ(EADDRINUSE, info.GetCode());
  EXPECT_EQ(before, TextOf(info));

  EXPECT_EQ(0, info.SetError(7, nullptr, 0));
  EXPECT_EQ(0, info.GetCode());
  EXPECT_EQ(before, TextOf(info));
}

TEST(CErrorInfoTest, GetTextFillsAndCuts) {
  CErrorInfo info;
  ASSERT_EQ(0, info.SetError(CErrorInfo::kSourceText, "abc", 3));
  EXPECT_EQ(-1, info.GetText(nullptr, 10));

  char dst[8];
  std::memset(dst, '#', sizeof dst);
  EXPECT_EQ(-1, info.GetText(dst, -1));
  EXPECT_EQ('#', dst[0]);
  EXPECT_EQ(0, info.GetText(dst, 0));
  EXPECT_EQ('#', dst[0]);

  EXPECT_EQ(5, info.GetText(dst, 5));
  EXPECT_EQ(0, std::memcmp(dst, "abc\0\0###", 8));
  EXPECT_EQ(2, info.GetText(dst, 2));
  EXPECT_EQ(0, std::memcmp(dst, "ab", 2)) << "cut without a terminator";

  std::vector<char> wide(kSize + 10, '#');
  EXPECT_EQ(kSize, info.GetText(wide.data(), kSize + 10));
  EXPECT_EQ(std::vector<char>(kSize + 10 - 3, '\0'),
            std::vector<char>(wide.begin() + 3, wide.end()));
}

}  // namespace
