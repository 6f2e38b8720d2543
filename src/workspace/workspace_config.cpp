#include "workspace/workspace_config.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "core/read_file.h"
#include "core/state_folder.h"
#include "core/text.h"
#include "core/try.h"
#include "core/uuid.h"
#include "workspace/file_io.h"

namespace quarvell::workspace {
namespace fs = std::filesystem;
using state::TomlValue;

fs::path workspace_folder(const fs::path& root) { return root / kWorkspaceFolder; }

fs::path config_path(const fs::path& root) { return workspace_folder(root) / kConfigFileName; }

Result<TomlValue::Table> parse_config_text(std::string_view text) {
  auto tree = state::parse_toml_tree(text);
  if (!tree) return std::unexpected(state::toml_config_error(tree.error()));
  return std::move(*tree);
}

Result<TomlValue::Table> read_config_tree(const fs::path& path) {
  auto text = read_utf8_file(path, kMaxConfigFileBytes);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_config_text(*text);
}

namespace {

const TomlValue* member(const TomlValue::Table* table, const std::string& key) {
  if (table == nullptr) return nullptr;
  const auto found = table->find(key);
  return found == table->end() ? nullptr : &found->second;
}

std::optional<std::string> string_of(const TomlValue* value) {
  if (value == nullptr) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&value->data)) return *text;
  return std::nullopt;
}

std::optional<std::uint64_t> decimal_of(const TomlValue* value) {
  const std::optional<std::string> text = string_of(value);
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), number);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return number;
}

}  // namespace

std::optional<FolderIdentity> folder_identity(const fs::path& path) {
  struct stat status {};
  if (path.empty() || ::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
  return FolderIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

WorkspaceConfig read_workspace_config(const TomlValue::Table& tree) {
  WorkspaceConfig out;
  const TomlValue* repository = member(&tree, "repository");
  out.has_repository = repository != nullptr;
  const TomlValue::Table* repo_table = repository != nullptr ? repository->table() : nullptr;
  out.repository_id = state::toml_value_text(member(repo_table, "id")).value_or("");
  out.repository_name = string_of(member(repo_table, "name"));
  out.server_url = string_of(member(repo_table, "server_url"));

  const TomlValue* workspace = member(&tree, "workspace");
  out.has_workspace = workspace != nullptr;
  // A `workspace` that is not a table reads as one without keys.
  const TomlValue::Table* ws_table = workspace != nullptr ? workspace->table() : nullptr;
  out.owner = string_of(member(ws_table, "owner"));
  out.workspace_id = string_of(member(ws_table, "id"));
  out.workspace_name = string_of(member(ws_table, "name"));
  if (const TomlValue* revision = member(ws_table, "last_synced_revision")) {
    if (const auto* number = std::get_if<std::int64_t>(&revision->data)) {
      if (*number >= std::numeric_limits<std::int32_t>::min() && *number <= std::numeric_limits<std::int32_t>::max()) {
        out.last_synced_revision = static_cast<std::int32_t>(*number);
      }
    }
  }
  const auto device = decimal_of(member(ws_table, "root_device"));
  const auto inode = decimal_of(member(ws_table, "root_inode"));
  if (device && inode) out.folder = FolderIdentity{*device, *inode};
  // A path from the root only: a relative one would be looked up from
  // wherever the client runs.
  if (auto path = string_of(member(ws_table, "root_path")); path && fs::path(*path).is_absolute())
    out.folder_path = fs::path(std::move(*path));
  return out;
}

Result<void> check_repository_keys(const WorkspaceConfig& config) {
  if (!config.has_repository) return std::unexpected(config_error("Invalid repository config: missing [repository]"));
  if (!config.repository_name) return std::unexpected(config_error("Missing repository name"));
  if (!config.server_url) return std::unexpected(config_error("Missing server_url"));
  return {};
}

Result<void> write_config_text(const fs::path& config, std::string_view text) {
  return replace_state_file(config, text, 0666);
}

namespace {

// One lock for every read-change-replace of a binding file in this process,
// then the state folder's (StateFileLock) against another client process
// in the same folder: these rewrites are rare and short, and a sync's
// revision and the engine binding written at the same moment must both
// survive.
std::timed_mutex& config_file_lock() {
  static std::timed_mutex lock;
  return lock;
}

// Read, parse, change the `workspace` table, write the whole tree.
template <class Change>
Result<void> rewrite_workspace(const fs::path& config, Change change) {
  QUARVELL_TRY(const StateFileLock lock, StateFileLock::acquire(config_file_lock(), config.parent_path()));
  auto tree = read_config_tree(config);
  if (!tree) return std::unexpected(std::move(tree.error()));
  auto [slot, inserted] = tree->try_emplace("workspace", TomlValue::Table{});
  TomlValue::Table* workspace = slot->second.table();
  if (workspace == nullptr) return std::unexpected(config_error("Invalid workspace section"));
  change(*workspace);
  auto text = state::toml_table_to_string(TomlValue(std::move(*tree)));
  if (!text) return std::unexpected(std::move(text.error()));
  return write_config_text(config, *text);
}

}  // namespace

Result<void> set_workspace_owner(const fs::path& config, std::string_view owner) {
  return rewrite_workspace(config, [&](TomlValue::Table& ws) { ws.insert_or_assign("owner", std::string(owner)); });
}

Result<void> set_workspace_name(const fs::path& config, std::string_view workspace_id, std::string_view name) {
  return rewrite_workspace(config, [&](TomlValue::Table& ws) {
    ws.insert_or_assign("id", std::string(workspace_id));
    ws.insert_or_assign("name", std::string(name));
  });
}

namespace {

// A path that is not text stays unrecorded rather than recorded as
// another one; the identity alone then tells this folder.
bool recordable(const fs::path& path) { return path.is_absolute() && is_valid_utf8(path.native()); }

void put_folder(TomlValue::Table& ws, const WorkspaceFolder& folder) {
  ws.insert_or_assign("root_device", std::to_string(folder.identity.device));
  ws.insert_or_assign("root_inode", std::to_string(folder.identity.inode));
  if (recordable(folder.path))
    ws.insert_or_assign("root_path", folder.path.native());
  else
    ws.erase("root_path");
}

}  // namespace

Result<void> set_workspace_folder(const fs::path& config, const WorkspaceFolder& folder,
                                  std::optional<std::string_view> workspace_id) {
  return rewrite_workspace(config, [&](TomlValue::Table& ws) {
    if (workspace_id) ws.insert_or_assign("id", std::string(*workspace_id));
    put_folder(ws, folder);
  });
}

PlaceAnswer look_at_place(const fs::path& place, const PlaceQuestion& question) {
  // A state folder is a folder of its own there, never a link: one planted
  // to the opened folder's would show its mark.
  struct stat status {};
  const fs::path state = workspace_folder(place);
  if (::lstat(state.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return PlaceAnswer::HoldsNothing;
  if (!question.mark_name.empty()) {
    if (::lstat((state / question.mark_name).c_str(), &status) == 0) return PlaceAnswer::ThisFolder;
  } else if (folder_identity(place) == question.here) {
    return PlaceAnswer::ThisFolder;
  }
  auto tree = read_config_tree(config_path(place));
  if (!tree) return PlaceAnswer::HoldsNothing;
  const WorkspaceConfig there = read_workspace_config(*tree);
  if (there.workspace_id != question.workspace_id) return PlaceAnswer::HoldsNothing;
  // A binding that records another folder than the one it stands in came
  // with a copy, and no open has made that folder the workspace since.
  const auto place_now = folder_to_record(place);
  if (there.folder_path && place_now && recordable(place_now->path) && *there.folder_path != place_now->path)
    return PlaceAnswer::CopyOfIt;
  return PlaceAnswer::HoldsIt;
}

namespace {

// Each place looked at on a thread of its own, all waited for together
// until `wait` has passed: a place that has not answered by then is
// Silent, and its thread is left to end whenever its file system lets it.
std::vector<PlaceAnswer> answers_of(const std::vector<fs::path>& places, const PlaceQuestion& question,
                                    const FolderCheckOptions& options) {
  struct Answers {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::optional<PlaceAnswer>> of;
  };
  auto answers = std::make_shared<Answers>();
  answers->of.resize(places.size());
  for (std::size_t i = 0; i < places.size(); ++i) {
    try {
      std::thread([answers, i, place = places[i], question, look = options.look] {
        const PlaceAnswer answer = look(place, question);
        const std::lock_guard lock(answers->mutex);
        answers->of[i] = answer;
        answers->arrived.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to look with: that place stays unanswered.
    }
  }
  std::unique_lock lock(answers->mutex);
  answers->arrived.wait_for(lock, options.wait, [&] {
    return std::all_of(answers->of.begin(), answers->of.end(), [](const auto& a) { return a.has_value(); });
  });
  std::vector<PlaceAnswer> out;
  out.reserve(places.size());
  for (const auto& answer : answers->of) out.push_back(answer.value_or(PlaceAnswer::Silent));
  return out;
}

}  // namespace

std::optional<WorkspaceFolder> folder_to_record(const fs::path& root) {
  const auto identity = folder_identity(root);
  if (!identity) return std::nullopt;
  std::error_code ec;
  fs::path resolved = fs::canonical(root, ec);
  return WorkspaceFolder{*identity, ec ? root : std::move(resolved)};
}

Result<FolderCheck> check_workspace_folder(const fs::path& root, const WorkspaceConfig& values,
                                           const std::vector<fs::path>& known_places,
                                           const FolderCheckOptions& options) {
  auto here = folder_to_record(root);
  if (!here) {
    std::error_code ec;
    (void)fs::status(root, ec);
    return std::unexpected(ec ? file_error(ec) : file_error_text(utf8_lossy(root.native()) + " is not a folder"));
  }
  FolderCheck check;
  check.here = *here;
  const bool as_recorded =
      values.folder == here->identity && (!recordable(here->path) || values.folder_path == here->path);
  // Opened at the path its binding records, links resolved: this very folder
  // is the one the workspace was last opened in.
  const bool at_own_record = recordable(here->path) && values.folder_path == here->path;
  if (!values.workspace_id || values.workspace_id->empty()) {
    if (as_recorded) check.verdict = FolderVerdict::Recorded;
    return check;
  }
  // Where the workspace was last known, other than this folder's own path:
  // each is this folder by another path, another folder holding the
  // workspace, or neither. Matching numbers prove nothing either way.
  std::vector<fs::path> places;
  const auto add = [&](const fs::path& place) {
    if (place.empty() || place == root || place == here->path) return;
    if (std::find(places.begin(), places.end(), place) == places.end()) places.push_back(place);
  };
  if (values.folder_path) add(*values.folder_path);
  for (const fs::path& place : known_places) add(place);
  if (!places.empty()) {
    const StateFolderMark mark(root);
    const PlaceQuestion question{mark.name(), here->identity, *values.workspace_id};
    const std::vector<PlaceAnswer> answers = answers_of(places, question, options);
    for (std::size_t i = 0; i < places.size(); ++i) {
      // A copy never opened does not take the workspace from the folder
      // that matches its own record.
      if (answers[i] == PlaceAnswer::CopyOfIt && at_own_record) continue;
      if (answers[i] != PlaceAnswer::HoldsIt && answers[i] != PlaceAnswer::CopyOfIt &&
          answers[i] != PlaceAnswer::Silent)
        continue;
      // Without a mark only the numbers were asked, and they are hints:
      // that folder may be this one under other numbers. Nothing is decided.
      if (answers[i] != PlaceAnswer::Silent && question.mark_name.empty())
        return std::unexpected(file_error_text(
            "Cannot tell whether " + utf8_lossy(root.native()) + " is the workspace or a copy of the one in " +
            utf8_lossy(places[i].native()) + ": no file can be made in its .quarvell folder (is the disk full?)"));
      // Another folder holds the workspace where it was last known: this
      // one is a copy. One that does not answer may hold it too, with its
      // check-outs: taking them here could commit over its edits.
      check.verdict = FolderVerdict::Copy;
      check.original = places[i];
      check.original_answered = answers[i] == PlaceAnswer::HoldsIt;
      return check;
    }
  }
  // No other folder holds it: this is the workspace, moved, restored, or
  // reached by another path.
  if (as_recorded) check.verdict = FolderVerdict::Recorded;
  return check;
}

Result<void> set_last_synced_revision(const fs::path& config, std::int32_t revision) {
  return rewrite_workspace(config, [&](TomlValue::Table& ws) {
    ws.insert_or_assign("last_synced_revision", static_cast<std::int64_t>(revision));
  });
}

UnrealBinding read_unreal_binding(const fs::path& config) {
  UnrealBinding out;
  auto tree = read_config_tree(config);
  if (!tree) return out;
  const TomlValue* unreal = member(&*tree, "unreal");
  const TomlValue::Table* table = unreal != nullptr ? unreal->table() : nullptr;
  out.engine_path = string_of(member(table, "engine_path")).value_or("");
  out.engine_association = string_of(member(table, "engine_association")).value_or("");
  return out;
}

Result<void> set_unreal_binding(const fs::path& config, std::string_view engine_path,
                                std::string_view engine_association) {
  if (auto folder = open_own_folder(config.parent_path(), FolderCreation::Create); !folder)
    return std::unexpected(std::move(folder.error()));
  QUARVELL_TRY(const StateFileLock lock, StateFileLock::acquire(config_file_lock(), config.parent_path()));
  TomlValue::Table tree;
  auto bytes = read_whole_file(config, kMaxConfigFileBytes);
  if (!bytes && bytes.error() != std::errc::no_such_file_or_directory)
    return std::unexpected(file_error(bytes.error()));
  if (bytes && !bytes->empty()) {
    // Not UTF-8 is refused like a syntax error: rewriting from what could be
    // read would drop the tables that bind the folder to its repository.
    if (!is_valid_utf8(*bytes)) return std::unexpected(file_error_text("stream did not contain valid UTF-8"));
    auto parsed = parse_config_text(*bytes);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    tree = std::move(*parsed);
  }
  auto [slot, inserted] = tree.try_emplace("unreal", TomlValue::Table{});
  TomlValue::Table* unreal = slot->second.table();
  if (unreal == nullptr) return std::unexpected(config_error("Invalid [unreal] section"));
  unreal->insert_or_assign("engine_path", std::string(engine_path));
  unreal->insert_or_assign("engine_association", std::string(engine_association));
  auto text = state::toml_table_to_string(TomlValue(std::move(tree)));
  if (!text) return std::unexpected(std::move(text.error()));
  return write_config_text(config, *text);
}

Result<void> rewrite_repository_id(const fs::path& config, std::string_view id) {
  // Read under the lock: text read before it could miss a binding written
  // meanwhile, and rewriting from it would drop that binding.
  QUARVELL_TRY(const StateFileLock lock, StateFileLock::acquire(config_file_lock(), config.parent_path()));
  auto tree = read_config_tree(config);
  if (!tree) return std::unexpected(std::move(tree.error()));
  const auto repository = tree->find("repository");
  if (repository == tree->end() || repository->second.table() == nullptr) {
    return std::unexpected(config_error("Invalid repository config: missing [repository]"));
  }
  repository->second.table()->insert_or_assign("id", std::string(id));
  auto written = state::toml_table_to_string(TomlValue(std::move(*tree)));
  if (!written) return std::unexpected(std::move(written.error()));
  return write_config_text(config, *written);
}

std::string new_workspace_config_text(const NewWorkspace& v) {
  TomlValue::Table workspace{{"id", v.workspace_id}, {"name", v.workspace_name}, {"owner", v.owner}};
  if (v.folder) put_folder(workspace, *v.folder);
  TomlValue::Table tree{
      {"repository", TomlValue::Table{{"id", v.repository_id}, {"name", v.repository_name}, {"server_url", v.server_url}}},
      {"workspace", std::move(workspace)}};
  // The top of this tree is a table, so writing it cannot fail.
  return state::toml_table_to_string(TomlValue(std::move(tree))).value_or("");
}

Result<void> write_new_workspace_config(const fs::path& root, std::string_view text) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(file_error(ec));
  if (auto folder = open_state_folder(root, FolderCreation::Create); !folder)
    return std::unexpected(std::move(folder.error()));
  return write_config_text(config_path(root), text);
}

std::string new_workspace_id() { return new_uuid_v4(); }

}  // namespace quarvell::workspace
