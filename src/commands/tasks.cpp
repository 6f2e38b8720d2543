// The task board: tasks, columns, assignees, file links, task comments,
// attachments and the assignee picker. Every command is a row; the two
// attachment transfers carry raw bytes and send their requests themselves.
#include <array>
#include <memory>

#include "api/api_client.h"
#include "api/http_engine.h"
#include "api/http_error.h"
#include "commands/helpers.h"
#include "commands/server_rows.h"
#include "records/collab_records.h"
#include "records/server_records.h"

namespace quarvell::commands::server {

namespace {

using records::AttachmentInfo;
using records::BoardInfo;
using records::TaskCardInfo;
using records::TaskColumnInfo;
using records::TaskCommentInfo;
using records::TaskUser;

// The transfers report a failed exchange by the client's own message
// alone, without the causes the other commands append (a refused
// certificate is told whole, as on every road).
AppError transfer_failure(const api::HttpFailure& failure) { return api::brief_network_error(failure); }

Outcome upload_attachment(const CommandSpec& spec, const Call& call) {
  auto ready = prepare(spec, call);
  if (!ready) return std::unexpected(std::move(ready.error()));
  const api::ApiClient& client = ready->client;

  api::HttpRequest request;
  request.method = api::Method::Post;
  request.url = client.address_of(ready->target);
  request.headers.emplace_back("Authorization", "Bearer " + *client.token());
  request.headers.emplace_back("Content-Type", "application/octet-stream");
  request.body = std::move(ready->args.values.back().text);  // `data`, the last argument
  request.limits = api::endpoint_info(spec.endpoint).limits;
  request.max_body_bytes = api::endpoint_info(spec.endpoint).max_reply_bytes;
  api::HttpResult result = client.http()->perform(std::move(request));
  if (!result) {
    const api::HttpFailure& failure = result.error();
    if (failure.status != 0 && (failure.status < 200 || failure.status > 299))
      return std::unexpected(failed(api::map_http_error(failure.status, "")));
    return std::unexpected(failed(transfer_failure(failure)));
  }
  if (result->status < 200 || result->status > 299) return std::unexpected(failed(api::response_to_error(*result)));
  auto data = records::read_api_data<AttachmentInfo>(result->body);
  if (!data) return std::unexpected(failed(transfer_failure(api::decode_failure(data.error()))));
  if (!*data) return std::unexpected(failed(server_error("No data returned")));
  return records::to_json(**data);
}

// The most attachment content the client fetches. The page gets the bytes
// as a JSON array of numbers (up to four characters a byte) and the shell
// copies that text on its way to the page, about fifteen times the
// attachment's size in all; the page shows the content only as an image.
constexpr std::uint64_t kMaxAttachmentContentBytes = std::uint64_t{16} << 20;

// `declared`: the size the reply gave, 0 when it gave none.
AppError attachment_too_large(std::uint64_t declared) {
  std::string text = "attachment larger than " + std::to_string(kMaxAttachmentContentBytes >> 20) + " MiB";
  if (declared > 0) text += " (" + std::to_string(declared) + " bytes)";
  return file_error_text(text + ": not fetched");
}

// The attachment's bytes written straight into the reply text, a JSON
// array of their values, as they arrive: the bytes themselves are never
// held, only the text the page gets (at most four characters a byte). A
// body beyond kMaxAttachmentContentBytes is refused: at once when its
// length is declared, else once that much has arrived.
class ByteArrayText final : public api::BodySink {
 public:
  std::optional<std::string> begin(const api::ResponseHead& head) override {
    if (const auto announced = api::declared_length(head.headers)) {
      if (*announced > kMaxAttachmentContentBytes) return refuse(*announced);
      text_.reserve(static_cast<std::size_t>(*announced * 4 + 2));
    }
    text_.push_back('[');
    return std::nullopt;
  }
  std::optional<std::string> write(std::string_view bytes) override {
    static const auto kNumbers = [] {
      std::array<std::string, 256> numbers;
      for (int b = 0; b < 256; ++b) numbers[b] = std::to_string(b);
      return numbers;
    }();
    received_ += bytes.size();
    if (received_ > kMaxAttachmentContentBytes) return refuse(0);
    for (const char byte : bytes) {
      if (text_.size() > 1) text_.push_back(',');
      text_ += kNumbers[static_cast<unsigned char>(byte)];
    }
    return std::nullopt;
  }
  std::optional<std::string> finish() override {
    text_.push_back(']');
    return std::nullopt;
  }
  std::string take() { return std::move(text_); }
  // Set when the body went beyond the bound.
  [[nodiscard]] const std::optional<AppError>& refused() const { return refused_; }

 private:
  std::optional<std::string> refuse(std::uint64_t declared) {
    refused_ = attachment_too_large(declared);
    text_ = std::string();
    return refused_->detail;
  }

  std::uint64_t received_ = 0;
  std::string text_;
  std::optional<AppError> refused_;
};

Outcome attachment_content(const CommandSpec& spec, const Call& call) {
  auto ready = prepare(spec, call);
  if (!ready) return std::unexpected(std::move(ready.error()));
  const api::ApiClient& client = ready->client;

  api::HttpRequest request;
  request.method = api::Method::Get;
  request.url = client.address_of(ready->target);
  request.headers.emplace_back("Authorization", "Bearer " + *client.token());
  auto text = std::make_shared<ByteArrayText>();
  request.sink = text;
  api::HttpResult result = client.http()->perform(std::move(request));
  if (text->refused()) return std::unexpected(failed(*text->refused()));
  // Any status but 2xx is "HTTP {status}", whatever the body says; 401
  // included.
  const auto status_failure = [](std::uint16_t status) {
    return std::unexpected(failed(server_error("HTTP " + api::status_text(status))));
  };
  if (!result) {
    const api::HttpFailure& failure = result.error();
    if (failure.status != 0 && (failure.status < 200 || failure.status > 299)) return status_failure(failure.status);
    return std::unexpected(failed(transfer_failure(failure)));
  }
  if (result->status < 200 || result->status > 299) return status_failure(result->status);
  return text->take();
}

const CommandSpec kTaskCommands[] = {
    {.name = "get_board",
     .endpoint = E::TasksBoard,
     .args = {id("repoId")},
     .reply = record<BoardInfo>},
    {.name = "create_task",
     .endpoint = E::TaskCreate,
     .args = {id("repoId"), text("title"), optional(text("description")), optional(text("priority")),
              optional(texts("labels")), optional(id("columnId")), optional(text("dueDate")), optional(text("origin")),
              optional(ids("assigneeIds"))},
     .body = BodyStyle::Complete,
     .keys = {{"assignee_ids", "assigneeIds"}, {"column_id", "columnId"}, {"description", "description"},
              {"due_date", "dueDate"}, {"labels", "labels"}, {"origin", "origin"}, {"priority", "priority"},
              {"title", "title"}},
     .reply = record<TaskCardInfo>},
    {.name = "update_task",
     .endpoint = E::TaskUpdate,
     .args = {id("repoId"), id("taskId"), optional(text("title")), optional(text("description")),
              optional(text("priority")), optional(texts("labels")), optional(id("columnId")), optional(i32("position")),
              optional(text("dueDate")), optional(flag("clearDueDate"))},
     .body = BodyStyle::Partial,
     .keys = {{"clear_due_date", "clearDueDate", true}, {"column_id", "columnId"}, {"description", "description"},
              {"due_date", "dueDate"}, {"labels", "labels"}, {"position", "position"}, {"priority", "priority"},
              {"title", "title"}},
     .reply = record<TaskCardInfo>},
    {.name = "delete_task",
     .endpoint = E::TaskDelete,
     .args = {id("repoId"), id("taskId")},
     .reply = nothing},
    {.name = "set_task_assignees",
     .endpoint = E::TaskAssignees,
     .args = {id("repoId"), id("taskId"), ids("userIds")},
     .body = BodyStyle::Complete,
     .keys = {{"user_ids", "userIds"}},
     .reply = record<TaskCardInfo>},
    {.name = "create_task_column",
     .endpoint = E::TaskColumnCreate,
     .args = {id("repoId"), text("name"), optional(i32("position")), optional(flag("isReviewTarget")),
              optional(flag("isDone"))},
     .body = BodyStyle::Complete,
     .keys = {{"is_done", "isDone"}, {"is_review_target", "isReviewTarget"}, {"name", "name"}, {"position", "position"}},
     .reply = record<TaskColumnInfo>},
    {.name = "update_task_column",
     .endpoint = E::TaskColumnUpdate,
     .args = {id("repoId"), id("columnId"), optional(text("name")), optional(i32("position")),
              optional(flag("isReviewTarget")), optional(flag("isDone"))},
     .body = BodyStyle::Partial,
     .keys = {{"is_done", "isDone"}, {"is_review_target", "isReviewTarget"}, {"name", "name"}, {"position", "position"}},
     .reply = nothing},
    {.name = "delete_task_column",
     .endpoint = E::TaskColumnDelete,
     .args = {id("repoId"), id("columnId")},
     .reply = nothing},
    {.name = "add_task_link",
     .endpoint = E::TaskLinkAdd,
     .args = {id("repoId"), id("taskId"), text("filePath")},
     .body = BodyStyle::Complete,
     .keys = {{"file_path", "filePath"}},
     .reply = record<TaskCardInfo>},
    {.name = "remove_task_link",
     .endpoint = E::TaskLinkRemove,
     .args = {id("repoId"), id("taskId"), text("filePath")},
     .body = BodyStyle::Complete,
     .keys = {{"file_path", "filePath"}},
     .reply = record<TaskCardInfo>},
    {.name = "list_task_comments",
     .endpoint = E::TaskComments,
     .args = {id("repoId"), id("taskId")},
     .reply = list<TaskCommentInfo>},
    {.name = "add_task_comment",
     .endpoint = E::TaskCommentAdd,
     .args = {id("repoId"), id("taskId"), text("body")},
     .body = BodyStyle::Complete,
     .keys = {{"body", "body"}},
     .reply = record<TaskCommentInfo>},
    {.name = "list_task_attachments",
     .endpoint = E::TaskAttachments,
     .args = {id("repoId"), id("taskId")},
     .reply = list<AttachmentInfo>},
    {.name = "upload_task_attachment",
     .endpoint = E::TaskAttachmentUpload,
     .args = {id("repoId"), id("taskId"), text("filename"), text("mime"), bytes("data")},
     .query = {{"filename", "filename", Encoding::Form}, {"mime", "mime", Encoding::Form}},
     .handler = upload_attachment},
    {.name = "get_attachment_content",
     .endpoint = E::TaskAttachmentContent,
     .args = {id("repoId"), id("attId")},
     .handler = attachment_content},
    {.name = "set_attachment_cover",
     .endpoint = E::TaskAttachmentCover,
     .args = {id("repoId"), id("attId")},
     .reply = nothing},
    {.name = "delete_attachment",
     .endpoint = E::TaskAttachmentDelete,
     .args = {id("repoId"), id("attId")},
     .reply = nothing},
    {.name = "list_assignable_users",
     .endpoint = E::TasksAssignableUsers,
     .args = {id("repoId")},
     .reply = list<TaskUser>},
};

}  // namespace

std::span<const CommandSpec> task_commands() { return kTaskCommands; }

}  // namespace quarvell::commands::server
