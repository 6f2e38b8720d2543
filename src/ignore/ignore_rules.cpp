/*
 * Decides which workspace paths are ignored: it compiles ignore lines into globs, gathers
 * exemptions from plug-in descriptors on disk, and answers path by path. load_ignore builds the
 * rule set: it hands the file's text or the default one to compile_ignore_text, then finds the
 * project folders and passes their Plugins folders to scan_plugin_whitelist. Both searches go
 * through FileFinder, whose parallel tasks share one result list under a mutex. is_ignored then
 * reads the finished rules without changing them, and the first of its tests that applies decides.
 */
#include "ignore/ignore_rules.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <spdlog/spdlog.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <system_error>

#include "core/debug_quote.h"
#include "core/log.h"
#include "core/read_file.h"
#include "core/text.h"
#include "records/json_value.h"

namespace quarvell::ignore {

namespace fs = std::filesystem;

namespace {

// is_ignored compares a whole path with this and spells the same folder out, with separators, in
// three further tests: change all four together.
constexpr std::string_view kEnginePlugin = "Plugins/Quarvell";
// Project descriptors are looked for this many levels below the root (the
// root's own entries are level 1).
constexpr int kProjectSearchDepth = 3;

spdlog::logger& log() { return target_logger("quarvell::ignore"); }

std::string shown(const fs::path& path) { return utf8_lossy(path.native()); }

// Unicode's White_Space characters.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the character at `at` of valid UTF-8 text; returns its length.
std::size_t next_char(std::string_view s, std::size_t at, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(s[at]);
  std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  // Text that ends inside a character would send the loop below past its end, so the length is cut
  // to the bytes left.
  len = std::min(len, s.size() - at);
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  // Each further byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[at + k]) & 0x3F);
  out = cp;
  return len;
}

std::string_view trim(std::string_view line) {
  // These start values mean "nothing seen yet": a line of white space alone leaves begin >= end
  // and gives an empty view. For "\t a b \r", begin becomes 2 and end 5, which leaves "a b".
  std::size_t begin = line.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < line.size();) {
    char32_t c = 0;
    const std::size_t len = next_char(line, i, c);
    if (!is_white_space(c)) {
      begin = std::min(begin, i);
      end = i + len;
    }
    i += len;
  }
  return begin >= end ? std::string_view() : line.substr(begin, end - begin);
}

// Adds the glob to the set; otherwise says why it is not used.
std::optional<std::string> add_glob(GlobSet& set, const std::string& pattern) {
  auto glob = Glob::compile(pattern);
  if (!glob) return std::move(glob.error());
  set.add(*glob);
  return std::nullopt;
}

// A line as a log shows it: quoted, and cut short when long.
std::string shown_line(std::string_view line) {
  constexpr std::size_t kShown = 120;
  if (line.size() <= kShown) return debug_quoted(line);
  // The cut counts bytes and may fall inside a character, so the piece goes through utf8_lossy
  // before it is quoted.
  return debug_quoted(utf8_lossy(line.substr(0, kShown))) + " (" + std::to_string(line.size()) + " bytes)";
}

// A plug-in descriptor; one larger than a descriptor may be is not read.
std::optional<std::string> read_descriptor(const fs::path& path, std::string& error) {
  auto text = read_whole_file(path, kMaxDescriptorBytes);
  if (!text && text.error() == std::errc::file_too_large) {
    error = "larger than " + std::to_string(kMaxDescriptorBytes >> 20) + " MiB";
    return std::nullopt;
  }
  if (!text) {
    error = text.error().message();
    return std::nullopt;
  }
  return std::move(*text);
}

// The name's extension, as a path gives it, is exactly `extension` (".x").
bool has_extension(std::string_view name, std::string_view extension);

// Every entry below `top` whose extension is `extension` and that is not a
// folder when links are followed, down to `max_depth` levels (0: no
// limit), sorted. Links are not walked and entries that cannot be read are
// skipped. Folders are read in parallel: the project search reads every
// folder of the top three levels, thousands in a large project.
class FileFinder {
 public:
  FileFinder(std::string_view extension, int max_depth) : extension_(extension), max_depth_(max_depth) {}

  std::vector<fs::path> find(const fs::path& top) {
    group_.run([this, top] { folder(top, 0); });
    // The tasks start further tasks in the same group, so this waits for the whole tree; before it
    // returns, found_ may still be written to.
    group_.wait();
    // Tasks finish in no fixed order; sorting makes the result, and with it the order of the
    // prefixes, the same on every run.
    std::sort(found_.begin(), found_.end());
    return std::move(found_);
  }

 private:
  void folder(const fs::path& path, int depth) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return;
    const int fd = ::dirfd(dir);
    std::vector<fs::path> here;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = entry->d_type;
      struct stat st {};
      // Some file systems do not report a type with the entry, so it is asked for here, without
      // following a link.
      if (type == DT_UNKNOWN) {
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
      if (type == DT_DIR) {
        // The top folder has depth 0 and its entries are level 1. With a limit of 3, folders of
        // depth 0 to 2 are read, so files down to level 3 are found.
        if (max_depth_ == 0 || depth + 1 < max_depth_) {
          // The child's path is built here, before the task runs, because the next readdir may
          // overwrite the entry.
          group_.run([this, child = path / entry->d_name, depth] { folder(child, depth + 1); });
        }
        continue;
      }
      if (!has_extension(name, extension_)) continue;
      // A link to a folder is left out, while a link whose target cannot be reached stays in the
      // list and fails later, when it is read.
      if (type == DT_LNK && ::fstatat(fd, entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode)) continue;
      here.push_back(path / entry->d_name);
    }
    ::closedir(dir);
    if (here.empty()) return;
    // Each folder gathers its finds in its own list first, so the lock is taken at most once per
    // folder.
    const std::lock_guard guard(mutex_);
    std::move(here.begin(), here.end(), std::back_inserter(found_));
  }

  std::string extension_;
  int max_depth_;
  tbb::task_group group_;
  std::mutex mutex_;
  std::vector<fs::path> found_;
};

// The name's extension, as a path gives it, is exactly `extension` (".x").
bool has_extension(std::string_view name, std::string_view extension) {
  const std::size_t dot = name.rfind('.');
  // A name that merely begins with the dot, such as ".uplugin", has no extension, just as
  // std::filesystem sees it; hence dot > 0.
  return dot != std::string_view::npos && dot > 0 && name.substr(dot) == extension;
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (k > 0) out += ", ";
    append_debug_quoted(out, items[k]);
  }
  return out + "]";
}

// Turns "/work/game/" into "/work/game" and leaves "/" alone. load_ignore compares the root with
// the parent folders of found files, and a trailing separator would make equal folders differ.
fs::path without_trailing_separator(fs::path root) {
  while (!root.has_filename() && root.has_relative_path()) root = root.parent_path();
  return root;
}

}  // namespace

GlobSet compile_ignore_text(std::string_view text) {
  GlobSet set;
  std::size_t start = 0;
  std::size_t number = 0;
  // With <=, a last line without a newline is still read: its end is text.size(), and start then
  // moves one past that, which ends the loop.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = trim(text.substr(start, end - start));
    start = end + 1;
    // Skipped lines count too, so that the number in a warning is the line's place in the file.
    ++number;
    if (line.empty() || line.front() == '#') continue;
    std::string globs[2];
    if (line.back() == '/') {
      std::string_view name = line;
      while (!name.empty() && name.back() == '/') name.remove_suffix(1);
      globs[0] = "**/" + std::string(name) + "/**";
      globs[1] = std::string(name) + "/**";
    } else {
      globs[0] = "**/" + std::string(line);
      globs[1] = std::string(line);
    }
    std::optional<std::string> refused;
    for (const std::string& glob : globs) {
      auto why = add_glob(set, glob);
      if (why && !refused) refused = std::move(why);
    }
    // The files such a line names would be tracked: that must not pass
    // unnoticed.
    if (refused) {
      log().warn("ignore: line {} of the ignore rules, {}, does not ignore everything it names: {}", number,
                 shown_line(line), *refused);
    }
  }
  return set;
}

void scan_plugin_whitelist(const fs::path& plugins, const fs::path& root, std::vector<std::string>& prefixes) {
  for (const fs::path& descriptor : FileFinder(".uplugin", 0).find(plugins)) {
    std::string error;
    auto text = read_descriptor(descriptor, error);
    if (!text) {
      log().warn("ignore: failed to read {}: {}", log_escape(descriptor), log_escape(error));
      continue;
    }
    std::string_view body = *text;
    while (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    const auto json = records::read_json_value_body(body);
    if (!json) {
      log().warn("ignore: failed to parse {} as JSON: {}", log_escape(descriptor), log_escape(json.error().message));
      continue;
    }
    // Valid JSON need not be an object; for a list or a number the end iterator stands in, and the
    // plug-in counts as not installed.
    const auto installed_it = json->is_object() ? json->find("Installed") : json->end();
    // Nothing but the JSON value true counts; the text "true" or the number 1 does not.
    const bool installed = installed_it != json->end() && installed_it->is_boolean() && installed_it->get<bool>();
    const fs::path folder = descriptor.parent_path();
    std::error_code ec;
    // The status of the entry itself is asked for, so a "Source" that is a file or a dangling link
    // also counts as source.
    const bool has_source = fs::exists(fs::symlink_status(folder / "Source", ec));
    log().debug("ignore: {} Installed={}, has_source={}", log_escape(descriptor), installed, has_source);
    if (!installed || has_source) continue;
    std::string relative = utf8_lossy(folder.lexically_relative(root).generic_string());
    if (relative.empty() || relative == ".") continue;
    std::string prefix = relative + "/Binaries/";
    // Plugins folders can lie inside one another, or a folder hold two project files, so a plug-in
    // may be met more than once; the search keeps each prefix single and in the order found.
    if (std::find(prefixes.begin(), prefixes.end(), prefix) == prefixes.end()) prefixes.push_back(std::move(prefix));
  }
}

IgnoreRules load_ignore(const fs::path& root_in) {
  const fs::path root = without_trailing_separator(root_in);
  IgnoreRules rules;
  const fs::path file = root / kIgnoreFileName;
  auto text = read_whole_file(file, kMaxIgnoreFileBytes);
  // A missing file is the ordinary case and gets no warning; being too large or unreadable does.
  if (!text && text.error() == std::errc::file_too_large) {
    log().warn("ignore: {} is larger than {} bytes and is not used", shown(file), kMaxIgnoreFileBytes);
  } else if (!text && text.error() != std::errc::no_such_file_or_directory) {
    log().warn("ignore: failed to read {}: {}", shown(file), text.error().message());
  }
  // Bytes that are not valid UTF-8 come back changed from utf8_lossy, and the whole file then
  // gives way to the default text; next_char relies on valid text. An empty file is used as it is
  // and adds no patterns.
  if (!text || utf8_lossy(*text) != *text) {
    log().info("ignore: no .quarvellignore found, using default UE5 patterns");
    rules.patterns = compile_ignore_text(kDefaultIgnoreText);
  } else {
    rules.patterns = compile_ignore_text(*text);
  }

  std::vector<fs::path> project_roots;
  for (const fs::path& project : FileFinder(".uproject", kProjectSearchDepth).find(root))
    project_roots.push_back(project.parent_path());
  std::error_code ec;
  for (const fs::path& project : project_roots) {
    if (fs::exists(project / "Plugins", ec)) scan_plugin_whitelist(project / "Plugins", root, rules.whitelisted_prefixes);
  }
  // The root's own Plugins folder is scanned even without a project file beside it, but not a
  // second time when the loop above has done so.
  const bool root_is_project = std::find(project_roots.begin(), project_roots.end(), root) != project_roots.end();
  if (!root_is_project && fs::exists(root / "Plugins", ec))
    scan_plugin_whitelist(root / "Plugins", root, rules.whitelisted_prefixes);

  if (log().should_log(spdlog::level::debug)) {
    std::vector<std::string> roots;
    for (const fs::path& p : project_roots) roots.push_back(shown(p));
    log().debug("ignore: project_roots={}, whitelisted_prefixes={}", quoted_list(roots),
                quoted_list(rules.whitelisted_prefixes));
  }
  return rules;
}

bool is_ignored(const IgnoreRules& rules, std::string_view path) {
  // Leading slashes are dropped for the plug-in test alone; the tests after it look at the path as
  // given.
  std::string_view p = path;
  while (p.starts_with('/')) p.remove_prefix(1);
  if (p == kEnginePlugin || p.starts_with("Plugins/Quarvell/") || p.ends_with("/Plugins/Quarvell") ||
      p.find("/Plugins/Quarvell/") != std::string_view::npos)
    return true;

  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    // The whole segment must match: "ThirdPartyLibs" does not count, while a file named
    // "ThirdParty" does.
    if (path.substr(start, end - start) == "ThirdParty") return false;
    start = end + 1;
  }
  // Each prefix ends in "/", so "Plugins/A/Binaries/" does not take in "Plugins/A/BinariesOld/x".
  for (const std::string& prefix : rules.whitelisted_prefixes)
    if (path.starts_with(prefix)) return false;
  return rules.patterns.matches(path);
}

}  // namespace quarvell::ignore
