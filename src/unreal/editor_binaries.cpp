/*
 * Gathers the editor modules that a local build left in a project, and answers the questions
 * around them: what the project file says, which manifest paths are acceptable, whether an editor
 * has the project open. The collection lists the project's binaries folder and then those of its
 * plug-ins, reads each modules file, requires their BuildIds to agree, and runs every file named
 * there through one chain of checks before recording it. Paths are compared in resolved form, so
 * links cannot change the answer. The first fault ends the collection with an error, and the
 * partly filled result is discarded.
 */
#include "unreal/editor_binaries.h"

#include <spdlog/spdlog.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <set>
#include <system_error>

#include "core/log.h"
#include "core/read_file.h"
#include "core/text.h"
#include "ignore/ignore_rules.h"
#include "unreal/process.h"
#include "unreal/project.h"

namespace quarvell::unreal {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string_view without_bom(std::string_view text) {
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return text;
}

std::optional<records::JsonValue> parse_json(std::string_view text) {
  auto json = records::read_json_value_body(without_bom(text));
  if (!json) return std::nullopt;
  return std::move(*json);
}

// Follows links, so type, size and time are those of the file a link leads to.
bool stat_follow(const fs::path& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

// `path` equals `base` or lies below it, compared part by part.
bool within(const fs::path& path, const fs::path& base) {
  // Comparing whole parts keeps `/w/Game2` out of `/w/Game`, which a text prefix test would let
  // in. A `path` shorter than `base` runs out first and is refused. Both sides must already be
  // resolved, as ".." is compared like any other name.
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

// The reserved-path test and the ignore rules look for "/" only, so every path text passes through
// here before it reaches them.
std::string slashed(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

AppError collect_error(std::string text) { return file_error_text(std::move(text)); }

std::string os_text(int error) { return file_error(error).detail; }

// One binaries folder to look at, and what a BuildId message calls it.
struct BinariesFolder {
  fs::path folder;
  std::string label;
  // Set for the project's own folder alone; it turns on the search for `.target` files.
  bool project = false;
};

std::string plugin_label(const fs::path& plugin_folder) {
  const std::string name = plugin_folder.filename().native();
  // The label ends up in an error message, so a name that is not valid UTF-8 is replaced rather
  // than passed on.
  if (name.empty() || !is_valid_utf8(name)) return "plugin 'unknown'";
  return "plugin '" + name + "'";
}

// The place of a candidate with its folder resolved: the name the modules
// file gives it is kept (a link keeps its own name), the folders above are
// the real ones.
std::optional<fs::path> resolved_place(const fs::path& candidate) {
  // Only the parent is resolved, so it has to exist. The last part may be a link and is not looked
  // at here; the caller resolves it separately.
  std::error_code ec;
  const fs::path folder = fs::canonical(candidate.parent_path(), ec);
  if (ec) return std::nullopt;
  return folder / candidate.filename();
}

// The standard output of a program found on the search path; none when it
// cannot be started.
std::optional<std::string> capture_output(const char* program, std::vector<std::string> arguments) {
  int fds[2];
  // With O_CLOEXEC neither pipe end leaks into a program that another thread starts meanwhile; a
  // leaked write end would hold back the end of file that the read loop waits for.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const auto pid = spawn_process({.program = program, .arguments = std::move(arguments), .stdout_fd = fds[1],
                                  .search_path = true});
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  std::array<char, 8192> buffer{};
  // The output is read to its end before the child is waited for: a child blocked on a full pipe
  // would never exit. The end of file comes only when no write end is left open, which is why the
  // parent closed its own copy right after the spawn.
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the output; an error other than EINTR also stops here and keeps what has
    // arrived so far.
    if (n <= 0) break;
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  (void)wait_for_child(*pid);
  // The exit status plays no part, so a program that started and then failed still yields its
  // output, possibly empty.
  return out;
}

}  // namespace

std::string uproject_engine_association(const fs::path& uproject) {
  const auto json = read_uproject_json(uproject);
  if (!json || !json->is_object()) return {};
  const auto found = json->find("EngineAssociation");
  if (found == json->end() || !found->is_string()) return {};
  return found->get<std::string>();
}

Result<bool> uproject_has_modules(const fs::path& uproject) {
  const auto json = read_uproject_json(uproject);
  // Only the size error is passed on; any other read or parse failure falls through to "no
  // modules".
  if (!json && json.error().too_large) return std::unexpected(json.error().error);
  if (!json || !json->is_object()) return false;
  const auto modules = json->find("Modules");
  return modules != json->end() && modules->is_array() && !modules->empty();
}

std::optional<std::string> read_modules_build_id(std::string_view text) {
  const auto json = parse_json(text);
  if (!json || !json->is_object()) return std::nullopt;
  const auto id = json->find("BuildId");
  if (id == json->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

bool is_reserved_plugin_path(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  // The name must be a whole part, closed by "/" or the end of the text:
  // `Game/Plugins/Quarvell/a.so` matches by the last test, `Plugins/QuarvellTools/a.so` by none.
  return path == "Plugins/Quarvell" || path.starts_with("Plugins/Quarvell/") || path.ends_with("/Plugins/Quarvell") ||
         path.find("/Plugins/Quarvell/") != std::string_view::npos;
}

Result<void> validate_manifest_path(std::string_view path) {
  const std::string text(path);
  if (path.empty()) return std::unexpected(invalid_path("empty manifest path"));
  if (path.find('\\') != std::string_view::npos || path.find(':') != std::string_view::npos || path.starts_with('/'))
    return std::unexpected(invalid_path("manifest path must be relative with forward slashes: " + text));
  std::vector<std::string_view> parts;
  for (std::string_view rest = path;;) {
    const std::size_t slash = rest.find('/');
    // Without a further slash the count is npos and `substr` takes the rest. A trailing or doubled
    // slash produces an empty part, which the next loop refuses.
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  for (std::string_view part : parts) {
    if (part.empty() || part == "." || part == "..")
      return std::unexpected(invalid_path("manifest path contains an invalid component: " + text));
  }
  bool rooted = false;
  if (parts.front() == "Binaries") {
    rooted = parts.size() >= 2;
  } else if (parts.front() == "Plugins") {
    // The last part is left out because it names the file.
    // `Plugins/Door/Binaries/Linux/libDoor.so` has five parts and matches at index 2, while
    // `Plugins/Door/Binaries` stops after index 1 and is refused.
    for (std::size_t i = 1; i + 1 < parts.size(); ++i) rooted = rooted || parts[i] == "Binaries";
  }
  if (!rooted) return std::unexpected(invalid_path("manifest path outside Binaries roots: " + text));
  if (is_reserved_plugin_path(path))
    return std::unexpected(invalid_path("manifest path in the reserved Quarvell plugin: " + text));
  return {};
}

bool process_list_shows_editor(std::string_view ps_output, std::string_view name, std::string_view uproject_path) {
  // Stays empty without a name; a bare ".uproject" would otherwise match the editor of any
  // project.
  const std::string project_file = name.empty() ? std::string() : std::string(name) + ".uproject";
  while (!ps_output.empty()) {
    const std::size_t end = ps_output.find('\n');
    const std::string_view line = ps_output.substr(0, end);
    ps_output = end == std::string_view::npos ? std::string_view() : ps_output.substr(end + 1);
    if (line.find("UnrealEditor") == std::string_view::npos) continue;
    if (!uproject_path.empty() && line.find(uproject_path) != std::string_view::npos) return true;
    if (project_file.empty()) continue;
    // Tries every occurrence, since an early one may be the tail of a longer name: for `Door`, the
    // text `/w/BigDoor.uproject` is passed over because "g" comes before the match, and the search
    // moves on.
    for (std::size_t at = line.find(project_file); at != std::string_view::npos;
         at = line.find(project_file, at + 1)) {
      if (at == 0) return true;
      const char before = line[at - 1];
      if (before == ' ' || before == '"' || before == '/' || before == '\\') return true;
    }
  }
  return false;
}

bool editor_running_for_project(std::string_view name, std::string_view uproject_path) {
  auto output = capture_output("ps", {"-axo", "args="});
  if (!output) return false;
  return process_list_shows_editor(utf8_lossy(*output), name, uproject_path);
}

Result<LocalEditorBinaries> collect_editor_binaries(const fs::path& root, const EngineLayout& layout) {
  const auto uproject = find_uproject(root, EntryOrder::ByName);
  if (!uproject) return std::unexpected(collect_error("No .uproject file found in the workspace"));
  const fs::path project = uproject->parent_path();
  if (project.empty()) return std::unexpected(collect_error("uproject has no parent directory"));

  LocalEditorBinaries result;
  result.engine_association = uproject_engine_association(*uproject);
  const ignore::IgnoreRules rules = ignore::load_ignore(root);

  std::error_code ec;
  // The containment checks compare against these resolved forms; the unresolved `root` and
  // `project` could differ from a candidate's resolved place merely by a link above them.
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return std::unexpected(collect_error("Path outside workspace: " + path_text(root)));
  const fs::path real_project = fs::canonical(project, ec);
  if (ec) return std::unexpected(collect_error("Path outside project dir: " + path_text(project)));

  // The project goes first, so its BuildId, when it has one, becomes the reference that the
  // plug-ins are measured against.
  std::vector<BinariesFolder> folders{{project / layout.project_binaries, "the project", true}};
  const fs::path plugins = project / "Plugins";
  if (fs::is_directory(plugins, ec)) {
    fs::recursive_directory_iterator it(plugins, fs::directory_options::skip_permission_denied, ec);
    for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
      // Separate from `ec`, which steers the loop: an entry whose type cannot be read must not end
      // the walk.
      std::error_code type_ec;
      if (it->is_directory(type_ec) || it->path().extension() != ".uplugin") continue;
      const fs::path plugin = it->path().parent_path();
      const fs::path relative = plugin.lexically_relative(root);
      // Stays empty for a plug-in not below `root`, and empty text is never reserved.
      const std::string relative_text =
          relative.empty() || *relative.begin() == ".." ? std::string() : slashed(relative.generic_string());
      if (is_reserved_plugin_path(relative_text)) continue;
      folders.push_back({plugin / layout.project_binaries, plugin_label(plugin), false});
    }
  }

  std::optional<std::pair<std::string, std::string>> reference;  // BuildId, label
  // Relative paths already taken. Two module names may share one file, and a folder with two
  // `.uplugin` files is listed twice.
  std::set<std::string> collected;
  for (const BinariesFolder& entry : folders) {
    const fs::path modules_file = entry.folder / layout.modules_file;
    auto text = read_whole_file(modules_file);
    // A folder without a readable modules file counts as not built and is skipped whole, its
    // `.target` files included.
    if (!text || !is_valid_utf8(*text)) continue;
    auto json = records::read_json_value_body(without_bom(*text));
    if (!json) {
      logs::commands().warn("editor binaries: unparsable {}: {}", log_escape(modules_file), log_escape(json.error().message));
      continue;
    }
    if (json->is_object()) {
      const auto id = json->find("BuildId");
      if (id != json->end() && id->is_string()) {
        const std::string build_id = id->get<std::string>();
        // The first BuildId found sets the reference; a modules file without one is neither
        // compared nor refused.
        if (!reference) {
          reference.emplace(build_id, entry.label);
        } else if (build_id != reference->first) {
          return std::unexpected(collect_error("Editor binaries BuildId mismatch: " + entry.label +
                                               " was built with BuildId '" + build_id + "' but " + reference->second +
                                               " was built with '" + reference->first +
                                               "'. Rebuild everything on one engine and check in again."));
        }
      }
    }

    std::vector<fs::path> candidates{modules_file};
    if (json->is_object()) {
      const auto modules = json->find("Modules");
      if (modules != json->end() && modules->is_object()) {
        std::map<std::string, std::string> by_name;  // byte order of the member names
        for (const auto& [name, value] : modules->items())
          if (value.is_string()) by_name.emplace(name, value.get<std::string>());
        // A value with ".." or an absolute one, which replaces the folder in this join, can point
        // elsewhere; the resolved-path checks below decide on it.
        for (const auto& [name, value] : by_name) candidates.push_back(entry.folder / value);
      }
    }
    if (entry.project) {
      std::error_code list_ec;
      for (fs::directory_iterator it(entry.folder, list_ec), end; !list_ec && it != end; it.increment(list_ec)) {
        std::error_code type_ec;
        if (it->path().extension() == ".target" && it->is_regular_file(type_ec)) candidates.push_back(it->path());
      }
    }

    for (const fs::path& candidate : candidates) {
      std::string lower = candidate.filename().native();
      for (char& c : lower) c = ascii_lower(c);
      // Comes before the existence check, so a listed `.pdb` that is absent is no fault.
      if (lower.ends_with(".pdb")) continue;
      struct stat st {};
      if (!stat_follow(candidate, st) || !S_ISREG(st.st_mode))
        return std::unexpected(collect_error("Module binary listed in UnrealEditor.modules is missing: " +
                                             path_text(candidate)));
      // Decided on resolved paths: a file reached through a link that
      // leads out of the workspace is refused, not published.
      const auto place = resolved_place(candidate);
      const fs::path target = fs::canonical(candidate, ec);
      if (!place || ec || !within(*place, real_root) || !within(target, real_root) || *place == real_root)
        return std::unexpected(collect_error("Path outside workspace: " + path_text(candidate)));
      const std::string workspace_relative = slashed(place->lexically_relative(real_root).generic_string());
      // Reserved and version-controlled files leave before the project check, so only a file that
      // would be published can fail it.
      if (is_reserved_plugin_path(workspace_relative)) continue;
      if (!ignore::is_ignored(rules, workspace_relative)) continue;
      if (!within(*place, real_project) || *place == real_project)
        return std::unexpected(collect_error("Path outside project dir: " + path_text(candidate)));
      // With root `/w` and project `/w/Game`, the place `/w/Game/Binaries/Linux/libDoor.so` is
      // matched against the ignore rules as `Game/Binaries/Linux/libDoor.so` and recorded as
      // `Binaries/Linux/libDoor.so`.
      std::string rel_path = slashed(place->lexically_relative(real_project).generic_string());
      if (!collected.insert(rel_path).second) continue;
      struct stat now {};
      if (!stat_follow(candidate, now))
        return std::unexpected(collect_error("stat " + path_text(candidate) + ": " + os_text(errno)));
      result.files.push_back({candidate, std::move(rel_path), static_cast<std::uint64_t>(now.st_size), now.st_mtim});
    }
  }
  return result;
}

}  // namespace quarvell::unreal
