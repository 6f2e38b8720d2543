// The build catalogue (projects with builds, one repository's builds, a
// build's manifest) and the distribution links (list, create, change,
// delete, publish, pending files, history): one row each. Any signed-in
// user may call them; the server decides what the user may see and do.
#include "commands/server_rows.h"
#include "records/build_records.h"
#include "records/json_value.h"

namespace quarvell::commands::server {

namespace {

using namespace records;

const CommandSpec kBuildCommands[] = {
    // The catalogue
    {.name = "list_projects_with_builds", .endpoint = E::BuildsList, .reply = list<ProjectWithBuildsInfo>},
    {.name = "list_builds",
     .endpoint = E::BuildsListForRepo,
     .args = {id("repoId"), optional(text("platform"))},
     .query = {{"platform", "platform"}},
     .reply = list<BuildInfo>},
    // The manifest is handed on as the server sent it (keys sorted).
    {.name = "get_build_manifest",
     .endpoint = E::BuildsManifest,
     .args = {id("repoId"), id("buildId")},
     .reply = record<JsonValue>},
    // Distribution links
    {.name = "list_distribution_links",
     .endpoint = E::DistributionLinks,
     .args = {optional(id("repoId"))},
     .query = {{"repo_id", "repoId"}},
     .reply = list<DistributionLinkInfo>},
    {.name = "create_distribution_link",
     .endpoint = E::DistributionLinkCreate,
     .args = {id("sourceRepoId"), id("targetRepoId"), texts("pathPatterns")},
     .body = BodyStyle::Complete,
     .keys = {{"path_patterns", "pathPatterns"}, {"source_repo_id", "sourceRepoId"},
              {"target_repo_id", "targetRepoId"}},
     .reply = record<DistributionLinkInfo>},
    {.name = "update_distribution_link",
     .endpoint = E::DistributionLinkUpdate,
     .args = {id("linkId"), optional(texts("pathPatterns")), optional(flag("isActive"))},
     .body = BodyStyle::Partial,
     .keys = {{"is_active", "isActive"}, {"path_patterns", "pathPatterns"}},
     .reply = nothing},
    {.name = "delete_distribution_link",
     .endpoint = E::DistributionLinkDelete,
     .args = {id("linkId")},
     .reply = nothing},
    {.name = "publish_distribution",
     .endpoint = E::DistributionLinkPublish,
     .args = {id("linkId")},
     .reply = record<PublishDistResult>},
    {.name = "distribution_status",
     .endpoint = E::DistributionLinkStatus,
     .args = {id("linkId")},
     .reply = record<DistributionStatusInfo>},
    {.name = "distribution_history",
     .endpoint = E::DistributionLinkHistory,
     .args = {id("linkId")},
     .reply = list<DistHistoryEntry>},
};

}  // namespace

std::span<const CommandSpec> build_commands() { return kBuildCommands; }

}  // namespace quarvell::commands::server
