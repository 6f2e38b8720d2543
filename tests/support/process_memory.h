// The memory of this process as the kernel counts it (/proc/self/status),
// for the tests and benchmarks that hold a run to a memory budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace quarvell::testing {

// The value of the "<field>:" line (VmRSS, VmHWM, VmSize...) in bytes, of
// this process or of the one with that id ("self" or a number); 0 when
// there is none.
inline std::uint64_t status_bytes(std::string_view field, const std::string& process = "self") {
  std::ifstream status("/proc/" + process + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':')
      return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

// The threads of this process.
inline std::size_t thread_count() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Threads:")) return std::stoull(line.substr(8));
  return 0;
}

inline std::uint64_t resident_bytes() { return status_bytes("VmRSS"); }
inline std::uint64_t peak_resident_bytes() { return status_bytes("VmHWM"); }
inline std::uint64_t mapped_bytes() { return status_bytes("VmSize"); }

// Lowers the peak to the current resident size, so that a later peak is
// what ran in between.
inline void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace quarvell::testing
