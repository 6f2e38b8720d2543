/*
 * Runs typed server operations: an endpoint and its path values make one call, one exchange is
 * made, and the reply is read into records or counts. The first failure ends an operation, and its
 * error goes to the caller unchanged, except in the chunk uploads, which shorten transport and
 * decoding failures to one line. Lock lists take a second step: the raw list is fetched with clock
 * readings around the request, then turned into rows that tell whether the current user holds each
 * lock. No state is kept between calls.
 */
#include "api/operations.h"

#include <spdlog/spdlog.h>

#include <chrono>

#include "api/requests.h"
#include "core/log.h"
#include "records/date_time.h"
#include "core/text.h"

namespace quarvell::records {

// The request body for creating a repository. It sits in the records namespace because its
// RecordDef specialisation belongs there, and both must come before the to_json call that uses
// them.
struct CreateRepositoryBody {
  std::string name;
  std::optional<std::string> description;
};

// Ties the JSON keys to the members. A member added to the struct also needs a field here, or it
// does not become part of the record.
template <>
struct RecordDef<CreateRepositoryBody> {
  static constexpr std::string_view name = "CreateRepositoryBody";
  static auto fields() {
    return std::tuple{field("name", &CreateRepositoryBody::name),
                      field("description", &CreateRepositoryBody::description)};
  }
};

}  // namespace quarvell::records

namespace quarvell::api {

namespace {

RequestBody paths_body(const std::vector<std::string>& paths) {
  return RequestBody::json(records::to_json(records::PathsRequest{paths}));
}

// Reads one count under "data" without ever failing: a reply that is no object, a missing key or a
// value of another type gives 0. With {"data":{"locks_acquired":3}} the key "locks_acquired" gives
// 3, while -1, 2.5 or "3" in its place gives 0.
std::uint64_t count_at(const records::JsonValue& reply, const char* key) {
  if (!reply.is_object()) return 0;
  const auto data = reply.find("data");
  if (data == reply.end() || !data->is_object()) return 0;
  const auto value = data->find(key);
  if (value == data->end()) return 0;
  // Unsigned values are taken first, since one above the int64 maximum would not survive the
  // signed read below.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return 0;
}

// The two counts are read independently, so a reply with only locks_acquired 3 gives 3 acquired
// and 0 failed.
LockCounts lock_counts(const records::JsonValue& reply) {
  return LockCounts{count_at(reply, "locks_acquired"), count_at(reply, "locks_failed")};
}

records::DateTime now_utc() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Rounding down rather than toward zero keeps the nanoseconds between 0 and 999999999 even for a
  // clock set before 1970: -0.25 s becomes -1 s and 750000000 ns.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  return {seconds.count(), static_cast<std::uint32_t>(nanos.count())};
}

// Log form of an optional text, which keeps an absent value apart from an empty one: None against
// Some(""). Quotes and backslashes get a backslash, so a"b is shown as Some("a\"b").
std::string debug_option(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(\"";
  for (char c : *text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\")";
}

// Shared by both chunk uploads. It uses exchange rather than send because the error then carries
// the transport failure, from which the short message is built. The bytes are moved into the
// request, so a caller that wants to repeat the chunk needs its own copy.
Result<records::UploadStatus> upload_chunk(const ApiClient& client, Endpoint endpoint, std::int64_t repo,
                                           std::string_view hash, std::uint64_t offset, std::string bytes) {
  if (!client.token()) return std::unexpected(AppError::not_authenticated());
  EndpointCall call(endpoint, {repo});
  call.query("hash", hash).query("offset", offset);
  auto reply = client.exchange(call, RequestBody::raw(std::move(bytes)));
  if (!reply) {
    // A transport failure in its one-line form: the description without
    // its causes (a refused certificate told whole, as everywhere).
    const auto& transport = reply.error().transport;
    // Both conditions matter: an error of another kind, or one with no transport failure attached,
    // is passed on as it is.
    if (transport && reply.error().error.kind == ErrorKind::NetworkError)
      return std::unexpected(brief_network_error(*transport));
    return std::unexpected(std::move(reply.error().error));
  }
  auto data = records::read_api_data<records::UploadStatus>(reply->body);
  // Only the name of the failure kind is reported here; the reader's own message is dropped.
  if (!data) return std::unexpected(quarvell::network_error(std::string(failure_kind_text(FailureKind::Decode))));
  return require_data(std::move(*data), NoData::Returned);
}

}  // namespace

Result<std::vector<records::FileEntry>> list_server_files(const ApiClient& client, std::string_view repo) {
  auto files = list_server_file_records(client, repo);
  if (!files) return std::unexpected(std::move(files.error()));
  return records::server_files_to_entries(std::move(*files));
}

// The body is replaced by a new string because clear() would usually keep its capacity. The rows
// must be read before that.
Result<std::vector<records::ServerFileInfo>> list_server_file_records(const ApiClient& client, std::string_view repo) {
  auto reply = client.send(EndpointCall(Endpoint::FilesList, {repo}));
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto files = read_envelope_list<records::ServerFileInfo>(*reply);
  // The reply text (tens of megabytes for a large repository) is not
  // needed once read; dropped before the caller works on the rows.
  reply->body = std::string();
  return files;
}

Result<std::vector<records::SyncChangeInfo>> get_sync_changes(const ApiClient& client, std::string_view repo,
                                                              std::optional<std::int32_t> since) {
  // Asking from revision 0 is how a caller with no known revision is served; a known one, such as
  // 41, is sent as since_revision=41.
  auto reply = client.send(EndpointCall(Endpoint::FilesSync, {repo}).query("since_revision", since.value_or(0)));
  if (!reply) return std::unexpected(std::move(reply.error()));
  return read_envelope_list<records::SyncChangeInfo>(*reply);
}

// The reply's value is read only to prove that it is JSON and is then dropped, so anything it says
// about single paths does not reach the caller.
Result<void> release_locks(const ApiClient& client, std::string_view repo, const std::vector<std::string>& paths) {
  auto value = api_request_json_value(client, EndpointCall(Endpoint::LocksRelease, {repo}), paths);
  if (!value) return std::unexpected(std::move(value.error()));
  return {};
}

// Success means that the server answered, not that every lock was gained: 2 acquired and 1 failed
// is still a value, so the caller has to look at the failed count.
Result<LockCounts> acquire_locks(const ApiClient& client, std::string_view repo,
                                 const std::vector<std::string>& paths) {
  auto value = api_request_json_value(client, EndpointCall(Endpoint::FilesCheckout, {repo}), paths);
  if (!value) return std::unexpected(std::move(value.error()));
  return lock_counts(*value);
}

// An unreadable body gives none, but a readable one without counts, such as {}, gives 0 and 0.
std::optional<LockCounts> read_lock_counts(std::string_view reply_body) {
  auto value = records::read_json_value_body(reply_body);
  if (!value) return std::nullopt;
  return lock_counts(*value);
}

// The status is not known here, so the caller must have checked for 2xx first.
bool release_answered(std::string_view reply_body) { return records::read_json_value_body(reply_body).has_value(); }

// The rows are not matched against the requested paths, so callers should pair them by path rather
// than by position.
Result<std::vector<records::ServerFileStatus>> get_server_file_states(const ApiClient& client, std::string_view repo,
                                                                      const std::vector<std::string>& paths) {
  auto reply = client.send(EndpointCall(Endpoint::FilesStatus, {repo}), paths_body(paths));
  if (!reply) return std::unexpected(std::move(reply.error()));
  return read_envelope_list<records::ServerFileStatus>(*reply);
}

// Narrows the server's states to file entries. Fields not set in the loop, the server's hash among
// them, are left out or keep the entry's defaults.
Result<std::vector<records::FileEntry>> get_server_file_status(const ApiClient& client, std::string_view repo,
                                                               const std::vector<std::string>& paths) {
  auto states = get_server_file_states(client, repo, paths);
  if (!states) return std::unexpected(std::move(states.error()));
  std::vector<records::FileEntry> rows;
  rows.reserve(states->size());
  for (auto& state : *states) {
    records::FileEntry row;
    row.path = std::move(state.path);
    row.status = std::move(state.state);
    row.is_locked = state.locked_by.has_value();
    row.locked_by = std::move(state.locked_by);
    // A file for which the server gives no current revision is shown as version 0.
    row.version = state.current_revision.value_or(0);
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::vector<records::RepositoryListEntry>> list_server_repositories(const ApiClient& client) {
  auto reply = client.send(EndpointCall(Endpoint::RepositoriesList));
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto list = read_envelope<std::vector<records::RepositoryInfo>>(*reply);
  if (!list) return std::unexpected(std::move(list.error()));
  return records::repository_list_entries(*list);
}

Result<records::JsonValue> get_build_manifest_data(const ApiClient& client, std::int64_t repo, std::int64_t build) {
  auto data = api_request_json_data(client, EndpointCall(Endpoint::BuildsManifest, {repo, build}));
  if (!data) return std::unexpected(std::move(data.error()));
  return require_data(std::move(*data), NoData::Returned);
}

// Differs from the binaries upload only in its endpoint, so a change in upload_chunk affects both.
Result<records::UploadStatus> upload_build_chunk(const ApiClient& client, std::int64_t repo, std::string_view hash,
                                                 std::uint64_t offset, std::string bytes) {
  return upload_chunk(client, Endpoint::BuildsUploadChunk, repo, hash, offset, std::move(bytes));
}

Result<records::UploadStatus> upload_binaries_chunk(const ApiClient& client, std::int64_t repo,
                                                    std::string_view hash, std::uint64_t offset, std::string bytes) {
  return upload_chunk(client, Endpoint::BinariesUploadChunk, repo, hash, offset, std::move(bytes));
}

Result<records::AdminRepoInfo> create_server_repository(const ApiClient& client, std::string_view name,
                                                        const std::optional<std::string>& description) {
  std::string body = records::to_json(records::CreateRepositoryBody{std::string(name), description});
  auto data = api_request_admin_repo(client, EndpointCall(Endpoint::RepositoryCreate), std::move(body));
  if (!data) return std::unexpected(std::move(data.error()));
  // This choice gives the text "No data in response", where the manifest and upload calls say "No
  // data returned".
  return require_data(std::move(*data), NoData::InResponse);
}

Result<ServerLocks> get_server_locks(const ApiClient& client, std::string_view repo) {
  ServerLocks out;
  // Both clock readings must enclose the request, because the Date header is compared with them.
  // Sent at 10:00:00 and received at 10:00:02 with a Date of 10:05:01 puts the server's clock
  // about five minutes ahead.
  out.sent = std::chrono::system_clock::now();
  auto reply = client.send(EndpointCall(Endpoint::LocksStatus, {repo}));
  // Taken before the body is parsed, so that reading a long list does not widen the interval.
  out.received = std::chrono::system_clock::now();
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto raw = read_envelope_list<records::ServerLockInfo>(*reply);
  if (!raw) return std::unexpected(std::move(raw.error()));
  out.locks = std::move(*raw);
  out.date = reply->header("Date");
  return out;
}

Result<std::vector<records::LockInfo>> get_locks(const ApiClient& client, std::string_view repo,
                                                 const std::optional<std::string>& current_user_id) {
  // The path is built here for the log line alone, but a failure to build it ends the call before
  // any request.
  auto path = EndpointCall(Endpoint::LocksStatus, {repo}).path();
  if (!path) return std::unexpected(std::move(path.error()));
  logs::api().debug("get_locks: Calling {} with current_user_id={}", log_escape(*path), debug_option(current_user_id));
  auto raw = get_server_locks(client, repo);
  if (!raw) return std::unexpected(std::move(raw.error()));
  return lock_infos(std::move(*raw), current_user_id);
}

// Takes the list by value so that its strings can be moved into the rows. Without a current user
// id no comparison is made and is_owned keeps its default.
std::vector<records::LockInfo> lock_infos(ServerLocks raw, const std::optional<std::string>& current_user_id) {
  logs::api().debug("get_locks: Got {} raw locks from server", raw.locks.size());
  std::vector<records::LockInfo> locks;
  locks.reserve(raw.locks.size());
  // Read once, so that all rows with unparsable dates in one list share the same time.
  const records::DateTime now = now_utc();
  for (auto& lock : raw.locks) {
    records::LockInfo info;
    if (current_user_id) {
      // The comparison is between texts: user 12 matches "12" but not "012". The log line also has
      // to come before file_path is moved out below.
      const std::string holder = std::to_string(lock.user_id);
      logs::api().debug("get_locks: Comparing current_user_id={} with lock.user_id={} (file={})", *current_user_id,
                        holder, log_escape(lock.file_path));
      info.is_owned = holder == *current_user_id;
    }
    info.path = std::move(lock.file_path);
    info.locked_by = std::move(lock.username);
    info.acquired_at = records::parse_rfc3339(lock.acquired_at).value_or(now);
    // An expiry that cannot be parsed therefore reads as the moment of this call.
    info.expires_at = records::parse_rfc3339(lock.expires_at).value_or(now);
    locks.push_back(std::move(info));
  }
  return locks;
}

}  // namespace quarvell::api
