// The module layering of src/: every `#include "module/..."` points to a
// module of a lower rank (or to the including module itself), and the shared
// primitives are defined once, in their home file. A helper that a low
// module needs belongs in a low module; this test keeps it there.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kSourceDir = QUARVELL_SOURCE_DIR;

// Bottom to top, as the libraries link (src/CMakeLists.txt and each
// module's DEPS). Modules of one rank never include each other.
const std::map<std::string, int>& ranks() {
  static const std::map<std::string, int> table{
      {"core", 0},
      {"records", 1},        {"storage", 1},      {"adaptive", 1},  {"platform/keychain", 1}, {"platform", 1},
      {"state", 2},          {"ignore", 2},       {"watcher", 2},
      {"api", 3},            {"upload_state", 3}, {"workspace", 3}, {"unreal", 3},
      {"files", 4},          {"streaming", 4},    {"uploader", 4},  {"local_api", 4},
      {"commands", 5},
      {"main", 6},
  };
  return table;
}

// The module a path below src/ belongs to: its first folder, except that the
// keychain is a library of its own inside platform/.
std::string module_of(const std::string& relative) {
  if (relative.starts_with("platform/keychain/")) return "platform/keychain";
  return relative.substr(0, relative.find('/'));
}

std::vector<fs::path> source_files() {
  std::vector<fs::path> out;
  for (const auto& entry : fs::recursive_directory_iterator(kSourceDir)) {
    const auto ext = entry.path().extension();
    if (entry.is_regular_file() && (ext == ".h" || ext == ".cpp")) out.push_back(entry.path());
  }
  return out;
}

std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(IncludeLayers, EveryModuleHasARank) {
  for (const auto& entry : fs::directory_iterator(kSourceDir)) {
    if (!entry.is_directory()) continue;
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(ranks().contains(name)) << "src/" << name << " has no rank in the layer table";
  }
}

TEST(IncludeLayers, NoIncludePointsUp) {
  static const std::regex include(R"(^\s*#\s*include\s+"([a-z_]+/[^"]+)\")");
  std::vector<fs::path> files = source_files();
  ASSERT_FALSE(files.empty()) << kSourceDir;
  for (const fs::path& file : files) {
    const std::string relative = file.lexically_relative(kSourceDir).generic_string();
    const std::string from = module_of(relative);
    const auto from_rank = ranks().find(from);
    ASSERT_NE(from_rank, ranks().end()) << "src/" << relative << ": module " << from << " has no rank";
    const auto lines = lines_of(file);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::smatch match;
      if (!std::regex_search(lines[i], match, include)) continue;
      const std::string target = match[1].str();
      // Generated headers (the page's assets) live in the build tree.
      if (!fs::exists(kSourceDir / target)) continue;
      const std::string to = module_of(target);
      if (to == from) continue;
      const auto to_rank = ranks().find(to);
      ASSERT_NE(to_rank, ranks().end()) << "src/" << relative << ":" << i + 1 << ": module " << to << " has no rank";
      EXPECT_LT(to_rank->second, from_rank->second)
          << "src/" << relative << ":" << i + 1 << ": " << from << " (rank " << from_rank->second << ") includes "
          << target << " of " << to << " (rank " << to_rank->second << ")";
    }
  }
}

// The first line of a function definition: at the start of a line, a return
// type, the name, and a body that opens before any ';'.
std::optional<std::size_t> defines(const std::vector<std::string>& lines, std::size_t i, const std::string& name) {
  const std::regex head("^[A-Za-z_][\\w:<>,\\s\\*&]*[\\s\\*&]" + name + "\\(");
  if (lines[i].starts_with("return") || !std::regex_search(lines[i], head)) return std::nullopt;
  for (std::size_t j = i; j < lines.size() && j < i + 8; ++j) {
    const std::size_t from = j == i ? lines[j].find(name + "(") : 0;
    const std::size_t brace = lines[j].find('{', from);
    const std::size_t semicolon = lines[j].find(';', from);
    if (brace != std::string::npos && (semicolon == std::string::npos || brace < semicolon)) return i;
    if (semicolon != std::string::npos) return std::nullopt;
  }
  return std::nullopt;
}

TEST(IncludeLayers, SharedPrimitivesAreDefinedOnlyAtHome) {
  // The primitive and the files (without extension) that may define it.
  const std::vector<std::pair<std::string, std::string>> homes{
      {"safe_join", "core/safe_path"}, {"safe_content_path", "core/safe_path"},
      {"workspace_root", "core/safe_path"},
      {"lexical_folder", "core/safe_path"}, {"hex_digest", "core/text"},
      {"hex_text", "core/text"},         {"utf8_lossy", "core/text"},
      {"ascii_lower", "core/text"},      {"log_escape", "core/text"},
      {"ascii_lowered", "core/text"},    {"constant_time_equal", "core/text"},
      {"same_secret", "core/text"},      {"iequals_ascii", "core/text"},
      {"replace_file", "core/replace_file"},
      {"argument_error", "records/call_arguments"}, {"call_arguments_error", "records/call_arguments"},
      {"read_call_arguments", "records/call_arguments"}, {"normalize_request_url", "api/url"},
      {"read_call_envelope", "platform/reply"},
      {"join_ended", "platform/loopback/server"}, {"drop_oldest_waiting", "platform/loopback/server"},
  };
  for (const fs::path& file : source_files()) {
    const std::string relative = file.lexically_relative(kSourceDir).generic_string();
    const std::string stem = (fs::path(relative).parent_path() / file.stem()).generic_string();
    const auto lines = lines_of(file);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      for (const auto& [name, home] : homes) {
        if (stem == home || lines[i].find(name + "(") == std::string::npos) continue;
        EXPECT_FALSE(defines(lines, i, name).has_value())
            << "src/" << relative << ":" << i + 1 << ": a second definition of " << name << " (its home is src/"
            << home << ")";
      }
    }
  }
}

}  // namespace
