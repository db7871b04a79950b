#include "tools/FileSender.h"

#include <gtest/gtest.h>
#include <sys/stat.h> /* mkfifo() */
#include <unistd.h>   /* getpid() */

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using udpport::Clock;
using udpport::FileSender;

// A file is sent in pieces of the chunk size, the last one shorter, and the sender is done
// with its last piece: no further read, which at a set rate would wait one more period,
// is needed to find the end.
TEST(FileSenderTest, PiecesCoverTheFileAndTheLastOneEndsIt) {
  constexpr std::int32_t kChunk = 1400;
  for (const std::size_t size : {0UL, 1UL, 1399UL, 1400UL, 2800UL, 2801UL}) {
    SCOPED_TRACE("size " + std::to_string(size));
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() /
        ("filesender-test-" + std::to_string(getpid()) + "-" + std::to_string(size));
    std::string content;
    for (std::size_t i = 0; i < size; ++i) content += static_cast<char>(i * 31 % 251);
    std::ofstream(path, std::ios::binary) << content;

    FileSender file;
    std::string error;
    ASSERT_TRUE(file.Open(path.string(), kChunk, 100.0, Clock::now(), &error)) << error;
    EXPECT_EQ(file.TotalBytes(), size);
    std::string sent;
    std::size_t reads = 0;
    std::vector<std::uint8_t> piece;
    while (!file.Done() && reads <= size / kChunk + 1) {
      ASSERT_TRUE(file.Next(&piece, &error)) << error;
      ++reads;
      EXPECT_LE(piece.size(), static_cast<std::size_t>(kChunk));
      sent.append(piece.begin(), piece.end());
    }
    EXPECT_TRUE(file.Done());
    EXPECT_EQ(sent, content);
    // One read a piece; only an empty file needs one read to find that it is empty.
    EXPECT_EQ(reads, size == 0 ? 1 : (size + kChunk - 1) / kChunk);
    std::filesystem::remove(path);
  }
}

// Only regular files: a FIFO would block the open until a writer comes, a directory reads
// as nothing.
TEST(FileSenderTest, WhatIsNoRegularFileIsRefused) {
  const std::filesystem::path fifo =
      std::filesystem::temp_directory_path() / ("filesender-fifo-" + std::to_string(getpid()));
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo.string(), std::filesystem::temp_directory_path().string()}) {
    SCOPED_TRACE(path);
    FileSender file;
    std::string error;
    EXPECT_FALSE(file.Open(path, 1400, std::nullopt, Clock::now(), &error));
    EXPECT_EQ(error, "cannot send '" + path + "': it is not a regular file");
  }
  std::filesystem::remove(fifo);
  FileSender missing;
  std::string error;
  EXPECT_FALSE(missing.Open("/nonexistent/file", 1400, std::nullopt, Clock::now(), &error));
  EXPECT_NE(error.find("cannot read '/nonexistent/file'"), std::string::npos) << error;
}

}  // namespace
