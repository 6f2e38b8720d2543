// The data behind State's mutex. Only the fake server's own files include
// this; every function with a `_locked` suffix expects `World::mutex` held.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "fake_server/state.h"

namespace quarvell::fake_server::detail {

struct User {
  std::int64_t id = 0;
  UserSpec spec;
};

struct Token {
  std::int64_t user_id = 0;
  std::optional<std::int64_t> valid_until;
};

// Bytes of one revision: stored, or generated from (seed, size).
struct Content {
  std::shared_ptr<const std::string> bytes;
  std::uint64_t seed = 0;
  std::uint64_t size = 0;
  // Generated content compressed beforehand (State::prepare_zstd_bodies).
  std::shared_ptr<const std::string> zstd_body;
  [[nodiscard]] bool generated() const { return bytes == nullptr; }
};

struct Revision {
  std::int32_t number = 0;
  Content content;
  std::optional<std::string> content_hash;
  std::string commit_hash;
  std::string created_at;
  bool deleted = false;
};

struct File {
  std::int64_t id = 0;
  std::string path;
  std::string created_at;
  std::vector<Revision> revisions;  // oldest first
  [[nodiscard]] const Revision& latest() const { return revisions.back(); }
};

struct CommitFile {
  std::string path;
  std::int32_t revision_number = 0;
  std::uint64_t file_size = 0;
};

struct Commit {
  std::string hash;
  std::string message;
  std::string author;
  std::string created_at;
  std::vector<CommitFile> files;
};

struct Lock {
  std::string id;
  std::int64_t file_id = 0;
  std::string path;
  std::int64_t user_id = 0;
  std::string acquired_at;
  std::string expires_at;
  std::int64_t expires_epoch = 0;  // 0 = never pruned
};

struct Repository {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> description;
  bool is_active = true;
  std::string created_at;
  std::string updated_at;
  std::int32_t revision_counter = 0;
  std::map<std::string, File> files;  // by path
  std::vector<Commit> commits;        // oldest first
  std::unordered_map<std::string, std::size_t> commit_index;  // hash -> place in `commits`
  // The last file list served, valid while no revision has been added
  // since; whatever changes `files` otherwise (obliterate) forgets it.
  struct ListText {
    std::int32_t revision = -1;
    std::size_t limit = 0;
    std::shared_ptr<const std::string> text;
  } list_text;
  std::vector<Lock> locks;
};

struct CollabWorld;  // collab_world.h
struct BuildsWorld;  // api_builds.cpp
struct BinariesWorld;  // api_binaries.cpp

struct World {
  mutable std::mutex mutex;
  std::optional<std::int64_t> fixed_now;
  // Seconds the clock stands ahead of the system clock (behind: negative).
  std::int64_t clock_offset = 0;
  std::int64_t token_lifetime = 24 * 3600;
  std::int64_t lock_lifetime = 24 * 3600;
  std::int64_t next_user_id = 1;
  std::int64_t next_repository_id = 1;
  std::int64_t next_file_id = 1;
  std::uint64_t next_token_serial = 1;
  std::uint64_t next_lock_serial = 1;
  std::uint64_t next_commit_serial = 1;
  std::map<std::int64_t, User> users;
  std::map<std::string, Token> tokens;
  std::map<std::int64_t, Repository> repositories;
  std::map<std::string, std::string> chunks;  // hash -> uncompressed bytes
  std::map<std::string, std::uint64_t> chunk_sizes;  // hash -> uncompressed size
  // Off: chunks are checked, then only their size is kept (benchmarks of
  // many GiB); commits then hold generated stand-in bytes of the right size.
  bool keep_chunk_bytes = true;
  // On: commits are read as a lax server reads them (see api_chunks.cpp):
  // what a client's gate must refuse rather than forward is then taken.
  bool loose_commits = false;
  ZstdReply zstd_reply = ZstdReply::WhenAsked;
  std::string server_version = "1.0.0-fake";
  // The server's self-update as a test stages it: POST /api/admin/server/update
  // starts it, each later read of /api/server-info reports the next status,
  // and the read after the last status finds the server at `version`.
  struct ServerUpdate {
    std::deque<std::string> statuses;
    std::string version;
  };
  std::optional<ServerUpdate> staged_update;   // what the next update request does; none: nothing
  std::optional<ServerUpdate> running_update;  // the statuses still to report
  std::string tls_mode = "self-signed";
  std::string own_fingerprint;
  ReportedFingerprint reported = ReportedFingerprint::Own;
  std::string custom_fingerprint;
  std::shared_ptr<CollabWorld> collab;  // tasks, discussions, watches, notifications
  std::shared_ptr<BuildsWorld> builds;  // build content, builds, distribution links
  std::shared_ptr<BinariesWorld> binaries;  // editor-binaries uploads and sets

  [[nodiscard]] std::int64_t now_locked() const;
  [[nodiscard]] std::string now_text_locked() const;
  std::string mint_token_locked(std::int64_t user_id, std::optional<std::int64_t> exp);
  // The user a bearer token stands for, when it is known and not expired.
  [[nodiscard]] const User* user_of_token_locked(const std::string& token) const;
  [[nodiscard]] const User* user_by_name_locked(const std::string& username) const;
  Repository* repository_locked(std::int64_t id);
  // Adds a revision of `path` (or its deletion when `content` is empty) as
  // part of the commit `commit_hash`; returns the new revision number.
  std::int32_t add_revision_locked(Repository& repo, const std::string& path,
                                   std::optional<Content> content, Commit& commit);
  Commit& open_commit_locked(Repository& repo, const std::string& hash,
                             const std::string& message, const std::string& author);
  void prune_locks_locked(Repository& repo);
  [[nodiscard]] std::string reported_fingerprint_json_locked() const;
};

std::string rfc3339(std::int64_t epoch_seconds);
// As an HTTP `Date` header writes it: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::int64_t epoch_seconds);
// Bytes as lower-case hex digits, two a byte.
std::string lower_hex(const unsigned char* bytes, std::size_t size);
std::string sha256_hex(const void* data, std::size_t size);
std::string base64url(const std::string& bytes);
// printf-style formatting into a string (this compiler has no std::format).
std::string printf_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace quarvell::fake_server::detail
