// The fast chunker against a plain transcription of the cut rule, on random
// and structured data; the rule itself on its boundary cases.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/chunk_file.h"
#include "support/named_pipe.h"
#include "storage/rolling_hash.h"
#include "support/temp_dir.h"

namespace quarvell::storage {
namespace {
namespace fs = std::filesystem;

// The rule as plainly as it can be written: every byte rolls through the
// hash, a cut needs 256 KiB and the mask, or 4 MiB; the hash restarts at
// every cut.
std::vector<ChunkInfo> reference_chunks(const std::string& bytes) {
  std::vector<ChunkInfo> out;
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (bytes.empty()) return out;
  if (bytes.size() <= 262'144) return {{sha256_hex(data, bytes.size()), 0, bytes.size()}};
  RollingHash hash;
  std::uint64_t start = 0;
  std::uint64_t n = 0;
  for (std::uint64_t i = 0; i < bytes.size(); ++i) {
    const std::uint64_t h = hash.roll(data[i]);
    ++n;
    if (n >= 262'144 && (n >= 4'194'304 || (h & 0xFFFFF) == 0xFFFFF)) {
      out.push_back({sha256_hex(data + start, n), start, n});
      hash.reset();
      start = i + 1;
      n = 0;
    }
  }
  if (n > 0) out.push_back({sha256_hex(data + start, n), start, n});
  return out;
}

std::string random_bytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(size, '\0');
  for (std::size_t k = 0; k + 8 <= size; k += 8) {
    const std::uint64_t v = rng();
    std::memcpy(out.data() + k, &v, 8);
  }
  for (std::size_t k = size - size % 8; k < size; ++k) out[k] = static_cast<char>(rng());
  return out;
}

// Lines of words from a small vocabulary: the kind of content that
// compresses and repeats.
std::string text_like(std::size_t size, std::uint64_t seed) {
  static const char* const kWords[] = {"Actor", "Begin", "Object", "Class=", "Name=", "End", "Location=(X=",
                                       "0.000000", "Rotation", "\n", "  ", "StaticMesh", ",Y=", ")", "Tags"};
  std::mt19937_64 rng(seed);
  std::string out;
  out.reserve(size);
  while (out.size() < size) out += kWords[rng() % std::size(kWords)];
  out.resize(size);
  return out;
}

using quarvell::testing::TempDir;

fs::path write_file(const TempDir& dir, const std::string& name, const std::string& bytes) {
  std::ofstream(dir.path() / name, std::ios::binary) << bytes;
  return dir.path() / name;
}

std::vector<ChunkInfo> of_bytes(const std::string& bytes) {
  return chunk_bytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::uint64_t direct_window_hash(const std::uint8_t* window) {
  std::uint64_t h = 0;
  for (std::size_t k = 0; k < 48; ++k) h = (mul_mod(h, kBase) + window[k]) % kModulus;
  return h;
}

TEST(RollingHash, AFullWindowHashesItsLast48BytesAsAPolynomial) {
  const std::string bytes = random_bytes(4096, 1);
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  RollingHash hash;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::uint64_t h = hash.roll(data[i]);
    ASSERT_LT(h, kModulus);
    if (i >= 47) {
      ASSERT_EQ(h, direct_window_hash(data + i - 47)) << "at " << i;
    }
  }
  hash.reset();
  EXPECT_EQ(hash.hash(), 0U);
  EXPECT_FALSE(hash.full());
  // After a reset the first bytes hash as if zeros preceded them.
  std::uint8_t window[48] = {};
  window[47] = 0xAB;
  EXPECT_EQ(hash.roll(0xAB), direct_window_hash(window));
}

TEST(ChunkRule, BoundaryCases) {
  // A window that meets the mask, taken from random data, placed so that
  // its last byte is the 262,144th of the file.
  const std::string pool = random_bytes(16 << 20, 99);
  const auto* pool_data = reinterpret_cast<const std::uint8_t*>(pool.data());
  const std::size_t hit = find_boundary(pool_data, 48, pool.size());
  ASSERT_LT(hit, pool.size());
  const std::string window = pool.substr(hit - 47, 48);
  std::string cut_at_minimum = random_bytes(262'144 - 48, 5) + window + "x";

  struct Row {
    std::string name;
    std::string bytes;
    std::vector<std::uint64_t> lengths;
  };
  const std::vector<Row> rows = {
      {"empty file: no chunk", "", {}},
      {"one byte", "a", {1}},
      {"exactly 256 KiB: one chunk", random_bytes(262'144, 2), {262'144}},
      {"256 KiB + 1 without the mask at the minimum: one chunk", random_bytes(262'145, 3), {262'145}},
      {"256 KiB + 1 with the mask at the minimum: 256 KiB and 1", cut_at_minimum, {262'144, 1}},
      {"10,000,000 zeros: two maximal chunks and the rest", std::string(10'000'000, '\0'),
       {4'194'304, 4'194'304, 1'611'392}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto chunks = of_bytes(row.bytes);
    std::vector<std::uint64_t> lengths;
    std::uint64_t offset = 0;
    for (const ChunkInfo& c : chunks) {
      lengths.push_back(c.length);
      EXPECT_EQ(c.offset, offset);
      offset += c.length;
      EXPECT_THAT(c.hash, ::testing::MatchesRegex("[0-9a-f]{64}"));
    }
    EXPECT_EQ(lengths, row.lengths);
    EXPECT_EQ(chunks, reference_chunks(row.bytes));
  }
}

// Every position in [from, to) where a cut may fall, by repeated searches.
std::vector<std::size_t> all_hits(const std::string& bytes, std::size_t from, std::size_t to, SearchPath path) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::vector<std::size_t> hits;
  while (from < to) {
    const std::size_t hit = find_boundary(data, from, to, path);
    if (hit >= to) break;
    hits.push_back(hit);
    from = hit + 1;
  }
  return hits;
}

TEST(ChunkRule, EverySearchPathFindsThePortablePositions) {
  std::vector<std::pair<std::string, SearchPath>> paths;
  if (search_path_available(SearchPath::Avx2)) paths.emplace_back("AVX2", SearchPath::Avx2);
  if (search_path_available(SearchPath::Avx512Ifma)) paths.emplace_back("AVX-512 IFMA", SearchPath::Avx512Ifma);
  if (paths.empty()) GTEST_SKIP() << "no vector path on this processor";
  // A window that meets the mask, repeated: a hit every 48 bytes, in every
  // lane and every group of steps.
  const std::string pool = random_bytes(8 << 20, 61);
  const auto* pool_data = reinterpret_cast<const std::uint8_t*>(pool.data());
  const std::size_t hit = find_boundary(pool_data, 48, pool.size(), SearchPath::Portable);
  ASSERT_LT(hit, pool.size());
  std::string dense;
  while (dense.size() < 96 * 1024) dense += pool.substr(hit - 47, 48);
  const std::vector<std::pair<std::string, std::string>> inputs = {
      {"random", random_bytes(8 << 20, 62)},
      {"text-like", text_like(2 << 20, 63)},
      {"zeros", std::string(1 << 20, '\0')},
      {"a hit every 48 bytes", dense},
  };
  for (const auto& [name, bytes] : inputs) {
    SCOPED_TRACE(name);
    // Ranges of many lengths and alignments, so that lanes, their remainder
    // and blocks shorter than the lanes need are all met.
    for (const auto& [from, to] : std::vector<std::pair<std::size_t, std::size_t>>{
             {48, bytes.size()}, {49, bytes.size() - 3}, {1000, 1000 + 4095}, {777, 777 + 65'536 + 13},
             {5000, 5000 + 4096 + 7}, {48, 48 + 100}, {300, 300 + 2048}, {301, 301 + 2047}}) {
      SCOPED_TRACE(std::to_string(from) + ".." + std::to_string(to));
      const auto expected = all_hits(bytes, from, to, SearchPath::Portable);
      for (const auto& [path_name, path] : paths) EXPECT_EQ(all_hits(bytes, from, to, path), expected) << path_name;
    }
  }
}

TEST(ChunkRule, FastChunkerEqualsTheReferenceOnRandomAndStructuredData) {
  std::string mixed = random_bytes(3 << 20, 11);
  mixed += std::string(9'000'000, '\0');  // a zero run longer than two maximal chunks
  mixed += text_like(5 << 20, 12);
  mixed += random_bytes(2 << 20, 13);
  std::string repeated;  // the same 300 KiB block over and over: cuts repeat with it
  const std::string block = random_bytes(300 * 1024, 14);
  while (repeated.size() < (12 << 20)) repeated += block;
  const std::vector<std::pair<std::string, std::string>> inputs = {
      {"random 20 MiB", random_bytes(20 << 20, 10)},
      {"random, zeros, text, random", mixed},
      {"text-like 9 MiB", text_like(9 << 20, 15)},
      {"repeated block", repeated},
      {"random, minimum + 47", random_bytes(262'144 + 47, 16)},
      {"random, maximum + minimum", random_bytes(4'194'304 + 262'144, 17)},
  };
  for (const auto& [name, bytes] : inputs) {
    SCOPED_TRACE(name);
    EXPECT_EQ(of_bytes(bytes), reference_chunks(bytes));
  }
}

TEST(ChunkFile, ReadsFilesAsTheRuleSaysAndHandsOverTheBytesItHashed) {
  TempDir dir{"quarvell-chunk"};
  // Larger than a maximal chunk several times, so cuts fall across reads.
  std::string big = random_bytes(21 << 20, 21) + std::string(5 << 20, '\0') + text_like(11 << 20, 22);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"empty", ""},
      {"small", random_bytes(1000, 23)},
      {"exactly 256 KiB", random_bytes(262'144, 24)},
      {"big", big},
  };
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    const fs::path path = write_file(dir, name, bytes);
    const auto expected = reference_chunks(bytes);
    const auto chunks = chunk_file(path);
    ASSERT_TRUE(chunks.has_value()) << chunks.error().message();
    EXPECT_EQ(*chunks, expected);
    // Alone, with buffers given back and used again (no bytes of an
    // earlier chunk may stay in them), and with the search over threads.
    ChunkBuffers buffers(2);
    for (const auto& [way, pool, threads] : std::vector<std::tuple<std::string, ChunkBuffers*, unsigned>>{
             {"alone", nullptr, 1}, {"buffers used again", &buffers, 1}, {"4 threads", &buffers, 4}}) {
      SCOPED_TRACE(way);
      std::vector<ChunkInfo> handed;
      const auto listed = chunk_file(
          path,
          [&](ChunkInfo info, std::string chunk) {
            EXPECT_EQ(chunk, bytes.substr(info.offset, info.length)) << info.offset;
            handed.push_back(std::move(info));
            if (pool != nullptr) pool->give(std::move(chunk));
            return true;
          },
          nullptr, pool, threads);
      ASSERT_TRUE(listed.has_value()) << listed.error().message();
      EXPECT_EQ(*listed, expected);
      EXPECT_EQ(handed, expected);
    }
  }
}

TEST(ChunkRule, ASearchSplitOverThreadsJoinsIntoTheSerialCuts) {
  // Random and text-like bytes, a zero run cut only by the maximum, and a
  // window that meets the mask repeated (a candidate every 48 bytes, more
  // than a part keeps).
  const std::string pool = random_bytes(4 << 20, 71);
  const auto* pool_data = reinterpret_cast<const std::uint8_t*>(pool.data());
  const std::size_t hit = find_boundary(pool_data, 48, pool.size());
  ASSERT_LT(hit, pool.size());
  std::string bytes = random_bytes(4 << 20, 72);
  bytes += text_like(2 << 20, 73);
  bytes += std::string(5 << 20, '\0');
  while (bytes.size() < (11 << 20) + 300 * 1024) bytes += pool.substr(hit - 47, 48);
  bytes += random_bytes(2 << 20, 74);
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto serial = chunk_bytes(data, bytes.size());
  ASSERT_GE(serial.size(), 3U);
  const std::uint64_t first_cut = serial[0].length;
  const std::vector<std::pair<std::string, std::size_t>> regions = {
      {"regions smaller than the minimum chunk", 250'000},
      {"a cut on a region boundary", first_cut},
      {"a cut one byte into a region", first_cut - 1},
      {"1 MiB", 1 << 20},
      {"7 MiB + 3", (7 << 20) + 3},
      {"all at once", bytes.size()},
  };
  for (const auto& [name, region] : regions) {
    for (const unsigned threads : {2U, 3U, 8U}) {
      SCOPED_TRACE(name + ", " + std::to_string(threads) + " threads");
      EXPECT_EQ(chunk_bytes(data, bytes.size(), threads, region), serial);
    }
  }
}

TEST(ChunkFile, AConsumerThatAsksToStopEndsTheReadWithNoList) {
  TempDir dir{"quarvell-chunk"};
  for (const std::size_t size : {std::size_t{1000}, std::size_t{12} << 20}) {
    SCOPED_TRACE(size);
    const fs::path path = write_file(dir, "file", random_bytes(size, 25));
    std::size_t calls = 0;
    const auto chunks = chunk_file(path, [&](ChunkInfo, std::string) { return ++calls < 1; });
    ASSERT_FALSE(chunks.has_value());
    EXPECT_EQ(chunks.error(), std::make_error_code(std::errc::operation_canceled));
    EXPECT_EQ(calls, 1U);
  }
}

// What a split search holds beyond a buffer per thread comes out of the
// room its caller lends: one loan for the whole read, on as many threads
// as fit (the file read alone when none do), given back however the read
// ends; the cuts are the same whatever it got.
TEST(ChunkFile, ASplitSearchHoldsOnlyWhatTheRoomLendsAndGivesItBack) {
  class Room final : public HeldBytes {
   public:
    explicit Room(std::size_t cap) : cap_(cap) {}
    bool try_take(std::size_t n) override {
      if (held + n > cap_) return false;
      held += n;
      loans.push_back(n);
      return true;
    }
    void give(std::size_t n) override { held -= n; }
    std::size_t held = 0;
    std::vector<std::size_t> loans;

   private:
    std::size_t cap_;
  };
  TempDir dir{"quarvell-chunk"};
  const std::string bytes = random_bytes(40 << 20, 81);
  const fs::path path = write_file(dir, "big", bytes);
  const auto expected = of_bytes(bytes);
  // The read with room to spare, then again with less room than it took.
  const auto read = [&](Room& room, std::size_t stop_after) {
    std::size_t handed = 0;
    return chunk_file(
        path, [&](ChunkInfo, std::string) { return ++handed < stop_after; }, nullptr, nullptr, 8, &room);
  };
  Room plenty(SIZE_MAX);
  ASSERT_EQ(read(plenty, SIZE_MAX), expected);
  ASSERT_EQ(plenty.loans.size(), 1U);
  EXPECT_EQ(plenty.held, 0U);

  struct Row {
    std::string name;
    std::size_t cap;
    std::size_t stop_after;
    std::size_t most_lent;  // 0: nothing may be lent
  };
  const std::vector<Row> rows = {
      {"less room than all threads need", plenty.loans[0] - 1, SIZE_MAX, plenty.loans[0] - 1},
      {"no room", 0, SIZE_MAX, 0},
      {"a consumer that stops the read", SIZE_MAX, 3, plenty.loans[0]},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Room room(row.cap);
    const auto chunks = read(room, row.stop_after);
    if (row.stop_after == SIZE_MAX) {
      EXPECT_EQ(chunks, expected);
    } else {
      EXPECT_EQ(chunks, std::unexpected(std::make_error_code(std::errc::operation_canceled)));
    }
    EXPECT_EQ(room.held, 0U) << "the loan is given back";
    if (row.most_lent == 0) {
      EXPECT_TRUE(room.loans.empty());
    } else {
      ASSERT_EQ(room.loans.size(), 1U);
      EXPECT_LE(room.loans[0], row.most_lent);
    }
  }
}

TEST(ChunkFile, OneInsertedByteChangesOnlyTheChunkItFallsIn) {
  const std::string original = random_bytes(12 << 20, 31);
  std::string edited = original;
  edited.insert(1000, 1, 'Z');
  const auto before = of_bytes(original);
  const auto after = of_bytes(edited);
  ASSERT_GE(before.size(), 3U);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_NE(after[0].hash, before[0].hash);
  EXPECT_EQ(after[0].length, before[0].length + 1);
  for (std::size_t k = 1; k < before.size(); ++k) {
    EXPECT_EQ(after[k].hash, before[k].hash) << k;
    EXPECT_EQ(after[k].offset, before[k].offset + 1) << k;
    EXPECT_EQ(after[k].length, before[k].length) << k;
  }
}

TEST(ChunkFile, OpenAndReadErrorsComeBackWithNoChunks) {
  TempDir dir{"quarvell-chunk"};
  struct Row {
    std::string name;
    fs::path path;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"missing file", dir.path() / "absent.bin", "No such file or directory (os error 2)"},
      {"a folder", dir.path(), "Is a directory (os error 21)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto chunks = chunk_file(row.path);
    ASSERT_FALSE(chunks.has_value());
    EXPECT_EQ(io_error_text(chunks.error()), row.text);
  }
}

// A named pipe selected for a check-in would hold the open until some
// program wrote to it, beyond any cancel: it is refused unread.
TEST(ChunkFile, ANamedPipeIsRefusedWithoutWaitingForAWriter) {
  TempDir dir{"quarvell-chunk"};
  const quarvell::testing::NamedPipe pipe(dir.path() / "pipe.bin");
  std::expected<std::vector<ChunkInfo>, std::error_code> chunks;
  EXPECT_TRUE(pipe.finishes_alone([&] { chunks = chunk_file(pipe.path()); }));
  ASSERT_FALSE(chunks.has_value());
  EXPECT_EQ(io_error_text(chunks.error()), "not a regular file (a named pipe, socket or device)");
}

}  // namespace
}  // namespace quarvell::storage
