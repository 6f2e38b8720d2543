#include "api/zstd_decode.h"

#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/replace_file.h"
#include "storage/compression.h"

namespace quarvell::api {

namespace {

// Both texts are the storage error's display form; the content downloads
// wrap that form once more in their own "Decompression failed: ".
std::string bomb_text(std::uint64_t cap) {
  return "Decompression failed: decompressed output exceeds " + std::to_string(cap) + " byte limit (possible decompression bomb)";
}

std::string zstd_text(std::size_t code) { return std::string("Decompression failed: ") + ZSTD_getErrorName(code); }

bool visible_ascii(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c >= 0x7F) return false;
  }
  return true;
}

std::atomic<std::uint64_t> temp_counter{0};

}  // namespace

bool is_zstd_reply(const HeaderList& headers) {
  const auto value = find_header(headers, "X-Content-Encoding");
  return value && visible_ascii(*value) && *value == "zstd";
}

struct ZstdStreamDecoder::State {
  ZSTD_DStream* stream = ZSTD_createDStream();
  std::vector<char> out = std::vector<char>(ZSTD_DStreamOutSize());
  ~State() { ZSTD_freeDStream(stream); }
};

ZstdStreamDecoder::ZstdStreamDecoder(std::uint64_t cap) : state_(std::make_unique<State>()), cap_(cap) {
  ZSTD_initDStream(state_->stream);
}

ZstdStreamDecoder::~ZstdStreamDecoder() = default;

std::optional<std::string> ZstdStreamDecoder::feed(std::string_view input, const Output& out) {
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  while (in.pos < in.size) {
    ZSTD_outBuffer buffer{state_->out.data(), state_->out.size(), 0};
    const std::size_t code = ZSTD_decompressStream(state_->stream, &buffer, &in);
    if (ZSTD_isError(code)) return zstd_text(code);
    frame_open_ = code != 0;
    if (buffer.pos > 0) {
      if (produced_ + buffer.pos > cap_) return bomb_text(cap_);
      produced_ += buffer.pos;
      if (auto failure = out(std::string_view(state_->out.data(), buffer.pos))) return failure;
    }
  }
  // Output may still be buffered inside the decoder with no input left.
  for (;;) {
    ZSTD_outBuffer buffer{state_->out.data(), state_->out.size(), 0};
    ZSTD_inBuffer none{nullptr, 0, 0};
    const std::size_t code = ZSTD_decompressStream(state_->stream, &buffer, &none);
    if (ZSTD_isError(code)) return zstd_text(code);
    if (buffer.pos == 0) break;
    frame_open_ = code != 0;
    if (produced_ + buffer.pos > cap_) return bomb_text(cap_);
    produced_ += buffer.pos;
    if (auto failure = out(std::string_view(state_->out.data(), buffer.pos))) return failure;
  }
  return std::nullopt;
}

std::optional<std::string> ZstdStreamDecoder::finish() {
  if (frame_open_) return std::string("Decompression failed: incomplete zstd frame");
  return std::nullopt;
}

std::expected<std::string, std::string> decompress_bytes(std::string_view frame, std::uint64_t cap) {
  auto plain = storage::decompress_bytes(frame, cap);
  if (!plain) return std::unexpected(storage::error_text(plain.error()));
  return std::move(*plain);
}

FileSink::FileSink(std::filesystem::path target) : target_(std::move(target)) {}

FileSink::~FileSink() {
  if (fd_ >= 0) ::close(fd_);
  if (!done_ && !temporary_.empty()) {
    std::error_code ignored;
    std::filesystem::remove(temporary_, ignored);
  }
}

std::optional<std::string> FileSink::begin(const ResponseHead& head) {
  if (is_zstd_reply(head.headers)) decoder_ = std::make_unique<ZstdStreamDecoder>();
  temporary_ = target_;
  temporary_ += ".download-" + std::to_string(::getpid()) + "-" + std::to_string(temp_counter.fetch_add(1));
  fd_ = open_new_file(temporary_, 0644);
  if (fd_ < 0) {
    const int error = errno;
    temporary_.clear();
    return "create " + target_.string() + ": " + std::strerror(error);
  }
  return std::nullopt;
}

std::optional<std::string> FileSink::write_plain(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return "write " + temporary_.string() + ": " + std::strerror(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    written_ += static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

std::optional<std::string> FileSink::write(std::string_view bytes) {
  received_ += bytes.size();
  if (!decoder_) return write_plain(bytes);
  std::optional<std::string> disk_failure;
  auto failure = decoder_->feed(bytes, [&](std::string_view piece) {
    disk_failure = write_plain(piece);
    return disk_failure;
  });
  if (failure && !disk_failure) decode_failure_ = failure;
  return failure;
}

std::optional<std::string> FileSink::finish() {
  if (decoder_) {
    if (auto failure = decoder_->finish()) {
      decode_failure_ = failure;
      return failure;
    }
  }
  // On disk before it replaces the old file, so a crash never leaves a
  // truncated file under the target's name.
  const int synced = ::fsync(fd_);
  const int sync_errno = errno;
  const int closed = ::close(fd_);
  const int close_errno = errno;
  fd_ = -1;
  if (synced != 0 || closed != 0)
    return "write " + temporary_.string() + ": " + std::strerror(synced != 0 ? sync_errno : close_errno);
  fd_ = -1;
  std::error_code ec;
  std::filesystem::rename(temporary_, target_, ec);
  if (ec) return "rename " + temporary_.string() + ": " + ec.message();
  done_ = true;
  return std::nullopt;
}

}  // namespace quarvell::api
