#include "ignore/ignore_rules.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <system_error>

#include "core/debug_quote.h"
#include "core/log.h"
#include "core/read_file.h"
#include "core/text.h"
#include "records/json_value.h"

namespace quarvell::ignore {

namespace fs = std::filesystem;

namespace {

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
  len = std::min(len, s.size() - at);
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[at + k]) & 0x3F);
  out = cp;
  return len;
}

std::string_view trim(std::string_view line) {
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

void add_glob(GlobSet& set, const std::string& pattern) {
  if (auto glob = Glob::compile(pattern)) set.add(*glob);
}

std::optional<std::string> read_text(const fs::path& path, std::string& error) {
  auto text = read_whole_file(path);
  if (!text) {
    error = text.error().message();
    return std::nullopt;
  }
  return std::move(*text);
}

// Calls `visit` for every entry below `top` (links not followed, entries
// that cannot be read skipped), down to `max_depth` levels (0: no limit).
template <class Visit>
void walk(const fs::path& top, int max_depth, Visit visit) {
  std::vector<std::pair<fs::path, int>> pending{{top, 0}};
  while (!pending.empty()) {
    auto [folder, depth] = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::directory_entry& entry = *it;
      visit(entry);
      std::error_code type_ec;
      if (entry.is_directory(type_ec) && !entry.is_symlink(type_ec) && (max_depth == 0 || depth + 1 < max_depth))
        pending.emplace_back(entry.path(), depth + 1);
    }
  }
}

bool is_file_with_extension(const fs::directory_entry& entry, std::string_view extension) {
  std::error_code ec;
  if (entry.is_directory(ec)) return false;  // links followed for this test
  return entry.path().extension() == extension;
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (k > 0) out += ", ";
    append_debug_quoted(out, items[k]);
  }
  return out + "]";
}

fs::path without_trailing_separator(fs::path root) {
  while (!root.has_filename() && root.has_relative_path()) root = root.parent_path();
  return root;
}

}  // namespace

GlobSet compile_ignore_text(std::string_view text) {
  GlobSet set;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.back() == '/') {
      std::string_view name = line;
      while (!name.empty() && name.back() == '/') name.remove_suffix(1);
      add_glob(set, "**/" + std::string(name) + "/**");
      add_glob(set, std::string(name) + "/**");
    } else {
      add_glob(set, "**/" + std::string(line));
      add_glob(set, std::string(line));
    }
  }
  return set;
}

void scan_plugin_whitelist(const fs::path& plugins, const fs::path& root, std::vector<std::string>& prefixes) {
  walk(plugins, 0, [&](const fs::directory_entry& entry) {
    if (!is_file_with_extension(entry, ".uplugin")) return;
    const fs::path& descriptor = entry.path();
    std::string error;
    auto text = read_text(descriptor, error);
    if (!text) {
      log().warn("ignore: failed to read {}: {}", shown(descriptor), error);
      return;
    }
    std::string_view body = *text;
    while (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    const auto json = records::read_json_value_body(body);
    if (!json) {
      log().warn("ignore: failed to parse {} as JSON: {}", shown(descriptor), json.error().message);
      return;
    }
    const auto installed_it = json->is_object() ? json->find("Installed") : json->end();
    const bool installed = installed_it != json->end() && installed_it->is_boolean() && installed_it->get<bool>();
    const fs::path folder = descriptor.parent_path();
    std::error_code ec;
    const bool has_source = fs::exists(fs::symlink_status(folder / "Source", ec));
    log().debug("ignore: {} Installed={}, has_source={}", shown(descriptor), installed, has_source);
    if (!installed || has_source) return;
    std::string relative = utf8_lossy(folder.lexically_relative(root).generic_string());
    if (relative.empty() || relative == ".") return;
    std::string prefix = relative + "/Binaries/";
    if (std::find(prefixes.begin(), prefixes.end(), prefix) == prefixes.end()) prefixes.push_back(std::move(prefix));
  });
}

IgnoreRules load_ignore(const fs::path& root_in) {
  const fs::path root = without_trailing_separator(root_in);
  IgnoreRules rules;
  std::string error;
  auto text = read_text(root / kIgnoreFileName, error);
  if (!text || utf8_lossy(*text) != *text) {
    log().info("ignore: no .quarvellignore found, using default UE5 patterns");
    rules.patterns = compile_ignore_text(kDefaultIgnoreText);
  } else {
    rules.patterns = compile_ignore_text(*text);
  }

  std::vector<fs::path> project_roots;
  walk(root, kProjectSearchDepth, [&](const fs::directory_entry& entry) {
    if (is_file_with_extension(entry, ".uproject")) project_roots.push_back(entry.path().parent_path());
  });
  std::error_code ec;
  for (const fs::path& project : project_roots) {
    if (fs::exists(project / "Plugins", ec)) scan_plugin_whitelist(project / "Plugins", root, rules.whitelisted_prefixes);
  }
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
  std::string_view p = path;
  while (p.starts_with('/')) p.remove_prefix(1);
  if (p == kEnginePlugin || p.starts_with("Plugins/Quarvell/") || p.ends_with("/Plugins/Quarvell") ||
      p.find("/Plugins/Quarvell/") != std::string_view::npos)
    return true;

  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == "ThirdParty") return false;
    start = end + 1;
  }
  for (const std::string& prefix : rules.whitelisted_prefixes)
    if (path.starts_with(prefix)) return false;
  return rules.patterns.matches(path);
}

}  // namespace quarvell::ignore
