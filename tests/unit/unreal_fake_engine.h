// Fake engines for the engine tests: shell scripts at the places a layout
// row names, a project beside them, and a reader of the records the script
// runner sends.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/recording_events.h"
#include "support/temp_dir.h"
#include "support/wait_on.h"
#include "unreal/build_runner.h"
#include "unreal/engine_layout.h"

namespace quarvell::testing {

// An executable script with this body after "#!/bin/sh".
inline void write_script(const std::filesystem::path& path, const std::string& body) {
  write_text(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// {stream, data} of each "ue-build-output" record, in order.
struct OutputRecord {
  std::string stream;
  std::string data;
  bool operator==(const OutputRecord&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, const OutputRecord& r) {
  return out << '{' << r.stream << ", " << ::testing::PrintToString(r.data) << '}';
}

// Each event holds a batch {"lines":[record, ...],"dropped":N}; the records
// of all of them, in order.
inline std::vector<OutputRecord> output_records(const RecordingEvents& events) {
  std::vector<OutputRecord> out;
  for (const auto& e : events.named(unreal::kBuildOutputEvent)) {
    const auto json = nlohmann::json::parse(e.payload);
    for (const auto& line : json.at("lines"))
      out.push_back({line.at("stream").get<std::string>(), line.at("data").get<std::string>()});
  }
  return out;
}

inline std::vector<OutputRecord> records_of(const RecordingEvents& events, const std::string& stream) {
  std::vector<OutputRecord> out;
  for (auto& r : output_records(events))
    if (r.stream == stream) out.push_back(r);
  return out;
}

// Children of this process that have ended and were never waited for.
inline std::vector<int> zombie_children() {
  std::vector<int> out;
  const std::string me = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == me && state == "Z") out.push_back(std::stoi(name));
  }
  return out;
}

// An engine folder in a row's layout whose tools are scripts that record
// their arguments (one per line) in `<tool>.args` and their working folder
// in `<tool>.cwd` beside the engine, then run `extra`.
struct FakeEngine {
  FakeEngine(const std::filesystem::path& folder, const unreal::EngineLayout& row, const std::string& version = "5.3")
      : root(folder), layout(row) {
    std::filesystem::create_directories(root / "Engine/Build/BatchFiles");
    std::filesystem::create_directories(root / "Engine/Binaries");
    if (!version.empty()) {
      const auto dot = version.find('.');
      write_text(root / "Engine/Build/Build.version", "{\"MajorVersion\":" + version.substr(0, dot) +
                                                          ",\"MinorVersion\":" + version.substr(dot + 1) + "}");
    }
    const auto tools = unreal::engine_tool_paths(layout, root);
    for (const auto& tool : {tools.editor, tools.build_script, tools.generate_script, tools.uat_script})
      write_tool(tool, "");
  }
  // Replaces a tool with one that records (under the tool's file stem) and
  // then runs `extra`.
  void write_tool(const std::filesystem::path& tool, const std::string& extra) const {
    const std::string base = (root / tool.stem()).string();
    write_script(tool, "pwd > '" + base + ".cwd'\n: > '" + base + ".args.tmp'\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
                           base + ".args.tmp'; done\nmv '" + base + ".args.tmp' '" + base + ".args'\n" + extra);
  }
  std::vector<std::string> args_of(const std::filesystem::path& tool) const {
    std::vector<std::string> out;
    std::ifstream in(root / (tool.stem().string() + ".args"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string cwd_of(const std::filesystem::path& tool) const {
    std::string text = read_text(root / (tool.stem().string() + ".cwd"));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  bool ran(const std::filesystem::path& tool) const {
    return std::filesystem::exists(root / (tool.stem().string() + ".args"));
  }
  unreal::EngineToolPaths tools() const { return unreal::engine_tool_paths(layout, root); }
  std::filesystem::path root;
  unreal::EngineLayout layout;
};

}  // namespace quarvell::testing
