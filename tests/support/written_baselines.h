// Baselines of workspace files as they stand now, recorded as a sync
// records the files it wrote (without a content hash): how a test gives
// files the baseline a download would have left them.
//
//   ASSERT_TRUE(testing::record_as_written(root, {{"a.txt", 3}}));
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "files/snapshots.h"

namespace quarvell::testing {

// A path that cannot be read (one that leaves the workspace included) is
// still passed on, for the recorder to refuse or record as it does.
inline Result<void> record_as_written(const std::filesystem::path& root,
                                      const std::vector<std::pair<std::string, std::int32_t>>& entries) {
  std::vector<files::WrittenBaseline> written;
  for (const auto& [path, revision] : entries) {
    struct stat status {};
    (void)::stat((root / path).c_str(), &status);
    written.push_back({path, revision, status, ""});
  }
  return files::record_written_files(root, written);
}

}  // namespace quarvell::testing
