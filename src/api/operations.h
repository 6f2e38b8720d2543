// The typed operations on a server's files, locks, repositories, build
// manifests and upload pieces. Each sends one request, reads the reply and
// gives the caller the client's own records. None retries, caches, or takes
// an application lock.
//
//   auto rows = list_server_files(client, "7");               // deleted files dropped
//   auto locks = get_locks(client, "7", std::string("12"));  // is_owned by user id text
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_client.h"
#include "records/file_records.h"
#include "records/json_value.h"
#include "records/repository_records.h"
#include "records/server_records.h"

namespace quarvell::api {

Result<std::vector<records::FileEntry>> list_server_files(const ApiClient& client, std::string_view repo);
// The same list as the server sent it, deleted files included.
Result<std::vector<records::ServerFileInfo>> list_server_file_records(const ApiClient& client, std::string_view repo);

// `since` none is sent as 0.
Result<std::vector<records::SyncChangeInfo>> get_sync_changes(const ApiClient& client, std::string_view repo,
                                                              std::optional<std::int32_t> since);

// Any 2xx reply that is one JSON value counts as success.
Result<void> release_locks(const ApiClient& client, std::string_view repo, const std::vector<std::string>& paths);

struct LockCounts {
  std::uint64_t acquired = 0;
  std::uint64_t failed = 0;
  bool operator==(const LockCounts&) const = default;
};
// The counts at /data/locks_acquired and /data/locks_failed; a missing,
// negative or fractional count reads as 0.
Result<LockCounts> acquire_locks(const ApiClient& client, std::string_view repo,
                                 const std::vector<std::string>& paths);
// The same counts of a check-out reply sent by another way (the engine
// plug-in's, through the local API); none when the body is not one JSON
// value.
std::optional<LockCounts> read_lock_counts(std::string_view reply_body);
// Whether a release reply of a 2xx status counts as success, as
// release_locks counts it: its body is one JSON value.
bool release_answered(std::string_view reply_body);

Result<std::vector<records::FileEntry>> get_server_file_status(const ApiClient& client, std::string_view repo,
                                                               const std::vector<std::string>& paths);
// The same states as the server sent them, its hash of each file included.
Result<std::vector<records::ServerFileStatus>> get_server_file_states(const ApiClient& client, std::string_view repo,
                                                                      const std::vector<std::string>& paths);

Result<std::vector<records::RepositoryListEntry>> list_server_repositories(const ApiClient& client);

// The `data` value unchanged; none is ServerError "No data returned".
Result<records::JsonValue> get_build_manifest_data(const ApiClient& client, std::int64_t repo, std::int64_t build);

// The upload pieces need a token (NotAuthenticated before any request);
// transport and decoding failures give only the one-line description.
Result<records::UploadStatus> upload_build_chunk(const ApiClient& client, std::int64_t repo, std::string_view hash,
                                                 std::uint64_t offset, std::string bytes);
Result<records::UploadStatus> upload_binaries_chunk(const ApiClient& client, std::int64_t repo,
                                                    std::string_view hash, std::uint64_t offset, std::string bytes);

// POST /api/repositories {"name", "description"}; none is ServerError
// "No data in response".
Result<records::AdminRepoInfo> create_server_repository(const ApiClient& client, std::string_view name,
                                                        const std::optional<std::string>& description);

// The repository's locks as the server sent them, with what tells its
// clock from this machine's: the reply's `Date` header, and this machine's
// clock when the request went out and when the reply was in (the server
// wrote the header in between).
struct ServerLocks {
  std::vector<records::ServerLockInfo> locks;
  std::optional<std::string> date;
  std::chrono::system_clock::time_point sent;
  std::chrono::system_clock::time_point received;
};
Result<ServerLocks> get_server_locks(const ApiClient& client, std::string_view repo);

// The server's locks; `is_owned` when the decimal user id equals
// `current_user_id` byte for byte. Unparsable dates become the time of the
// call.
// The same, of a lock list already read.
std::vector<records::LockInfo> lock_infos(ServerLocks raw, const std::optional<std::string>& current_user_id);
Result<std::vector<records::LockInfo>> get_locks(const ApiClient& client, std::string_view repo,
                                                 const std::optional<std::string>& current_user_id);

}  // namespace quarvell::api
