// The escaping of server- and user-given texts for log lines: one record
// stays one line, and ordinary texts read as they are.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/text.h"

namespace quarvell {
namespace {

TEST(LogEscape, WritesControlCharactersAndStrayBytesAsEscapes) {
  using namespace std::string_literals;
  const std::pair<std::string, std::string> cases[] = {
      {"Content/Maps/Level 1.umap", "Content/Maps/Level 1.umap"},
      {"", ""},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xAE", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xAE"},
      {"a\\b \"q\" {}", "a\\b \"q\" {}"},
      {"a\nINFO forged line", "a\\nINFO forged line"},
      {"a\r\nb", "a\\r\\nb"},
      {"tab\there", "tab\\there"},
      {"nul\0after"s, "nul\\0after"},
      {"\x1B[31mred", "\\x1b[31mred"},
      {"\x7F\x01\x1F", "\\x7f\\x01\\x1f"},
      {"next\xC2\x85line", "next\\u{85}line"},
      {"\xC2\x9F\xC2\xA0", "\\u{9f}\xC2\xA0"},
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", "a\\u{2028}b\\u{2029}c"},
      {"bad \xFF\xFE end", "bad \\xff\\xfe end"},
      {"cut \xE6\x97", "cut \\xe6\\x97"},
      {"overlong \xC0\xAF", "overlong \\xc0\\xaf"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(log_escape(text), want) << want;
}

TEST(LogEscape, APathIsShownLossilyThenEscaped) {
  EXPECT_EQ(log_escape(std::filesystem::path("/work/ws/A\nB.uasset")), "/work/ws/A\\nB.uasset");
  EXPECT_EQ(log_escape(std::filesystem::path("/work/ws/\xFF.bin")), "/work/ws/\xEF\xBF\xBD.bin");
}

TEST(ClippedForMessage, KeepsShortTextsAndCutsLongOnesAtASequenceBoundary) {
  const std::string ellipsis = "\u2026";
  const std::string euro = "\u20ac";  // three bytes
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"max_file_size", "max_file_size"},
      {std::string(kQuotedInputBytes, 'a'), std::string(kQuotedInputBytes, 'a')},
      {std::string(kQuotedInputBytes + 1, 'a'), std::string(kQuotedInputBytes, 'a') + ellipsis},
      {std::string(100'000, 'a'), std::string(kQuotedInputBytes, 'a') + ellipsis},
      // 66 whole signs fill 198 bytes; the 67th would end past the limit.
      {[&] { std::string t; for (int k = 0; k < 100; ++k) t += euro; return t; }(),
       [&] { std::string t; for (int k = 0; k < 66; ++k) t += euro; return t + ellipsis; }()},
      // Bytes that are not UTF-8 are cut where the limit falls.
      {std::string(kQuotedInputBytes + 5, '\xff'), std::string(kQuotedInputBytes, '\xff') + ellipsis},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    EXPECT_EQ(clipped_for_message(c.text), c.want);
  }
}

TEST(HexText, ADigestIsLowerCaseTwoDigitsPerByte) {
  std::array<std::uint8_t, 32> bytes{};
  EXPECT_EQ(hex_text(bytes), std::string(64, '0'));
  bytes.fill(0xAB);
  std::string ab;
  for (int i = 0; i < 32; ++i) ab += "ab";
  EXPECT_EQ(hex_text(bytes), ab);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 8 + 1);
  EXPECT_EQ(hex_text(bytes).substr(0, 8), "01091119");
}

}  // namespace
}  // namespace quarvell

namespace quarvell {
namespace {

TEST(Utf8Check, AStrayOrCutSequenceIsFoundAtAnyPlaceInALongAsciiText) {
  // Long runs of ASCII are passed over several bytes at a time: a bad byte
  // must be seen wherever it falls in such a run, first or last of a word.
  struct Case {
    std::string piece;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"\xC3\xA9", true},            // é
      {"\xF0\x9F\x8E\xAE", true},    // a four-byte character
      {"\xFF", false},               // never a UTF-8 byte
      {"\x80", false},               // a continuation with no lead
      {"\xC3", false},               // a lead with no continuation
      {"\xE2\x82", false},           // a three-byte sequence cut short
      {"\xC0\xAF", false},           // an overlong form
      {"\xED\xA0\x80", false},       // a surrogate
  };
  for (const Case& c : cases) {
    for (std::size_t at = 0; at <= 17; ++at) {
      std::string text(at, 'a');
      text += c.piece;
      text.append(17 - at, 'b');
      EXPECT_EQ(is_valid_utf8(text), c.valid) << "piece " << log_escape(c.piece) << " at " << at;
      // At the very end too, where no whole word is left.
      EXPECT_EQ(is_valid_utf8(std::string(at, 'a') + c.piece), c.valid) << "at the end after " << at;
    }
  }
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8(std::string(1 << 16, 'x')));
}

}  // namespace
}  // namespace quarvell
