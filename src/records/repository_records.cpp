#include "records/repository_records.h"

namespace quarvell::records {

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1Fu;
    else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0Fu;
    else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07u;
    else return false;
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(bytes[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    i += len;
  }
  return true;
}

std::expected<void, WriteError> write_repository_json(JsonWriter& writer, const Repository& repository) {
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

std::optional<Repository> cloned_repository(const std::optional<Repository>& repository) { return repository; }

std::expected<std::string, WriteError> reply_open_tabs(const OpenTabsState& state) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("tabs");
  w.begin_array();
  for (const Repository& tab : state.tabs) {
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
  return RepositoryListEntry{std::to_string(info.id), info.name, info.description, info.created_at.value_or("")};
}

std::vector<RepositoryListEntry> repository_list_entries(const std::optional<std::vector<RepositoryInfo>>& list) {
  std::vector<RepositoryListEntry> out;
  if (!list) return out;
  out.reserve(list->size());
  for (const RepositoryInfo& info : *list) out.push_back(repository_list_entry(info));
  return out;
}

ReadResult<std::vector<Changelist>> read_changelist_list(std::string_view text) {
  return read_json<std::vector<Changelist>>(text);
}

}  // namespace quarvell::records
