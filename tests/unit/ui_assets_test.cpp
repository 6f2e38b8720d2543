/*
 * Checks the table of compressed UI files for exact lookup, recorded sizes and script hashes. The
 * tests share a helper that turns an entry into plain bytes: the index page test follows the links
 * in that text back into the table, and the hash test digests the same bytes with OpenSSL. The
 * last test hands decode entries built by hand, to reach its failures without changing the table.
 */
#include "ui_assets/assets.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace quarvell::ui {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A failure is recorded with EXPECT because ASSERT can only leave a void function, and this one
// returns a string. The caller goes on with an empty string, so its own checks may fail as well.
std::string decoded(const Asset& asset) {
  Result<std::string> bytes = decode(asset);
  EXPECT_TRUE(bytes.has_value()) << asset.path << ": " << (bytes ? "" : bytes.error().detail);
  return bytes.value_or("");
}

TEST(UiAssetsTest, IndexPageIsTheBuiltPageAndEveryFileItLoadsIsInTheTable) {
  const Asset* page = find_asset("/index.html");
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->mime_type, "text/html");
  const std::string html = decoded(*page);
  EXPECT_EQ(html.size(), page->size);
  EXPECT_THAT(html, HasSubstr("<html lang=\"en\" class=\"dark\">"));
  EXPECT_THAT(html, HasSubstr("<title>Quarvell</title>"));
  // The root holds the product's mark until the page replaces it.
  EXPECT_THAT(html, HasSubstr("<div id=\"root\">"));
  EXPECT_THAT(html, HasSubstr("<img src=\"/quarvell-logo.svg\" alt=\"Quarvell\""));

  // The built page points at the bundle and the style sheet by hashed name, and at
  // its icon; all must resolve.
  std::set<std::string_view> types;
  int references = 0;
  for (const std::string_view attribute : {"src=\"", "href=\""}) {
    for (std::size_t at = html.find(attribute); at != std::string::npos; at = html.find(attribute, at + 1)) {
      // Skips the attribute name and its opening quote: in src="/quarvell-logo.svg" five
      // characters are passed, and the path ends before the next quote.
      const std::size_t start = at + attribute.size();
      const std::string path = html.substr(start, html.find('"', start) - start);
      SCOPED_TRACE(path);
      const Asset* asset = find_asset(path);
      ASSERT_NE(asset, nullptr);
      types.insert(asset->mime_type);
      ++references;
    }
  }
  EXPECT_GE(references, 2);
  // Set equality works both ways: a page without a style sheet fails, and so does one that refers
  // to a file of a fourth type.
  EXPECT_EQ(types, (std::set<std::string_view>{"image/svg+xml", "text/css", "text/javascript"}));
}

TEST(UiAssetsTest, OnlyExactKeysAreFound) {
  const char* const misses[] = {
      "",           "/",           "index.html", "/INDEX.HTML", "/index.html/", "/index",
      "/workspace", "/assets",     "/assets/",   "/assets/missing.js", "/index.html\n",
  };
  for (const char* path : misses) {
    SCOPED_TRACE(path);
    EXPECT_EQ(find_asset(path), nullptr);
  }
}

TEST(UiAssetsTest, EveryEntryIsFoundByItsKeyAndDecodesToItsRecordedSize) {
  const std::span<const Asset> assets = all_assets();
  ASSERT_FALSE(assets.empty());
  for (std::size_t i = 0; i < assets.size(); ++i) {
    const Asset& asset = assets[i];
    SCOPED_TRACE(asset.path);
    EXPECT_THAT(std::string(asset.path), StartsWith("/"));
    if (i > 0) {
      // Strict order also rules out two entries with the same path.
      EXPECT_LT(assets[i - 1].path, asset.path);  // lookup bisects the table
    }
    EXPECT_EQ(find_asset(asset.path), &asset);
    EXPECT_EQ(decoded(asset).size(), asset.size);
  }
}

std::string csp_sha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &digest_size, EVP_sha256(), nullptr), 1);
  // A 32-byte SHA-256 digest encodes to 44 characters plus a terminating zero, which fits in 64;
  // the returned length leaves the zero out.
  unsigned char base64[64] = {};
  const int length = EVP_EncodeBlock(base64, digest, static_cast<int>(digest_size));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(base64), static_cast<std::size_t>(length)) + "'";
}

TEST(UiAssetsTest, ScriptHashesAreTheDigestsOfTheDecodedScripts) {
  std::vector<std::string> expected;
  for (const Asset& asset : all_assets()) {
    if (asset.mime_type == "text/javascript") expected.push_back(csp_sha256(decoded(asset)));
  }
  // The digests were gathered in table order, while script_hashes() is compared as it stands, so
  // that list must already be sorted by its text.
  std::ranges::sort(expected);
  ASSERT_FALSE(expected.empty());
  const std::vector<std::string> actual(script_hashes().begin(), script_hashes().end());
  EXPECT_EQ(actual, expected);
  for (const std::string& hash : actual) EXPECT_EQ(hash.size(), std::string("'sha256-'").size() + 44);
}

TEST(UiAssetsTest, DamagedDataIsAnInternalErrorNamingTheFile) {
  const Asset* page = find_asset("/index.html");
  ASSERT_NE(page, nullptr);
  const std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0xff, 0x00, 0x01};
  struct Row {
    const char* name;
    Asset asset;
  };
  // Each entry borrows its bytes, from garbage or from the real page, so both must outlive the
  // rows. The last two carry an intact stream with a recorded size one byte off, so decode has to
  // notice a mismatch in either direction.
  const Row rows[] = {
      {"not Brotli at all", {"/x.js", "text/javascript", garbage, 6}},
      {"stream cut short", {"/x.js", "text/javascript", page->compressed.first(page->compressed.size() / 2), page->size}},
      {"decodes to more than recorded", {"/x.js", "text/javascript", page->compressed, page->size - 1}},
      {"decodes to less than recorded", {"/x.js", "text/javascript", page->compressed, page->size + 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Result<std::string> bytes = decode(row.asset);
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error().kind, ErrorKind::InternalError);
    EXPECT_THAT(bytes.error().detail, HasSubstr("/x.js"));
  }
}

}  // namespace
}  // namespace quarvell::ui
