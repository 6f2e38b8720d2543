#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/content_hash.h"
#include "workspace_test_support.h"

namespace quarvell {
namespace {

// The published values of the hash, whole and fed in pieces that do not
// fall on its 32-byte stripes.
TEST(ContentHash, KnownValuesWholeAndInPieces) {
  std::string bytes;
  for (int round = 0; round < 3; ++round)
    for (int k = 0; k < 256; ++k) bytes.push_back(static_cast<char>(k));
  bytes += "xyz";
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", "ef46db3751d8e999"},
      {"a", "d24ec4f1a98c6e5b"},
      {"abc", "44bc2cf5ad770999"},
      {"0123456789abcdef0123456789abcdef", "642a94958e71e6c5"},
      {"Nobody inspects the spammish repetition", "fbcea83c8a378bf1"},
      {bytes, "e921a1b45bd779f8"},
  };
  for (const auto& [text, expected] : rows) {
    SCOPED_TRACE(text.size());
    ContentHash whole;
    whole.update(text);
    EXPECT_EQ(whole.hex(), expected);
    ContentHash pieces;
    for (std::size_t at = 0; at < text.size(); at += 7) pieces.update(std::string_view(text).substr(at, 7));
    EXPECT_EQ(pieces.hex(), expected);
  }
}

TEST(ContentHash, OfAFileOnlyWhenItIsARegularFileThatCanBeRead) {
  testing::TempWorkspace ws;
  ws.write("a.txt", "abc");
  EXPECT_EQ(content_hash_of_file(ws / "a.txt"), "44bc2cf5ad770999");
  EXPECT_EQ(content_hash_of_file(ws / "missing.txt"), std::nullopt);
  EXPECT_EQ(content_hash_of_file(ws.root()), std::nullopt) << "a folder";
  // A file longer than the bound is not read to its end.
  EXPECT_EQ(content_hash_of_file(ws / "a.txt", 3), "44bc2cf5ad770999");
  EXPECT_EQ(content_hash_of_file(ws / "a.txt", 2), std::nullopt);
  // A file of several read blocks, and a short one read after it into the
  // same block, each hash their own bytes only.
  std::string big;
  for (std::size_t k = 0; k < (5U << 19) + 3; ++k) big.push_back(static_cast<char>(k * 131 % 251));
  ws.write("big.bin", big);
  ContentHash expected;
  expected.update(big);
  EXPECT_EQ(content_hash_of_file(ws / "big.bin"), expected.hex());
  EXPECT_EQ(content_hash_of_file(ws / "a.txt"), "44bc2cf5ad770999");
}

}  // namespace
}  // namespace quarvell
