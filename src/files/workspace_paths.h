// Where a workspace keeps its own state: the `.quarvell` folder at its root.
//
//   snapshots_file_path(root)              // root/.quarvell/snapshots.json
//   checkouts_file_path(root, "ws-1")      // root/.quarvell/checkouts_ws-1.json
//   dismissed_file_path(root)              // root/.quarvell/dismissed.json
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/safe_path.h"
#include "core/state_folder.h"

namespace quarvell::files {

inline std::filesystem::path state_folder(const std::filesystem::path& root) { return root / kStateFolderName; }

inline std::filesystem::path snapshots_file_path(const std::filesystem::path& root) {
  return state_folder(root) / "snapshots.json";
}

// Baselines recorded since the store was last written, one line each.
inline std::filesystem::path snapshots_journal_path(const std::filesystem::path& root) {
  return state_folder(root) / "snapshots.journal";
}

inline std::filesystem::path checkouts_file_path(const std::filesystem::path& root, std::string_view workspace_id) {
  // The id comes from the workspace's own binding file, which a copied
  // folder brings along: it names a file of this folder, never another.
  return state_folder(root) / ("checkouts_" + file_name_part(workspace_id) + ".json");
}

// The paths a check-out asked the server to lock and has not yet recorded
// in the list (files/owned_checkouts.h). Named apart from the lists, so that
// no reader of "checkouts_*.json" takes it for one.
inline std::filesystem::path asked_checkouts_file_path(const std::filesystem::path& root,
                                                       std::string_view workspace_id) {
  return state_folder(root) / ("asked_checkouts_" + file_name_part(workspace_id) + ".json");
}

// Marks that this version carried the workspace's lists into the account's
// ledger of locks (files/owned_checkouts.h): a list met again by a ledger
// that does not know the workspace (lost, set aside, or of another profile)
// is no older client's, and vouches for nothing.
inline std::filesystem::path carried_in_file_path(const std::filesystem::path& root, std::string_view workspace_id) {
  return state_folder(root) / ("ledger_carried_in_" + file_name_part(workspace_id));
}

inline std::filesystem::path dismissed_file_path(const std::filesystem::path& root) {
  return state_folder(root) / "dismissed.json";
}

}  // namespace quarvell::files
