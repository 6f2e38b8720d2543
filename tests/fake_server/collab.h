// The task boards, commit discussions, watches and notifications of the
// fake server, and how tests seed them. Seeding takes the state's mutex,
// so it may run while the server serves.
//
//   auto column = add_task_column(server->state(), repo, "Todo");
//   add_task(server->state(), repo, column, "Fix the door");
//   add_notification(server->state(), alice, repo, "checkin", "alice checked in 3 files");
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fake_server/state.h"

namespace quarvell::fake_server {

std::int64_t add_task_column(State& state, std::int64_t repository_id, const std::string& name,
                             bool is_done = false);
std::int64_t add_task(State& state, std::int64_t repository_id, std::int64_t column_id, const std::string& title,
                      std::int64_t creator_id = 1);
// `details_json`: any JSON text, or empty for none.
std::int64_t add_notification(State& state, std::int64_t user_id, std::int64_t repository_id,
                              const std::string& event_type, const std::string& message,
                              const std::string& details_json = {});
// The body of the vendor's server release manifest; none answers 404.
void set_server_manifest(State& state, std::optional<std::string> body);
// What the next server update request starts: /api/server-info then reports
// each of `statuses` once, one per read, and after them runs `version`.
void stage_server_update(State& state, std::vector<std::string> statuses, const std::string& version);
// A file of the vendor's engine plug-in downloads at `path`
// ("/downloads/plugin-ue/latest.json"); none: it answers 404.
void set_vendor_file(State& state, const std::string& path, std::optional<std::string> body);
// The stored bytes of an attachment, or none.
std::optional<std::string> attachment_bytes(State& state, std::int64_t attachment_id);

}  // namespace quarvell::fake_server
