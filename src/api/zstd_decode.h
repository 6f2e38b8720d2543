// zstd content as the server sends it (application level: the reply
// header "X-Content-Encoding: zstd", not an HTTP content coding), decoded
// by us with a cap on the output so a small hostile frame cannot fill
// memory or disk.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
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

// The texts: "Decompression failed: <zstd error>" and
// "decompressed output exceeds <cap> byte limit (possible decompression bomb)".
std::expected<std::string, std::string> decompress_bytes(std::string_view frame,
                                                         std::uint64_t cap = kMaxDecompressedBytes);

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

// A sink that writes a 2xx reply body to `target` through a temporary file
// next to it, renamed into place at the end; decodes zstd content when the
// reply says so. On any failure the temporary is removed and `target` is
// left as it was. `decode_failure()` tells a bad frame from a disk error.
class FileSink : public BodySink {
 public:
  explicit FileSink(std::filesystem::path target);
  ~FileSink() override;
  std::optional<std::string> begin(const ResponseHead& head) override;
  std::optional<std::string> write(std::string_view bytes) override;
  std::optional<std::string> finish() override;

  [[nodiscard]] const std::optional<std::string>& decode_failure() const { return decode_failure_; }
  [[nodiscard]] std::uint64_t bytes_written() const { return written_; }
  [[nodiscard]] std::uint64_t network_bytes() const { return received_; }

 private:
  std::optional<std::string> write_plain(std::string_view bytes);
  std::filesystem::path target_;
  std::filesystem::path temporary_;
  int fd_ = -1;
  std::unique_ptr<ZstdStreamDecoder> decoder_;
  std::optional<std::string> decode_failure_;
  std::uint64_t written_ = 0;
  std::uint64_t received_ = 0;
  bool done_ = false;
};

}  // namespace quarvell::api
