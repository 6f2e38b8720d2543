// Workspaces and server repositories as the client reads and writes them.
//
// `Repository` is the client's own workspace record (a local folder bound to
// one server repository for one account); it is written to the front end
// and, in TOML, into the settings. `RepositoryInfo` is an element of the
// server's repository list, and `RepositoryListEntry` the object the
// repository commands hand to the front end for it. `Changelist` is one
// changelist of a workspace; `OpenTabsState` the open-tab reply.
//
//   auto list = read_repository_info_list(data);          // none for null
//   for (auto& info : list->value_or({})) entries.push_back(repository_list_entry(info));
//   auto json = reply_repository(repo);                   // fails on a non-UTF-8 path
#pragma once

#include "core/text.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/date_time.h"
#include "records/record.h"

namespace quarvell::records {

// A failure of a writer; the only one is a folder path that is not valid
// UTF-8 ("path contains invalid UTF-8 characters").
struct WriteError {
  std::string message;
  bool operator==(const WriteError&) const = default;
};

inline constexpr std::string_view kInvalidUtf8PathMessage = "path contains invalid UTF-8 characters";

using quarvell::is_valid_utf8;

// Folder paths travel as text; the writers of records holding a path check
// the path first (see write_repository_json), so this codec never sees an
// invalid one from them.
template <>
struct Codec<std::filesystem::path> {
  static bool read(JsonReader& r, std::filesystem::path& v) {
    std::string text;
    if (!Codec<std::string>::read(r, text)) return false;
    v = std::filesystem::path(std::move(text));
    return true;
  }
  static void write(JsonWriter& w, const std::filesystem::path& v) { w.string(v.native()); }
};

struct Repository {
  std::string workspace_id;
  std::string account_key;
  std::string workspace_name;
  std::string id;  // the server repository's id, as text
  std::string name;
  std::string server_url;
  std::filesystem::path local_path;
  std::optional<DateTime> last_synced;
  std::int32_t last_synced_revision = 0;
  bool operator==(const Repository&) const = default;
};

template <>
struct RecordDef<Repository> {
  static constexpr std::string_view name = "Repository";
  static auto fields() {
    return std::tuple{field("workspace_id", &Repository::workspace_id),
                      field("account_key", &Repository::account_key),
                      field("workspace_name", &Repository::workspace_name),
                      field("id", &Repository::id),
                      field("name", &Repository::name),
                      field("server_url", &Repository::server_url),
                      field("local_path", &Repository::local_path),
                      field("last_synced", &Repository::last_synced),
                      field("last_synced_revision", &Repository::last_synced_revision)};
  }
};

// Appends the workspace object with every key; fails, writing nothing, when
// `local_path` is not valid UTF-8.
std::expected<void, WriteError> write_repository_json(JsonWriter& writer, const Repository& repository);

std::expected<std::string, WriteError> reply_repository(const Repository& repository);
std::expected<std::string, WriteError> reply_optional_repository(const std::optional<Repository>& repository);

struct OpenTabsState {
  std::vector<Repository> tabs;
  std::optional<std::string> active_tab_id;
  std::optional<std::string> active_account;
};

// {"tabs":[...],"active_tab_id":...,"active_account":...}
std::expected<std::string, WriteError> reply_open_tabs(const OpenTabsState& state);

// An element of GET /api/repositories.
struct RepositoryInfo {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> created_at;  // may be cut off the end of the array form
  bool operator==(const RepositoryInfo&) const = default;
};

template <>
struct RecordDef<RepositoryInfo> {
  static constexpr std::string_view name = "RepositoryInfo";
  static auto fields() {
    return std::tuple{field("id", &RepositoryInfo::id), field("name", &RepositoryInfo::name),
                      field("description", &RepositoryInfo::description),
                      field("created_at", &RepositoryInfo::created_at, std::optional<std::string>{})};
  }
};

// The data of GET /api/repositories: none for null.
ReadResult<std::optional<std::vector<RepositoryInfo>>> read_repository_info_list(std::string_view data);

// The repository as the repository commands and `list_repositories` see it:
// the id as text, `created_at` empty when the server sent none.
struct RepositoryListEntry {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string created_at;
  bool operator==(const RepositoryListEntry&) const = default;
};

template <>
struct RecordDef<RepositoryListEntry> {
  static constexpr std::string_view name = "RepositoryListEntry";
  static auto fields() {
    return std::tuple{field("id", &RepositoryListEntry::id), field("name", &RepositoryListEntry::name),
                      field("description", &RepositoryListEntry::description),
                      field("created_at", &RepositoryListEntry::created_at)};
  }
};

RepositoryListEntry repository_list_entry(const RepositoryInfo& info);
// A server list with no data gives [].
std::vector<RepositoryListEntry> repository_list_entries(const std::optional<std::vector<RepositoryInfo>>& list);

// One changelist of a workspace; id 0 is the Default changelist.
struct Changelist {
  std::uint32_t id = 0;
  std::string name;
  std::string description;
  std::vector<std::string> files;
  std::string created_at;
  bool operator==(const Changelist&) const = default;
};

template <>
struct RecordDef<Changelist> {
  static constexpr std::string_view name = "Changelist";
  static auto fields() {
    return std::tuple{field("id", &Changelist::id), field("name", &Changelist::name),
                      field("description", &Changelist::description), field("files", &Changelist::files),
                      field("created_at", &Changelist::created_at)};
  }
};

}  // namespace quarvell::records
