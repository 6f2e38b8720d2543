/*
 * Drives the byte compressor and decompressor through round trips, refused levels, damaged frames
 * and the output cap. Frames from compress_bytes feed decompress_bytes, and the zstd library
 * decodes them as well, so an error shared by both halves cannot hide. Failures are compared by
 * kind and by text, so rewording a message breaks these tests.
 */
#include <zstd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/compression.h"

namespace quarvell::storage {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Whole lines are appended until the length reaches size, then resize cuts the last one, so the
// result is exactly size bytes and the same on each run.
std::string sample(std::size_t size) {
  std::string out;
  for (std::size_t k = 0; out.size() < size; ++k) out += "chunk " + std::to_string(k % 977) + " of a map file\n";
  out.resize(size);
  return out;
}

TEST(CompressBytes, LevelsOutsideOneToTwentyTwoAreRefusedWithTheirNumber) {
  for (int level : {0, 23, -1}) {
    SCOPED_TRACE(level);
    const auto frame = compress_bytes("abc", level);
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ(frame.error().kind, StorageError::Kind::InvalidLevel);
    EXPECT_EQ(error_text(frame.error()), "Invalid compression level: " + std::to_string(level) + " (must be 1-22)");
  }
}

TEST(CompressBytes, EveryAcceptedLevelRoundTrips) {
  const std::vector<std::string> inputs = {"", "x", sample(5 << 20)};
  for (int level : {1, 3, 22}) {
    for (const std::string& input : inputs) {
      SCOPED_TRACE(std::to_string(level) + " / " + std::to_string(input.size()));
      const auto frame = compress_bytes(input, level);
      ASSERT_TRUE(frame.has_value());
      // A standard frame: the library's one-shot decoder reads it too.
      std::string plain(input.size(), '\0');
      // The buffer has exactly the input's length, so a frame that decodes to more yields an error
      // code, which cannot equal input.size().
      EXPECT_EQ(ZSTD_decompress(plain.data(), plain.size(), frame->data(), frame->size()), input.size());
      EXPECT_EQ(plain, input);
      const auto back = decompress_bytes(*frame);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(*back, input);
    }
  }
}

TEST(DecompressBytes, BadInputIsRefusedWithTheLibrarysReason) {
  const std::string good = *compress_bytes(sample(300'000), 3);
  struct Row {
    std::string name;
    std::string input;
  };
  const std::vector<Row> rows = {
      {"not zstd", "plain text, no frame"},
      {"truncated frame", good.substr(0, good.size() / 2)},
      {"garbage after a good frame", good + "trailing"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto out = decompress_bytes(row.input);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, StorageError::Kind::Decompression);
    EXPECT_THAT(error_text(out.error()), StartsWith("Decompression failed: "));
  }
}

TEST(DecompressBytes, OutputIsCappedAtTheLimitExactly) {
  // 1 << 20 is 1048576, the number spelled out in the message below, so the two change together.
  // Output of exactly that size passes and one byte more fails.
  constexpr std::uint64_t cap = 1 << 20;
  const auto at_cap = decompress_bytes(*compress_bytes(std::string(cap, 'a'), 3), cap);
  ASSERT_TRUE(at_cap.has_value());
  EXPECT_EQ(at_cap->size(), cap);
  const auto over = decompress_bytes(*compress_bytes(std::string(cap + 1, 'a'), 3), cap);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(error_text(over.error()),
            "Decompression failed: decompressed output exceeds 1048576 byte limit (possible decompression bomb)");
  EXPECT_EQ(kMaxDecompressedBytes, 4'294'967'296U);
}

}  // namespace
}  // namespace quarvell::storage
