// Putting a downloaded, verified set of editor binaries in place of the
// project's files, all or nothing.
//
//   auto done = swap_in_editor_binaries({{target, staged}, ...}, journal);
//   if (done) finish_binaries_swap(*done, journal);   // backups go
//   else if (done.error().text_file_busy) ...          // the editor holds a file
//
// Each existing target keeps a backup beside it, "{target}.{run}.qrold"
// (the id of the process's run, core/leftovers.h), made as a second name of
// the old file, and the staged file is then renamed over the target in one
// step: the target's path never disappears, so a kill at any moment leaves
// every target either its old or its new file. A target that did not exist
// gets the staged file as a second name, so the staged name stays beside it.
// A failure puts every finished pair back (the new files return to the
// staging folder for the next attempt). The pairs are written to a journal
// first, which names the run; the journal and the folders that get backups
// are recorded as places of the run before anything is made. A swap that a
// kill cut short is rolled back by `repair_binaries_swap` at the next
// install, so the project never keeps half of two sets.
//
// A repair follows only a journal that this run, or an ended run of the
// user's records, recorded at that place: one that a copied or unpacked
// folder brought along (or that someone planted) names no such run and is
// set aside with a warning, and nothing moves. Even then a target is
// replaced only by its backup of that run, and taken away only when it is
// that run's staged file itself. The journal names its workspace and each
// pair by its manifest path alone: it is only followed in the workspace it
// names, for targets inside the project's binaries roots and staged files
// inside its staging folder.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvell::unreal {

struct BinariesSwapPair {
  std::string path;              // the manifest path, relative to the project
  std::filesystem::path target;  // in the project
  std::filesystem::path staged;  // the verified download
};

// Where an install swaps: its workspace, the project folder (whose binaries
// roots hold every target) and the staging folder in the workspace's
// `.quarvell`; the journal is a file of that `.quarvell` too.
struct SwapPlace {
  std::filesystem::path workspace;
  std::filesystem::path project;
  std::filesystem::path staging;
  std::filesystem::path journal;
};

struct SwappedBinary {
  std::string path;  // the manifest path
  std::filesystem::path target;
  std::filesystem::path staged;  // still a name of the new file when there was no target
  std::optional<std::filesystem::path> backup;  // none: there was no target
};

struct BinariesSwapError {
  std::string message;  // "create dir {}: {}", "move aside {}: {}" or "install {}: {}"
  bool text_file_busy = false;  // the failing step met ETXTBSY
};

// The file-system steps, each answering 0 or the error number; tests fail
// or interrupt chosen steps.
struct SwapFileOps {
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  std::function<int(const std::filesystem::path& existing, const std::filesystem::path& name)> link;
  std::function<int(const std::filesystem::path& path)> remove;
  static SwapFileOps system();
};

// "{target}.{run}.qrold".
std::filesystem::path backup_path(const std::filesystem::path& target, std::string_view run);

// Blocking. An empty list touches nothing.
std::expected<std::vector<SwappedBinary>, BinariesSwapError> swap_in_editor_binaries(
    const std::vector<BinariesSwapPair>& pairs, const SwapPlace& place, const SwapFileOps& ops = SwapFileOps::system());

// Undoes finished pairs, last first; failures are passed over.
void rollback_binaries_swap(const std::vector<SwappedBinary>& done, const SwapFileOps& ops = SwapFileOps::system());

// After a successful swap: the set is final (the journal says so first),
// then the backups and the journal go.
void finish_binaries_swap(const std::vector<SwappedBinary>& done, const SwapPlace& place,
                          const SwapFileOps& ops = SwapFileOps::system());

// The leftovers of a swap a kill cut short: an unfinished one is rolled
// back, a finished one loses its backups. Nothing to do without a journal,
// or with one of another run that still runs; one that is unreadable, names
// no run of the client that recorded it there, another workspace or a path
// outside the place is set aside with a warning ("<name>.unreadable-<UTC
// stamp>") and nothing else is touched.
void repair_binaries_swap(const SwapPlace& place, const SwapFileOps& ops = SwapFileOps::system());

}  // namespace quarvell::unreal
