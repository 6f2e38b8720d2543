/*
 * Finds a project file by a bounded depth-first walk, parses it after size and UTF-8 checks, and
 * resolves an engine association to a folder with the engine's layout. read_uproject_info takes
 * its fields from the document read_uproject_json returns, and engine_candidate chooses between
 * the ini lookup and the default folder before is_engine_root has the last word. The searches and
 * the version lookup report failure as an empty optional, while the project file readers return an
 * error that says why.
 */
#include "unreal/project.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <system_error>
#include <vector>

#include "core/read_file.h"
#include "core/text.h"
#include "records/json_value.h"

namespace quarvell::unreal {
namespace fs = std::filesystem;

std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

std::string to_json(const UnrealProjectInfo& info) {
  std::string out = "{\"project_name\":";
  append_json_string(out, info.project_name);
  out += ",\"uproject_path\":";
  append_json_string(out, info.uproject_path);
  out += ",\"is_cpp\":";
  out += info.is_cpp ? "true" : "false";
  out += ",\"engine_association\":";
  append_json_string(out, info.engine_association);
  out += ",\"engine_path\":";
  append_json_string(out, info.engine_path);
  out += '}';
  return out;
}

namespace {

// The deepest level whose entries are still looked at. With the root folder at 0, "a" is an entry
// at 1, "a/b" at 2 and "a/b/X.uproject" at 3; a folder at 3 is not entered, because 3 < 3 fails.
constexpr int kMaxDepth = 3;

bool is_uproject_file(const fs::directory_entry& entry) {
  const fs::path name = entry.path().filename();
  // `extension` gives none for a name whose only dot leads it (".uproject").
  if (name.extension() != ".uproject") return false;
  // stat follows links, so a link to a folder is rejected like the folder itself. A dangling link
  // makes stat fail and is still taken as a project file.
  struct stat st {};
  if (::stat(entry.path().c_str(), &st) != 0) return true;  // not known to be a folder
  return !S_ISDIR(st.st_mode);
}

// `depth` is the folder's own: its entries are one level deeper, and a
// sub-folder is entered only when its entries are still within reach.
// Listed in name order, a folder's entries are all read first; as listed,
// the walk stops at the first project file.
std::optional<fs::path> walk(const fs::path& folder, int depth, EntryOrder order) {
  const int entry_depth = depth + 1;
  const auto look = [&](const fs::directory_entry& entry) -> std::optional<fs::path> {
    if (is_uproject_file(entry)) return entry.path();
    std::error_code type_ec;
    // is_directory follows links, so the separate is_symlink test is what keeps linked folders
    // out, and with them loops back to a parent folder.
    if (entry_depth < kMaxDepth && entry.is_directory(type_ec) && !entry.is_symlink(type_ec))
      return walk(entry.path(), entry_depth, order);
    return std::nullopt;
  };
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  // An entry that cannot be listed ends the folder's list.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // As listed, each entry is examined at once and `entries` stays empty, so the sort and the
    // loop below do nothing.
    if (order == EntryOrder::ByName) entries.push_back(*it);
    else if (auto found = look(*it)) return found;
  }
  // Files and folders are sorted together, so a folder can win over a file beside it: with
  // "a/X.uproject" and "b.uproject" below the root, "a" sorts first and its project is returned.
  std::ranges::sort(entries, [](const fs::directory_entry& a, const fs::directory_entry& b) {
    return a.path().filename().native() < b.path().filename().native();
  });
  for (const fs::directory_entry& entry : entries)
    if (auto found = look(entry)) return found;
  return std::nullopt;
}

// The JSON of a file, after one leading byte-order mark.
std::string_view without_bom(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return text;
}

// Null, which `member` gives for a missing key, and non-integer values such as 5.0 or "5" all give
// none.
std::optional<std::int64_t> json_int64(const records::JsonValue* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    // A value above 9223372036854775807 would turn negative in the cast below, so it is refused.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

// The pointer refers into `object` and is valid only while that document lives unchanged. A
// document that is not an object gives null, so callers need not check its type first.
const records::JsonValue* member(const records::JsonValue& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

}  // namespace

std::optional<fs::path> find_uproject(const fs::path& root, EntryOrder order) { return walk(root, 0, order); }

std::string project_name_of(const fs::path& uproject) {
  // Only the last extension is dropped: "Game.v2.uproject" gives "Game.v2".
  const std::string stem = uproject.stem().native();
  if (stem.empty() || !is_valid_utf8(stem)) return "Unknown";
  return stem;
}

std::expected<records::JsonValue, UprojectFailure> read_uproject_json(const fs::path& uproject) {
  auto bytes = read_whole_file(uproject, kMaxDescriptorBytes);
  // This case must come before the general one below, which would leave `too_large` false. The
  // shift by 20 turns the byte limit into MiB for the message.
  if (!bytes && bytes.error() == std::errc::file_too_large) {
    return std::unexpected(UprojectFailure{
        file_error_text(path_text(uproject) + " is larger than " + std::to_string(kMaxDescriptorBytes >> 20) +
                        " MiB: not read as a project file"),
        true});
  }
  if (!bytes) return std::unexpected(UprojectFailure{file_error(bytes.error())});
  // Checked before parsing so that bad encoding is reported as a file error and not as invalid
  // JSON.
  if (!is_valid_utf8(*bytes))
    return std::unexpected(UprojectFailure{file_error_text("stream did not contain valid UTF-8")});
  auto json = records::read_json_value_body(without_bom(*bytes));
  if (!json) return std::unexpected(UprojectFailure{invalid_response(json.error().message)});
  return std::move(*json);
}

Result<UnrealProjectInfo> read_uproject_info(const fs::path& uproject, std::string_view engine_path) {
  auto json = read_uproject_json(uproject);
  // Only the error itself is passed on; a caller that needs `too_large` has to call
  // read_uproject_json.
  if (!json) return std::unexpected(std::move(json.error().error));
  UnrealProjectInfo info;
  info.project_name = project_name_of(uproject);
  info.uproject_path = path_text(uproject);
  const records::JsonValue* modules = member(*json, "Modules");
  info.is_cpp = modules != nullptr && modules->is_array() && !modules->empty();
  const records::JsonValue* association = member(*json, "EngineAssociation");
  // A missing association or one that is not a string leaves the field empty and is no error.
  if (association != nullptr && association->is_string()) info.engine_association = association->get<std::string>();
  info.engine_path = std::string(engine_path);
  return info;
}

// Major 5 and minor 3 give "5.3". An unreadable file, invalid JSON and a missing number are not
// told apart.
std::optional<std::string> read_engine_version(const fs::path& engine_root) {
  auto bytes = read_whole_file(engine_root / "Engine/Build/Build.version");
  if (!bytes) return std::nullopt;
  auto json = records::read_json_value_body(without_bom(*bytes));
  if (!json) return std::nullopt;
  const auto major = json_int64(member(*json, "MajorVersion"));
  const auto minor = json_int64(member(*json, "MinorVersion"));
  if (!major || !minor) return std::nullopt;
  return std::to_string(*major) + "." + std::to_string(*minor);
}

bool is_engine_root(const fs::path& path) {
  std::error_code ec;
  // canonical fails for a path that does not exist, which makes the answer false before either
  // folder is tested.
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return false;
  return fs::is_directory(canonical / "Engine/Build/BatchFiles", ec) && fs::is_directory(canonical / "Engine/Binaries", ec);
}

// Scans line by line, remembering whether the current section is the wanted one; section name and
// key must match in exact case. The first match with a value wins. Splitting at the first '='
// keeps any later '=' in the value, so "{A}=/opt/x=y" gives "/opt/x=y" for the key "{A}".
std::optional<std::string> installation_of(std::string_view ini_text, std::string_view key) {
  bool in_section = false;
  while (!ini_text.empty()) {
    const std::size_t end = ini_text.find('\n');
    std::string_view line = ini_text.substr(0, end);
    // The last line may lack a newline: `end` is then npos, `line` takes the whole rest, and the
    // emptied text ends the loop.
    ini_text = end == std::string_view::npos ? std::string_view() : ini_text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_ascii(line);
    if (line.empty()) continue;
    if (line == "[Installations]") {
      in_section = true;
      continue;
    }
    if (line.starts_with('[')) {
      in_section = false;
      continue;
    }
    const std::size_t equals = line.find('=');
    if (!in_section || equals == std::string_view::npos) continue;
    const std::string_view name = trim_ascii(line.substr(0, equals));
    const std::string_view value = trim_ascii(line.substr(equals + 1));
    // An entry with an empty value does not stop the search, so a later line with the same key can
    // still answer.
    if (name == key && !value.empty()) return std::string(value);
  }
  return std::nullopt;
}

// Only the braces are tested, not the text between them, so "{}" passes too.
bool is_guid_association(std::string_view association) {
  return association.starts_with('{') && association.ends_with('}');
}

std::optional<fs::path> engine_candidate(const EngineLayout& layout, const HostEnvironment& env,
                                         std::string_view association) {
  std::optional<fs::path> candidate;
  if (is_guid_association(association)) {
    const auto ini = install_ini_path(layout, env);
    if (!ini) return std::nullopt;
    auto text = read_whole_file(*ini);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    // The key is looked up with its braces, as the association holds them.
    auto value = installation_of(*text, association);
    if (!value) return std::nullopt;
    candidate = fs::path(*value);
  } else {
    candidate = default_install_folder(layout, association);
    std::error_code ec;
    if (!candidate || !fs::exists(*candidate, ec)) return std::nullopt;
  }
  // Both routes end here, so a stale registration or a half-removed install gives none. The path
  // is returned as found, not in its canonical form.
  if (!is_engine_root(*candidate)) return std::nullopt;
  return candidate;
}

}  // namespace quarvell::unreal
