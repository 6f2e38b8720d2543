// The replay driver shared by the fuzz entries built without libFuzzer:
// every file given on the command line (or every file of the folders
// given) goes through the entry whole and cut at every length, since a
// message cut short is the common real failure.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quarvell::fuzz {

using Entry = int (*)(const std::uint8_t* data, std::size_t size);

inline int replay_inputs(int argc, char** argv, Entry entry) {
  int replayed = 0;
  auto replay = [&](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string bytes = ss.str();
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    entry(data, bytes.size());
    for (std::size_t n = 0; n < bytes.size(); ++n) entry(data, n);
    ++replayed;
  };
  for (int k = 1; k < argc; ++k) {
    const std::filesystem::path p(argv[k]);
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::directory_iterator(p))
        if (e.is_regular_file()) replay(e.path());
    } else {
      replay(p);
    }
  }
  std::printf("replayed %d inputs\n", replayed);
  return replayed > 0 ? 0 : 1;
}

}  // namespace quarvell::fuzz
