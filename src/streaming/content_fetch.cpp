/*
 * Sends one GET for a file's content, lets a sink take the reply body, and turns the outcome into
 * success or one classified failure. fetch_content submits the request, runs the sink's consume on
 * the calling thread, waits for the transfer, and only then reads the sink's failures.
 * fetch_content_preview drives it with an in-memory sink that may end the transfer on purpose, so
 * it asks that sink whether a failure was its own stop.
 */
#include "streaming/content_fetch.h"

#include <algorithm>
#include <chrono>
#include <future>

#include "api/endpoints.h"
#include "api/http_error.h"
#include "core/text.h"

namespace quarvell::streaming {

namespace {

// A named revision leaves the wording to map_http_error; otherwise the server's own error text is
// used if the body parses as one, else the status with the body, clipped either way.
AppError status_error(bool named_revision, const api::HttpResponse& response) {
  const std::string body = utf8_lossy(response.body);
  if (named_revision) return api::map_http_error(response.status, body);
  if (auto api_error = api::read_api_error(body)) return server_error(clipped_for_message(api_error->error));
  return server_error("HTTP " + api::status_text(response.status) + ": " + clipped_for_message(body));
}

FetchFailure fetch_failure(AppError error) { return {FetchFailure::Kind::Fetch, std::move(error), {}}; }

// Keeps the head of the decoded content and counts the rest, up to one
// byte beyond the head: then it stops the transfer.
class PreviewSink final : public ContentSink {
 public:
  explicit PreviewSink(std::size_t keep) : keep_(keep) {}
  std::optional<std::string> begin(const api::ResponseHead& head) override {
    if (api::is_zstd_reply(head.headers)) decoder_ = std::make_unique<api::ZstdStreamDecoder>();
    return std::nullopt;
  }
  std::optional<std::string> write(std::string_view bytes) override {
    received_ += bytes.size();
    // Counts bytes as they arrive, before decoding, so a compressed reply that decodes to little
    // or nothing still ends. For a keep_ of 65536 the bound is 65536 + 1024 + 65536 = 132096
    // bytes.
    if (received_ > transfer_bound(keep_)) return stop();
    if (!decoder_) return keep(bytes);
    auto failure = decoder_->feed(bytes, [&](std::string_view piece) { return keep(piece); });
    // A stop requested by keep also surfaces as a failure of feed; cut_ tells it apart, so a
    // deliberate stop is not recorded as bad zstd data.
    if (failure && !cut_) decode_failure_ = failure;
    return failure;
  }
  std::optional<std::string> finish() override {
    if (!decoder_) return std::nullopt;
    if (auto failure = decoder_->finish()) {
      decode_failure_ = failure;
      return failure;
    }
    return std::nullopt;
  }
  [[nodiscard]] const std::optional<std::string>& decode_failure() const override { return decode_failure_; }
  [[nodiscard]] const std::optional<std::string>& disk_failure() const override { return disk_failure_; }
  [[nodiscard]] bool cut() const { return cut_; }
  // The transfer bound can stop the read while size_ is still at or below keep_. With keep_ 100
  // and 40 bytes counted, the size reported is 101, so a cut preview is still reported as longer
  // than keep_.
  ContentPreview take() { return {std::move(head_), std::max<std::uint64_t>(size_, cut_ ? keep_ + 1 : 0), cut_}; }

 private:
  std::optional<std::string> stop() {
    cut_ = true;
    return "preview limit reached";
  }
  std::optional<std::string> keep(std::string_view piece) {
    size_ += piece.size();
    // With keep_ 10 and 8 bytes held, a 5-byte piece adds 2 to the head and brings size_ to 13,
    // which stops the read. Content of exactly keep_ bytes is not cut.
    if (head_.size() < keep_) head_.append(piece.substr(0, keep_ - head_.size()));
    if (size_ > keep_) return stop();
    return std::nullopt;
  }
  std::size_t keep_;
  std::unique_ptr<api::ZstdStreamDecoder> decoder_;
  std::string head_;
  std::uint64_t size_ = 0;
  std::uint64_t received_ = 0;
  bool cut_ = false;
  std::optional<std::string> decode_failure_;
  std::optional<std::string> disk_failure_;  // never: nothing is stored
};

}  // namespace

std::expected<void, FetchFailure> fetch_content(const api::ApiClient& client, std::string_view repo,
                                                std::string_view path, std::optional<std::int32_t> revision,
                                                std::shared_ptr<ContentSink> sink,
                                                std::shared_ptr<const std::atomic<bool>> cancel) {
  api::EndpointCall call(revision ? api::Endpoint::FilesContentRevision : api::Endpoint::FilesContent, {repo});
  call.query("path", path).query("revision", revision);
  auto target = call.path();
  if (!target) return std::unexpected(fetch_failure(std::move(target.error())));
  api::HttpRequest request;
  request.method = api::Method::Get;
  request.url = client.base_url() + *target;
  if (client.token()) request.headers.emplace_back("Authorization", "Bearer " + *client.token());
  request.headers.emplace_back("X-Accept-Compression", "zstd");
  request.limits = call.info().limits;
  request.sink = sink;
  request.cancel = std::move(cancel);

  std::future<api::HttpResult> pending = client.http()->submit(std::move(request));
  // Must come before pending.get(): a sink such as IncomingFile blocks the transfer in write once
  // its queue is full, and only consume empties it. The default consume returns at once, and the
  // get below does the waiting.
  sink->consume([&pending] { return pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  api::HttpResult result = pending.get();
  if (!result && result.error().cancelled) return std::unexpected(FetchFailure{FetchFailure::Kind::Cancelled, {}, {}});
  // The sink's failures are checked even when the transfer succeeded, since a queueing sink may
  // hit them after the last byte was accepted. They also come before the transport error, which
  // may only echo the sink's refusal to go on.
  if (sink->disk_failure()) return std::unexpected(FetchFailure{FetchFailure::Kind::Disk, {}, *sink->disk_failure()});
  if (sink->oversize_failure()) return std::unexpected(fetch_failure(server_error(*sink->oversize_failure())));
  if (sink->decode_failure())
    return std::unexpected(fetch_failure(server_error("Decompression failed: " + *sink->decode_failure())));
  if (result && result->status >= 200 && result->status <= 299) return {};
  if (result) return std::unexpected(fetch_failure(status_error(revision.has_value(), *result)));
  return std::unexpected(fetch_failure(api::failure_to_error(result.error())));
}

Result<ContentPreview> fetch_content_preview(const api::ApiClient& client, std::string_view repo,
                                             std::string_view path, std::int32_t revision, std::size_t keep,
                                             std::shared_ptr<const std::atomic<bool>> cancel) {
  auto sink = std::make_shared<PreviewSink>(keep);
  auto fetched = fetch_content(client, repo, path, revision, sink, std::move(cancel));
  if (!fetched && fetched.error().kind == FetchFailure::Kind::Cancelled)
    return std::unexpected(operation_cancelled("Download cancelled"));
  // A read stopped at the limit has all it needs.
  if (!fetched && !sink->cut()) return std::unexpected(std::move(fetched.error().error));
  return sink->take();
}

}  // namespace quarvell::streaming
