#include "unreal/binaries_swap.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "core/guarded_change.h"
#include "core/leftovers.h"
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
  std::string run;        // the run that began the swap (core/leftovers.h)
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
    return std::tuple{field("workspace", &T::workspace), field("run", &T::run, std::string()),
                      field("state", &T::state), field("pairs", &T::pairs)};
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
  Journal content{state_owner_text(place.workspace), run_id(), std::string(state), pairs};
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

bool same_file(const fs::path& a, const fs::path& b) {
  struct stat first {}, second {};
  return ::lstat(a.c_str(), &first) == 0 && ::lstat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// Who puts a pair back: the swap itself (it knows what it did) or a repair,
// which knows only what the journal and the files show.
enum class Undoer : std::uint8_t { Swap, Repair };

// A target is replaced only by its backup of the swap's run, and taken away
// only when it is that run's staged file itself (a second name of it), or
// when the swap itself moved it there.
void restore_pair(const fs::path& target, const fs::path& staged, const std::optional<fs::path>& backup, Undoer undoer,
                  const SwapFileOps& ops) {
  if (!backup) {
    if (same_file(target, staged)) (void)ops.remove(target);
    else if (undoer == Undoer::Swap && entry_exists(target) && !entry_exists(staged)) (void)ops.rename(target, staged);
    return;
  }
  if (!entry_exists(*backup)) return;
  // The new file goes back to the staging folder under a second name, and
  // the old one returns in one rename: the target never goes missing.
  if (entry_exists(target) && !entry_exists(staged)) (void)ops.link(target, staged);
  (void)ops.rename(*backup, target);
  // Still there when both names were one file already (cut short between
  // the backup and the install).
  if (entry_exists(*backup)) (void)ops.remove(*backup);
}

bool no_second_names(int error) { return error == EPERM || error == ENOTSUP || error == EOPNOTSUPP || error == EMLINK; }

BinariesSwapError failed(std::string what, const fs::path& path, int error) {
  return {what + " " + utf8_lossy(path.native()) + ": " + os_text(error), error == ETXTBSY};
}

}  // namespace

SwapFileOps SwapFileOps::system() {
  // The targets, staged files and backups are joined in canonical form:
  // each folder on the way is opened from the file-system root without
  // following a link, so one swapped for a link since is never followed.
  static const fs::path top("/");
  return {
      [](const fs::path& from, const fs::path& to) { return rename_entry(top, from, to); },
      [](const fs::path& existing, const fs::path& name) { return link_entry(top, existing, name); },
      [](const fs::path& path) { return unlink_entry(top, path); },
  };
}

fs::path backup_path(const fs::path& target, std::string_view run) {
  fs::path backup = target;
  backup += "." + std::string(run) + ".qrold";
  return backup;
}

std::expected<std::vector<SwappedBinary>, BinariesSwapError> swap_in_editor_binaries(
    const std::vector<BinariesSwapPair>& pairs, const SwapPlace& place, const SwapFileOps& ops) {
  std::vector<SwappedBinary> done;
  if (pairs.empty()) return done;

  // Backups carry this run's id: one of an earlier install of this run
  // that could not be removed goes before the journal names them. The
  // journal and every folder that gets a backup are recorded as places of
  // this run first, so that a repair can tell them for the client's own.
  const std::string run = run_id();
  std::vector<JournalPair> listed;
  note_run_place(place.journal);
  for (const BinariesSwapPair& pair : pairs) {
    const fs::path backup = backup_path(pair.target, run);
    if (entry_exists(backup)) {
      if (const int error = ops.remove(backup); error != 0 && error != ENOENT)
        return std::unexpected(failed("move aside", pair.target, error));
    }
    const bool existed = present(pair.target);
    if (existed) note_run_place(pair.target.parent_path());
    listed.push_back({pair.path, existed});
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
    // Missing folders are made each in its parent opened from the workspace
    // down (core/guarded_change.h).
    if (auto folder = EntryFolder::open(place.workspace, pair.target, FolderCreation::Create); !folder)
      return give_up(failed("create dir", pair.target.parent_path(), folder.error()));
    const fs::path backup = backup_path(pair.target, run);
    if (!present(pair.target)) {
      // A second name: the staged name stays, and shows a repair that the
      // new target is the swap's own file.
      int error = ops.link(pair.staged, pair.target);
      if (no_second_names(error)) error = ops.rename(pair.staged, pair.target);
      if (error != 0) return give_up(failed("install", pair.target, error));
      done.push_back({pair.path, pair.target, pair.staged, std::nullopt});
      continue;
    }
    bool moved_aside = false;
    if (int error = ops.link(pair.target, backup); error != 0) {
      // A file system without second names: the old file is moved aside
      // instead, and a kill before the install is mended by the repair.
      if (!no_second_names(error)) return give_up(failed("move aside", pair.target, error));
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
  for (auto it = done.rbegin(); it != done.rend(); ++it) restore_pair(it->target, it->staged, it->backup, Undoer::Swap, ops);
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
  // Not the client's to follow, nor to remove: it is kept under another
  // name, and nothing else is touched.
  const auto set_aside = [&](const std::string& why) {
    logs::commands().warn("editor binaries: swap journal {} not followed and set aside: {}", log_escape(place.journal),
                          log_escape(why));
    if (auto moved = set_aside_state_file(place.journal); !moved)
      logs::commands().warn("editor binaries: could not set the swap journal aside: {}", log_escape(moved.error().detail));
  };
  if (!S_ISREG(st.st_mode)) return set_aside("not a file");
  auto text = read_whole_file(place.journal, std::size_t{16} << 20);
  if (!text) return set_aside("cannot read it");
  auto record = records::read_json<Journal>(*text);
  if (!record) return set_aside(record.error().message);
  // Only a swap that a run of this client began and recorded, here: a
  // journal that a copied or unpacked folder brought along names no run of
  // this user's records. One of a run that still runs is its own business.
  switch (run_that_noted(record->run, place.journal)) {
    case NotedBy::Nobody: return set_aside("no swap of this client's runs began it here");
    case NotedBy::RunningRun: return;
    case NotedBy::ThisRun:
    case NotedBy::EndedRun: break;
  }
  auto pairs = resolve_journal(*record, place);
  if (!pairs) return set_aside(pairs.error());
  if (record->state == kDone) {
    for (const ReplayedPair& pair : *pairs)
      if (pair.existed) (void)ops.remove(backup_path(pair.target, record->run));
  } else {
    logs::commands().warn("editor binaries: rolling back a swap that was cut short ({} files)", pairs->size());
    for (auto it = pairs->rbegin(); it != pairs->rend(); ++it) {
      const std::optional<fs::path> backup =
          it->existed ? std::optional(backup_path(it->target, record->run)) : std::nullopt;
      restore_pair(it->target, it->staged, backup, Undoer::Repair, ops);
    }
  }
  (void)ops.remove(place.journal);
  release_run_place(place.journal, record->run);
  for (const ReplayedPair& pair : *pairs)
    if (pair.existed) release_run_place(pair.target.parent_path(), record->run);
}

}  // namespace quarvell::unreal
