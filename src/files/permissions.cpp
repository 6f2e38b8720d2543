#include "files/permissions.h"

#include <sys/stat.h>

#include <spdlog/spdlog.h>
#include <tbb/parallel_for.h>

#include <cerrno>

#include "core/safe_path.h"
#include "files/state_file.h"
#include "core/text.h"

namespace quarvell::files {

namespace fs = std::filesystem;

namespace {

struct Pass {
  const char* prefix;
  mode_t add;
  mode_t clear;
};

constexpr Pass kCheckout{"checkout chmod", 0200, 0};
constexpr Pass kRevert{"revert chmod", 0, 0222};
constexpr Pass kPostCommit{"post-commit chmod", 0, 0222};

void treat(const Pass& pass, const SafeJoiner& join, const std::string& path) {
  const auto joined = join.content(path);
  if (!joined) {
    files_log().warn("{}: rejecting unsafe path '{}': {}",
                     pass.prefix, log_escape(path), log_escape(error_message(joined.error())));
    return;
  }
  struct stat st {};
  if (::stat(joined->c_str(), &st) != 0) return;
  // Only files: a folder without write bits would stop every later sync,
  // new file and state write below it.
  if (!S_ISREG(st.st_mode)) return;
  const mode_t mode = ((st.st_mode & 07777) | pass.add) & ~pass.clear;
  if (::chmod(joined->c_str(), mode) != 0) {
    files_log().warn("{}: failed for {}: {}", pass.prefix, log_escape(*joined), file_error(errno).detail);
  }
}

void run(const Pass& pass, const fs::path& root, const std::vector<std::string>& paths) {
  const SafeJoiner join(root);
  tbb::parallel_for(std::size_t{0}, paths.size(), [&](std::size_t k) { treat(pass, join, paths[k]); });
}

}  // namespace

void checkout_chmod(const fs::path& root, const std::vector<std::string>& paths) { run(kCheckout, root, paths); }
void revert_chmod(const fs::path& root, const std::vector<std::string>& paths) { run(kRevert, root, paths); }
void post_commit_chmod(const fs::path& root, const std::vector<std::string>& paths) { run(kPostCommit, root, paths); }

}  // namespace quarvell::files
