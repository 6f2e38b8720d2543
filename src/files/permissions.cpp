/*
 * Adds or clears write bits on lists of workspace files and keeps their baselines in step with the
 * change time that this moves. The four public passes differ only in the constant they hand to
 * run, which treats the paths in parallel and gathers a ModeChange for each file it could open and
 * stamp. permission_pass wraps such a pass: it loads the baselines first, runs the pass, then has
 * carry_baselines_over journal new change times for files that still matched.
 */
#include "files/permissions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>
#include <tbb/parallel_for.h>

#include <cerrno>
#include <optional>

#include "core/read_file.h"
#include "core/safe_path.h"
#include "core/ignored.h"
#include "files/snapshots.h"
#include "files/state_file.h"
#include "core/text.h"

namespace quarvell::files {

namespace fs = std::filesystem;

namespace {

struct Pass {
  const char* prefix;
  mode_t add;
  mode_t clear;
  // Set even where the mode already is the one wanted, so that the file's
  // change time moves.
  bool always = false;
};

constexpr Pass kCheckout{"checkout chmod", 0200, 0};
constexpr Pass kCheckoutAnew{"checkout chmod", 0200, 0, true};
constexpr Pass kRevert{"revert chmod", 0, 0222};
constexpr Pass kPostCommit{"post-commit chmod", 0, 0222};

// The mask drops the file type bits that st_mode also carries. Checkout turns 0444 into 0644;
// revert turns 0664 into 0444.
mode_t wanted(const Pass& pass, mode_t present) { return ((present & 07777) | pass.add) & ~pass.clear; }

void log_failure(const Pass& pass, const fs::path& file, int error) {
  files_log().warn("{}: failed for {}: {}", pass.prefix, log_escape(file), file_error(error).detail);
}

// A file the pass cannot open to read (no read bit for its owner): its
// mode is set by name, and nothing is reported.
void treat_by_name(const Pass& pass, const fs::path& file) {
  struct stat st {};
  // Only files: a folder without write bits would stop every later sync,
  // new file and state write below it.
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // No ModeChange comes of this, so the file's baseline is not carried over.
  if (::chmod(file.c_str(), wanted(pass, st.st_mode)) != 0) log_failure(pass, file, errno);
}

std::optional<ModeChange> treat(const Pass& pass, const SafeJoiner& join, const std::string& path) {
  const auto joined = join.content(path);
  if (!joined) {
    files_log().warn("{}: rejecting unsafe path '{}': {}",
                     pass.prefix, log_escape(path), log_escape(error_message(joined.error())));
    return std::nullopt;
  }
  struct stat st {};
  const auto opened = open_regular_file(*joined, st);
  if (!opened) {
    if (opened.error() == std::errc::permission_denied) treat_by_name(pass, *joined);
    return std::nullopt;  // missing, or no regular file
  }
  const int fd = *opened;
  // Both stamps start equal, and carry_baselines_over skips such a pair; only a change made below
  // sets them apart.
  ModeChange change{path, stamp_from(st), stamp_from(st)};
  const mode_t mode = wanted(pass, st.st_mode);
  if (pass.always || mode != (st.st_mode & 07777)) {
    // Set through the descriptor that was stamped, so a rename at the path meanwhile cannot make
    // the two stamps describe different files.
    if (::fchmod(fd, mode) != 0) {
      log_failure(pass, *joined, errno);
      ::close(fd);
      return std::nullopt;
    }
    // The mode is already changed here, but without a stamp to move to, the baseline stays as it
    // was.
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return std::nullopt;
    }
    change.after = stamp_from(st);
  }
  ::close(fd);
  return change;
}

std::vector<ModeChange> run(const Pass& pass, const fs::path& root, const std::vector<std::string>& paths) {
  const SafeJoiner join(root);
  // One slot per path: the parallel calls write to separate elements without a lock, and the
  // results keep the order of the paths.
  std::vector<std::optional<ModeChange>> treated(paths.size());
  tbb::parallel_for(std::size_t{0}, paths.size(), [&](std::size_t k) { treated[k] = treat(pass, join, paths[k]); });
  std::vector<ModeChange> changes;
  changes.reserve(paths.size());
  for (auto& change : treated)
    if (change) changes.push_back(std::move(*change));
  return changes;
}

}  // namespace

std::vector<ModeChange> checkout_chmod(const fs::path& root, const std::vector<std::string>& paths) {
  return run(kCheckout, root, paths);
}
std::vector<ModeChange> checkout_chmod_anew(const fs::path& root, const std::vector<std::string>& paths) {
  return run(kCheckoutAnew, root, paths);
}
std::vector<ModeChange> revert_chmod(const fs::path& root, const std::vector<std::string>& paths) {
  return run(kRevert, root, paths);
}
std::vector<ModeChange> post_commit_chmod(const fs::path& root, const std::vector<std::string>& paths) {
  return run(kPostCommit, root, paths);
}

Result<void> permission_pass(PermissionPass pass, const fs::path& root, const std::vector<std::string>& paths) {
  const FileSnapshots judged = load_snapshots(root);
  std::vector<ModeChange> changes;
  try {
    // Files changed before a throw keep their new mode, while their baselines are not carried.
    changes = pass(root, paths);
  } catch (const std::exception& failure) {
    return std::unexpected(server_error(std::string("Permission update failed: ") + failure.what()));
  }
  // The modes are already set, so a failure here is logged and the pass still succeeds.
  log_ignored(files_log(), carry_baselines_over(root, judged, changes),
              "moving the baselines along with the permission change",
              "those files are judged by their bytes, or count as changed");
  return {};
}

}  // namespace quarvell::files
