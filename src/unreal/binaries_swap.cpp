#include "unreal/binaries_swap.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "core/log.h"
#include "core/read_file.h"
#include "core/safe_path.h"
#include "core/state_folder.h"
#include "core/text.h"
#include "records/record.h"
#include "unreal/editor_binaries.h"

namespace quarvell::unreal {
namespace fs = std::filesystem;

namespace {

struct JournalPair {
  std::string path;  // the manifest path
  bool existed = false;
};

struct Journal {
  std::string workspace;  // state_owner_text of the workspace
  std::string state;      // "swapping" or "done"
  std::vector<JournalPair> pairs;
};

constexpr std::string_view kSwapping = "swapping";
constexpr std::string_view kDone = "done";

}  // namespace
}  // namespace quarvell::unreal

namespace quarvell::records {
template <>
struct RecordDef<unreal::JournalPair> {
  static constexpr std::string_view name = "JournalPair";
  static auto fields() {
    using T = unreal::JournalPair;
    return std::tuple{field("path", &T::path), field("existed", &T::existed)};
  }
};
template <>
struct RecordDef<unreal::Journal> {
  static constexpr std::string_view name = "Journal";
  static auto fields() {
    using T = unreal::Journal;
    return std::tuple{field("workspace", &T::workspace), field("state", &T::state), field("pairs", &T::pairs)};
  }
};
}  // namespace quarvell::records

namespace quarvell::unreal {
namespace {

std::string os_text(int error) { return std::error_code(error, std::system_category()).message(); }

bool present(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool entry_exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<std::string> write_journal(const SwapPlace& place, std::string_view state,
                                         const std::vector<JournalPair>& pairs) {
  Journal content{state_owner_text(place.workspace), std::string(state), pairs};
  if (content.workspace.empty()) return "the workspace folder cannot be resolved";
  for (const JournalPair& pair : content.pairs) {
    if (!is_valid_utf8(pair.path)) return "a path is not UTF-8";
  }
  if (auto written = replace_state_file(place.journal, records::to_json_pretty(content)); !written)
    return written.error().detail;
  return std::nullopt;
}

struct ReplayedPair {
  fs::path target;
  fs::path staged;
  bool existed = false;
};

// The journal's pairs as this place resolves them, or why it is not ours
// to follow.
std::expected<std::vector<ReplayedPair>, std::string> resolve_journal(const Journal& record, const SwapPlace& place) {
  if (!names_state_owner(record.workspace, place.workspace))
    return std::unexpected("it names another workspace (" + record.workspace + ")");
  if (auto folder = open_own_folder(place.staging, FolderCreation::Existing); !folder)
    return std::unexpected("staging folder: " + folder.error().detail);
  std::vector<ReplayedPair> pairs;
  for (const JournalPair& pair : record.pairs) {
    if (auto valid = validate_manifest_path(pair.path); !valid) return std::unexpected(valid.error().detail);
    auto target = safe_join(place.project, pair.path);
    if (!target) return std::unexpected(target.error().detail);
    auto staged = safe_join(place.staging, pair.path);
    if (!staged) return std::unexpected(staged.error().detail);
    pairs.push_back({std::move(*target), std::move(*staged), pair.existed});
  }
  return pairs;
}

void restore_pair(const fs::path& target, const fs::path& staged, bool existed, const SwapFileOps& ops) {
  const fs::path backup = backup_path(target);
  if (!existed) {
    if (entry_exists(target) && !entry_exists(staged)) (void)ops.rename(target, staged);
    return;
  }
  if (!entry_exists(backup)) return;
  // The new file goes back to the staging folder under a second name, and
  // the old one returns in one rename: the target never goes missing.
  if (entry_exists(target) && !entry_exists(staged)) (void)ops.link(target, staged);
  (void)ops.rename(backup, target);
  // Still there when both names were one file already (cut short between
  // the backup and the install).
  if (entry_exists(backup)) (void)ops.remove(backup);
}

BinariesSwapError failed(std::string what, const fs::path& path, int error) {
  return {what + " " + utf8_lossy(path.native()) + ": " + os_text(error), error == ETXTBSY};
}

}  // namespace

SwapFileOps SwapFileOps::system() {
  return {
      [](const fs::path& from, const fs::path& to) { return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno; },
      [](const fs::path& existing, const fs::path& name) { return ::link(existing.c_str(), name.c_str()) == 0 ? 0 : errno; },
      [](const fs::path& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; },
  };
}

fs::path backup_path(const fs::path& target) {
  fs::path backup = target;
  backup += ".qrold";
  return backup;
}

std::expected<std::vector<SwappedBinary>, BinariesSwapError> swap_in_editor_binaries(
    const std::vector<BinariesSwapPair>& pairs, const SwapPlace& place, const SwapFileOps& ops) {
  std::vector<SwappedBinary> done;
  if (pairs.empty()) return done;

  // A backup left by an earlier install would be taken for this one's by a
  // repair: every one goes before the journal names them.
  std::vector<JournalPair> listed;
  for (const BinariesSwapPair& pair : pairs) {
    const fs::path backup = backup_path(pair.target);
    if (entry_exists(backup)) {
      if (const int error = ops.remove(backup); error != 0 && error != ENOENT)
        return std::unexpected(failed("move aside", pair.target, error));
    }
    listed.push_back({pair.path, present(pair.target)});
  }
  if (auto fault = write_journal(place, kSwapping, listed))
    return std::unexpected(
        BinariesSwapError{"write swap journal " + utf8_lossy(place.journal.native()) + ": " + *fault, false});

  const auto give_up = [&](BinariesSwapError error) {
    rollback_binaries_swap(done, ops);
    (void)ops.remove(place.journal);
    return std::unexpected(std::move(error));
  };
  for (const BinariesSwapPair& pair : pairs) {
    if (const fs::path parent = pair.target.parent_path(); !parent.empty()) {
      std::error_code ec;
      fs::create_directories(parent, ec);
      if (ec) return give_up(failed("create dir", parent, ec.value()));
    }
    const fs::path backup = backup_path(pair.target);
    if (!present(pair.target)) {
      if (const int error = ops.rename(pair.staged, pair.target); error != 0)
        return give_up(failed("install", pair.target, error));
      done.push_back({pair.path, pair.target, pair.staged, std::nullopt});
      continue;
    }
    bool moved_aside = false;
    if (int error = ops.link(pair.target, backup); error != 0) {
      // A file system without second names: the old file is moved aside
      // instead, and a kill before the install is mended by the repair.
      if (error != EPERM && error != ENOTSUP && error != EOPNOTSUPP && error != EMLINK)
        return give_up(failed("move aside", pair.target, error));
      if (error = ops.rename(pair.target, backup); error != 0) return give_up(failed("move aside", pair.target, error));
      moved_aside = true;
    }
    if (const int error = ops.rename(pair.staged, pair.target); error != 0) {
      if (moved_aside) (void)ops.rename(backup, pair.target);
      else (void)ops.remove(backup);
      return give_up(failed("install", pair.target, error));
    }
    done.push_back({pair.path, pair.target, pair.staged, backup});
  }
  return done;
}

void rollback_binaries_swap(const std::vector<SwappedBinary>& done, const SwapFileOps& ops) {
  for (auto it = done.rbegin(); it != done.rend(); ++it) restore_pair(it->target, it->staged, it->backup.has_value(), ops);
}

void finish_binaries_swap(const std::vector<SwappedBinary>& done, const SwapPlace& place, const SwapFileOps& ops) {
  if (done.empty()) return;
  std::vector<JournalPair> listed;
  for (const SwappedBinary& pair : done) listed.push_back({pair.path, pair.backup.has_value()});
  if (auto fault = write_journal(place, kDone, listed))
    logs::commands().warn("editor binaries: could not mark the swap finished: {}", log_escape(*fault));
  for (const SwappedBinary& pair : done)
    if (pair.backup) (void)ops.remove(*pair.backup);
  (void)ops.remove(place.journal);
}

void repair_binaries_swap(const SwapPlace& place, const SwapFileOps& ops) {
  // A `.quarvell` that is a link is no state folder of this workspace.
  if (!open_own_folder(place.journal.parent_path(), FolderCreation::Existing)) return;
  struct stat st {};
  if (::lstat(place.journal.c_str(), &st) != 0) return;
  const auto discard = [&](const std::string& why) {
    logs::commands().warn("editor binaries: swap journal {} not followed and removed: {}", log_escape(place.journal),
                          log_escape(why));
    (void)ops.remove(place.journal);
  };
  if (!S_ISREG(st.st_mode)) return discard("not a file");
  auto text = read_whole_file(place.journal, std::size_t{16} << 20);
  if (!text) return discard("cannot read it");
  auto record = records::read_json<Journal>(*text);
  if (!record) return discard(record.error().message);
  auto pairs = resolve_journal(*record, place);
  if (!pairs) return discard(pairs.error());
  if (record->state == kDone) {
    for (const ReplayedPair& pair : *pairs)
      if (pair.existed) (void)ops.remove(backup_path(pair.target));
  } else {
    logs::commands().warn("editor binaries: rolling back a swap that was cut short ({} files)", pairs->size());
    for (auto it = pairs->rbegin(); it != pairs->rend(); ++it) restore_pair(it->target, it->staged, it->existed, ops);
  }
  (void)ops.remove(place.journal);
}

}  // namespace quarvell::unreal
