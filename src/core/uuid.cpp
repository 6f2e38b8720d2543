#include "core/uuid.h"

#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <random>

#include "core/text.h"

namespace quarvell {

std::string new_uuid_v4() {
  return new_uuid_v4([](unsigned char* buffer, std::size_t size) -> long { return ::getrandom(buffer, size, 0); });
}

std::string new_uuid_v4(const RandomBytes& random_bytes) {
  std::array<unsigned char, 16> b{};
  std::size_t got = 0;
  // Interruptions and a pool not ready yet are retried a few times; a
  // source that keeps failing (a sandbox without the call) is given up.
  for (int attempt = 0; got < b.size() && attempt < 64; ++attempt) {
    const long n = random_bytes(b.data() + got, b.size() - got);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  if (got < b.size()) {
    std::uint64_t seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                         (static_cast<std::uint64_t>(::getpid()) << 32);
    try {
      std::random_device device;
      seed ^= (static_cast<std::uint64_t>(device()) << 32) | device();
    } catch (const std::exception&) {
      // The clock and the process id alone.
    }
    static std::atomic<std::uint64_t> calls{0};
    std::mt19937_64 generator(seed + calls.fetch_add(1) * 0x9E3779B97F4A7C15ULL);
    for (unsigned char& byte : b) byte = static_cast<unsigned char>(generator());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    append_hex_byte(out, b[i]);
  }
  return out;
}

}  // namespace quarvell
