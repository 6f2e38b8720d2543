// zstd content as the server sends it (application level: the reply
// header "X-Content-Encoding: zstd", not an HTTP content coding), decoded
// by us with a cap on the output so a small hostile frame cannot fill
// memory or disk.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/http_engine.h"

namespace quarvell::api {

inline constexpr std::uint64_t kMaxDecompressedBytes = std::uint64_t{4} << 30;  // 4 GiB

// Whether a reply carries zstd content: its first "X-Content-Encoding" is
// exactly "zstd" (case matters; a value that is not visible ASCII counts as
// absent).
bool is_zstd_reply(const HeaderList& headers);

// Streaming form: `feed` pieces of the frame, each decoded piece goes to
// `out`; `finish` checks that the frame ended.
class ZstdStreamDecoder {
 public:
  using Output = std::function<std::optional<std::string>(std::string_view)>;
  explicit ZstdStreamDecoder(std::uint64_t cap = kMaxDecompressedBytes);
  ~ZstdStreamDecoder();
  ZstdStreamDecoder(const ZstdStreamDecoder&) = delete;
  ZstdStreamDecoder& operator=(const ZstdStreamDecoder&) = delete;

  std::optional<std::string> feed(std::string_view input, const Output& out);
  std::optional<std::string> finish();
  [[nodiscard]] std::uint64_t produced() const { return produced_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::uint64_t cap_;
  std::uint64_t produced_ = 0;
  bool frame_open_ = false;
};

}  // namespace quarvell::api
