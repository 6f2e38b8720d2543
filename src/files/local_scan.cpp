/*
 * Lists the files below a folder by walking it with one task per directory. The entry points open
 * the root and hand its descriptor to a walker; each task below the root opens its folder relative
 * to that descriptor, queues a task for every subfolder it keeps, and appends the files it keeps
 * to a list owned by the running thread, so appending takes no lock. Once all tasks have finished,
 * the per-thread lists are joined into one. The root descriptor and the rules must stay valid
 * until then, because the tasks use both.
 */
#include "files/local_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tbb/enumerable_thread_specific.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "core/state_folder.h"
#include "core/text.h"
#include "ignore/default_ignore.h"

namespace quarvell::files {

namespace fs = std::filesystem;

FileMetadata metadata_of(const struct stat& st) {
  return FileMetadata{static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                      static_cast<std::uint32_t>(st.st_mtim.tv_nsec), st.st_mode, st.st_ctim, st.st_ino};
}

namespace {

constexpr std::array<std::string_view, 8> kBuildFolders{".vs",   ".idea",    ".vscode",      "Saved",
                                                        "Build", "Binaries", "Intermediate", "DerivedDataCache"};

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A file name as text: invalid UTF-8 replaced, "\" turned into "/".
std::string name_text(std::string_view name) {
  // A name holding a backslash reads as nested afterwards ("a\b" becomes "a/b"), which is why the
  // walker opens folders by their raw names instead.
  std::string text = is_ascii(name) ? std::string(name) : utf8_lossy(name);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// The workspace's own state folder and ignore file, and what begins with
// ".git" at the top (".gitignore", ".github"); a name that only begins
// like the state folder (".quarvell-tools", ".quarvellish") is the user's.
bool left_out_at_top(std::string_view relative) {
  // The whole relative path is tested, so "sub/.gitignore" passes while ".github" and what lies
  // below it do not.
  return relative == kStateFolderName || relative == ignore::kIgnoreFileName || relative.starts_with(".git");
}

class Walker {
 public:
  Walker(int root_fd, const ignore::IgnoreRules& rules, ScanDetail detail)
      : root_fd_(root_fd), rules_(rules), detail_(detail) {}

  std::vector<LocalFile> run() {
    group_.run([this] { folder(std::string(), std::string()); });
    group_.wait();
    // The lists may be read only after wait(), when no task appends to them any more.
    std::vector<LocalFile> all;
    std::size_t total = 0;
    for (const auto& part : found_) total += part.size();
    all.reserve(total);
    for (auto& part : found_) std::move(part.begin(), part.end(), std::back_inserter(all));
    return all;
  }

 private:
  // `raw` is the folder's path below the root as the file system spells
  // it, `relative` the same as text.
  void folder(const std::string& raw, const std::string& relative) {
    // fdopendir takes over the descriptor and closedir closes it, so the root is read through a
    // duplicate: root_fd_ has to stay open for the openat calls of the other tasks. O_NOFOLLOW
    // makes the open fail if the folder was replaced by a link after it was listed.
    const int fd = raw.empty() ? ::dup(root_fd_)
                               : ::openat(root_fd_, raw.c_str(),
                                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return;
    }
    std::vector<LocalFile>& out = found_.local();
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = entry->d_type;
      struct stat st {};
      bool have_stat = false;
      // Some file systems give no type in the directory entry. The status is read without
      // following links, so that a link still reaches the link branch below; whatever is neither
      // folder nor link counts as a file.
      if (type == DT_UNKNOWN) {
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
      const std::string child = relative.empty() ? name_text(name) : relative + "/" + name_text(name);
      if (type == DT_DIR) {
        if (skip_folder(name, child, relative.empty())) continue;
        std::string child_raw = raw.empty() ? std::string(name) : raw + "/" + std::string(name);
        // The strings are captured by value because this iteration's locals are gone by the time
        // the task runs.
        group_.run([this, child_raw = std::move(child_raw), child] { folder(child_raw, child); });
        continue;
      }
      if (type == DT_LNK) {
        // A link to a folder is left out and not walked; a dangling one is
        // a file whose metadata cannot be read.
        have_stat = ::fstatat(fd, entry->d_name, &st, 0) == 0;
        if (have_stat && S_ISDIR(st.st_mode)) continue;
      }
      if (left_out_at_top(child) || ignore::is_ignored(rules_, child)) continue;
      LocalFile file{child, std::nullopt};
      if (detail_ == ScanDetail::WithMetadata) {
        // An ordinary file costs a status call only when metadata is wanted. A link was already
        // looked up above, so a dangling one is not tried again and keeps no metadata.
        if (!have_stat && type != DT_LNK) have_stat = ::fstatat(fd, entry->d_name, &st, 0) == 0;
        if (have_stat) file.metadata = metadata_of(st);
      }
      out.push_back(std::move(file));
    }
    ::closedir(dir);
  }

  bool skip_folder(std::string_view name, const std::string& relative, bool top_level) const {
    if (name == ".git" || name == kStateFolderName) return true;
    // Everything below a top-level folder left out is left out by its path
    // anyway.
    if (top_level && left_out_at_top(relative)) return true;
    // The rules are asked about a made-up file inside: for "Game/Saved" the path tested is
    // "Game/Saved/dummy". Folders with other names are walked even when ignored, and their files
    // are then dropped one by one.
    if (std::find(kBuildFolders.begin(), kBuildFolders.end(), name) != kBuildFolders.end())
      return ignore::is_ignored(rules_, relative + "/dummy");
    return false;
  }

  int root_fd_;
  const ignore::IgnoreRules& rules_;
  ScanDetail detail_;
  tbb::task_group group_;
  tbb::enumerable_thread_specific<std::vector<LocalFile>> found_;
};

}  // namespace

std::vector<LocalFile> scan_local_tree(const fs::path& root, const ignore::IgnoreRules& rules, ScanDetail detail) {
  const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A root that cannot be opened gives the same empty list as an empty folder.
  if (root_fd < 0) return {};
  Walker walker(root_fd, rules, detail);
  std::vector<LocalFile> files = walker.run();
  ::close(root_fd);
  return files;
}

std::vector<LocalFile> scan_local_tree(const fs::path& root, ScanDetail detail) {
  return scan_local_tree(root, ignore::load_ignore(root), detail);
}

std::vector<std::string> scan_local_files(const fs::path& root) {
  std::vector<LocalFile> files = scan_local_tree(root, ScanDetail::PathsOnly);
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (LocalFile& file : files) paths.push_back(std::move(file.path));
  return paths;
}

}  // namespace quarvell::files
