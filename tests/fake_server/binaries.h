// Editor-binaries sets on the fake server, and how tests seed them: the
// content uploads by hash, the published sets per platform, and a set
// published as another programmer would.
//
//   publish_binaries(server->state(), repo, "Linux", "5.3",
//                    {{"Binaries/Linux/UnrealEditor.modules", "{...}"}, {"Binaries/Linux/libGame.so", "elf"}});
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_server/state.h"

namespace quarvell::fake_server {

// A set whose files' content is stored at once; for `commit_hash` none, the
// repository's newest commit that changed a code file (empty when there is
// none). Returns the set's id.
std::int64_t publish_binaries(State& state, std::int64_t repository_id, const std::string& platform,
                              const std::string& engine_version,
                              const std::vector<std::pair<std::string, std::string>>& files,
                              std::optional<std::string> commit_hash = std::nullopt);

// The bodies of the publish requests the server accepted, in order.
std::vector<std::string> binaries_publish_bodies(State& state);

}  // namespace quarvell::fake_server
