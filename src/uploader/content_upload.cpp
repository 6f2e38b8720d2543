/*
 * Sends one file's content to the store it belongs to and then asks the server to finalise it.
 * Each pass of the outer loop asks how many bytes the server holds, opens the file there and sends
 * pieces until the content ends; a failed piece starts a new pass, so the server's count decides
 * where sending resumes. Finalising comes last, also when the status already reports the content
 * complete. Failures other than a failed piece end the upload at once.
 */
#include "uploader/content_upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "api/operations.h"
#include "api/requests.h"
#include "records/build_records.h"
#include "storage/chunk_file.h"

namespace quarvell::uploader {

namespace {

using api::Endpoint;

struct Endpoints {
  Endpoint status;
  Endpoint finalize;
};

Endpoints endpoints_of(ContentStore store) {
  if (store == ContentStore::Builds) return {Endpoint::BuildsUploadStatus, Endpoint::BuildsFinalizeUpload};
  return {Endpoint::BinariesUploadStatus, Endpoint::BinariesFinalizeUpload};
}

// The error number comes in as an argument, so building the text cannot overwrite errno before it
// is used.
AppError os_failure(std::string_view what, const std::filesystem::path& path, int error) {
  return file_error_text(std::string(what) + " " + path.string() + ": " +
                         storage::io_error_text(std::error_code(error, std::system_category())));
}

// An open file descriptor, closed on every way out.
struct FileHandle {
  int fd = -1;
  ~FileHandle() {
    if (fd >= 0) ::close(fd);
  }
};

Result<records::UploadStatus> upload_status(const api::ApiClient& client, Endpoint endpoint, std::int64_t repo,
                                            const std::string& hash) {
  // Without a token the call fails here and no request is made.
  if (!client.token()) return std::unexpected(AppError::not_authenticated());
  api::EndpointCall call(endpoint, {repo});
  call.query("hash", hash);
  auto data = api::request<records::UploadStatus>(client, call);
  if (!data) return std::unexpected(std::move(data.error()));
  return api::require_data(std::move(*data), api::NoData::Returned);
}

// The record in the reply is only checked for presence; its contents are dropped.
Result<void> finalize(const api::ApiClient& client, Endpoint endpoint, std::int64_t repo, const std::string& hash) {
  if (!client.token()) return std::unexpected(AppError::not_authenticated());
  api::EndpointCall call(endpoint, {repo});
  call.query("hash", hash);
  auto data = api::request<records::UploadBuildResult>(client, call);
  if (!data) return std::unexpected(std::move(data.error()));
  auto result = api::require_data(std::move(*data), api::NoData::Returned);
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

Result<records::UploadStatus> send_piece(const api::ApiClient& client, ContentStore store, std::int64_t repo,
                                         const std::string& hash, std::uint64_t offset, std::string bytes) {
  if (store == ContentStore::Builds) return api::upload_build_chunk(client, repo, hash, offset, std::move(bytes));
  return api::upload_binaries_chunk(client, repo, hash, offset, std::move(bytes));
}

// Reads until `room` bytes are in or the file ends; the number read.
Result<std::size_t> fill(int fd, char* data, std::size_t room, const std::filesystem::path& path) {
  std::size_t filled = 0;
  while (filled < room) {
    // One read may return fewer bytes than asked, so the loop continues behind what is already in.
    const ssize_t got = ::read(fd, data + filled, room - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_failure("read", path, errno));
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return filled;
}

}  // namespace

Result<void> upload_content(const api::ApiClient& client, ContentStore store, std::int64_t repo,
                            const ContentFile& file, const ContentUploadOptions& options) {
  const Endpoints endpoints = endpoints_of(store);
  // Lives outside the outer loop so that failures add up across passes; only an accepted piece
  // resets it.
  int attempts = 0;
  for (;;) {
    auto status = upload_status(client, endpoints.status, repo, file.hash);
    if (!status) return std::unexpected(std::move(status.error()));
    if (status->complete) break;
    std::uint64_t offset = status->received;

    FileHandle handle;
    handle.fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (handle.fd < 0) return std::unexpected(os_failure("open", file.path, errno));
    if (::lseek(handle.fd, static_cast<off_t>(offset), SEEK_SET) < 0)
      return std::unexpected(os_failure("seek", file.path, errno));
    // Empty content would give the piece loop nothing to send, so one empty piece goes out at
    // offset 0. Its failure is returned without another attempt.
    if (file.size == 0) {
      auto sent = send_piece(client, store, repo, file.hash, 0, {});
      if (!sent) return std::unexpected(std::move(sent.error()));
      break;
    }
    bool retry = false;
    for (;;) {
      if (options.cancel != nullptr && options.cancel->load()) return std::unexpected(options.cancel_error);
      // A piece no longer than what is left of the content: a small file
      // never costs a whole piece of memory.
      const std::uint64_t left = file.size > offset ? file.size - offset : 0;
      std::string buffer;
      Result<std::size_t> filled = 0;
      // With 70,000,000 bytes and nothing received, the pieces are 33,554,432, 33,554,432 and
      // 2,891,136 bytes. The callback can only return a length, so a read error is kept in
      // `filled` and looked at afterwards.
      buffer.resize_and_overwrite(static_cast<std::size_t>(std::min<std::uint64_t>(left, kContentPieceBytes)),
                                  [&](char* data, std::size_t room) {
                                    filled = fill(handle.fd, data, room, file.path);
                                    return filled ? *filled : 0;
                                  });
      if (!filled) return std::unexpected(std::move(filled.error()));
      // Reached when nothing is left of the content or the file has ended; `retry` is still false,
      // so finalising follows.
      if (*filled == 0) break;
      auto sent = send_piece(client, store, repo, file.hash, offset, std::move(buffer));
      if (!sent) {
        if (++attempts >= kMaxPieceAttempts) return std::unexpected(std::move(sent.error()));
        // The first failure waits 500 ms, the ninth in a row 4,500 ms; the tenth returns its error
        // above without waiting.
        const auto wait = kPieceBackoffStep * attempts;
        if (options.sleep) options.sleep(wait);
        else std::this_thread::sleep_for(wait);
        retry = true;
        break;
      }
      // The buffer was moved into the request, so the count from the read is what advances the
      // offset.
      offset += *filled;
      attempts = 0;
      if (options.on_piece) options.on_piece(file.base + offset);
    }
    if (!retry) break;
  }
  return finalize(client, endpoints.finalize, repo, file.hash);
}

}  // namespace quarvell::uploader
