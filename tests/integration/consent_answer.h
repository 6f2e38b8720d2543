// The user's answers to the questions of consent a sync or a restore asks,
// as the page sends them back.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "commands/workspace_session.h"
#include "core/file_stamp.h"

namespace quarvell::testing {

// A yes for `paths` to the question `question` (the JSON reply of a
// `*_paths_at_risk` command), with the stamps it carried.
inline commands::Consent answer(const std::string& question, const std::vector<std::string>& paths) {
  const nlohmann::json asked = nlohmann::json::parse(question);
  std::vector<commands::StampedPath> stamps;
  for (const auto& stamped : asked.at("stamps"))
    stamps.push_back({stamped.at("path").get<std::string>(), stamped.at("stamp").get<std::string>()});
  return commands::consent_of(paths, stamps);
}

// A yes for `paths` to a question asked just now: each as it stands in the
// workspace at `root`.
inline commands::Consent agreed_as_now(const std::filesystem::path& root, const std::vector<std::string>& paths) {
  std::vector<commands::StampedPath> stamps;
  for (const std::string& path : paths) stamps.push_back({path, stamp_token(stamp_of(root / path))});
  return commands::consent_of(paths, stamps);
}

}  // namespace quarvell::testing
