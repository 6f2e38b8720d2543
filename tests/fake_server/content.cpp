/*
 * Makes file content from a seed and a byte offset alone, so a range can be produced without the
 * bytes before it and still match the whole file. Content is cut into 64-byte lines, each computed
 * separately.
 */
#include "fake_server/content.h"

#include <algorithm>
#include <cstring>

namespace quarvell::fake_server {
namespace {

std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30U)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27U)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31U);
}

// Half of every 64-byte line is a short run of text, so that compression
// has something to find, as it would in real project files.
constexpr std::uint64_t kLine = 64;
constexpr char kText[] = "Quarvell sample content line ";

void fill_line(std::uint64_t seed, std::uint64_t line, char* out) {
  std::uint64_t word = splitmix64(seed ^ splitmix64(line));
  for (std::uint64_t i = 0; i < kLine / 2; i += 8) {
    word = splitmix64(word);
    std::memcpy(out + i, &word, 8);
  }
  // The text's 29 characters, without the terminator, fill bytes 32 to 60.
  std::memcpy(out + kLine / 2, kText, kLine / 2 - 3);
  out[kLine - 3] = static_cast<char>('0' + line % 10);
  out[kLine - 2] = '\r';
  out[kLine - 1] = '\n';
}

}  // namespace

void fill_generated(std::uint64_t seed, std::uint64_t offset, std::span<char> out) {
  char line_buffer[kLine];
  std::size_t written = 0;
  while (written < out.size()) {
    const std::uint64_t at = offset + written;
    const std::uint64_t line = at / kLine;
    const std::uint64_t skip = at % kLine;
    fill_line(seed, line, line_buffer);
    const std::size_t n = std::min<std::size_t>(kLine - skip, out.size() - written);
    std::memcpy(out.data() + written, line_buffer + skip, n);
    written += n;
  }
}

std::string generated_bytes(std::uint64_t seed, std::uint64_t size) {
  std::string bytes(size, '\0');
  fill_generated(seed, 0, bytes);
  return bytes;
}

}  // namespace quarvell::fake_server
