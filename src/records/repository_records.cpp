/*
 * Builds the JSON replies that carry workspaces and turns the server's repository list into
 * front-end entries, with every workspace passing through one path check before it is written.
 */
#include "records/repository_records.h"

namespace quarvell::records {

std::expected<void, WriteError> write_repository_json(JsonWriter& writer, const Repository& repository) {
  // Checked before the first write because the codecs' write functions return void and could not
  // report a bad path midway.
  if (!is_valid_utf8(repository.local_path.native())) {
    return std::unexpected(WriteError{std::string(kInvalidUtf8PathMessage)});
  }
  write_json(writer, repository);
  return {};
}

std::expected<std::string, WriteError> reply_repository(const Repository& repository) {
  std::string out;
  JsonWriter w(out);
  if (auto ok = write_repository_json(w, repository); !ok) return std::unexpected(ok.error());
  return out;
}

std::expected<std::string, WriteError> reply_optional_repository(const std::optional<Repository>& repository) {
  if (!repository) return std::string("null");
  return reply_repository(*repository);
}

// Written by hand since OpenTabsState has no RecordDef: a new member appears in the reply only
// once its key is added here.
std::expected<std::string, WriteError> reply_open_tabs(const OpenTabsState& state) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("tabs");
  w.begin_array();
  for (const Repository& tab : state.tabs) {
    // One bad path fails the whole reply; the half-written `out` is dropped with it.
    if (auto ok = write_repository_json(w, tab); !ok) return std::unexpected(ok.error());
  }
  w.end_array();
  w.key("active_tab_id");
  write_json(w, state.active_tab_id);
  w.key("active_account");
  write_json(w, state.active_account);
  w.end_object();
  return out;
}

ReadResult<std::optional<std::vector<RepositoryInfo>>> read_repository_info_list(std::string_view data) {
  return read_json<std::optional<std::vector<RepositoryInfo>>>(data);
}

RepositoryListEntry repository_list_entry(const RepositoryInfo& info) {
  // An id of 42 becomes "42"; a null, absent or empty `created_at` all end as "".
  return RepositoryListEntry{std::to_string(info.id), info.name, info.description, info.created_at.value_or("")};
}

std::vector<RepositoryListEntry> repository_list_entries(const std::optional<std::vector<RepositoryInfo>>& list) {
  std::vector<RepositoryListEntry> out;
  if (!list) return out;
  out.reserve(list->size());
  for (const RepositoryInfo& info : *list) out.push_back(repository_list_entry(info));
  return out;
}

}  // namespace quarvell::records
