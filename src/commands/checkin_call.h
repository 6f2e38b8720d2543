// The values one check-in call works with, shared by its two halves
// (checkin.cpp: up to the upload; checkin_commit.cpp: commit and
// finalisation). Private to the check-in.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/api_client.h"
#include "commands/checkin.h"
#include "core/guarded_change.h"
#include "state/app_state.h"
#include "upload_state/upload_session.h"

namespace quarvell::commands::detail {

struct CheckinCall {
  state::SharedAppState& state;
  platform::EventSink* events = nullptr;
  const CheckinServices& services;
  api::ApiClient client;
  std::string repo_id;
  std::string workspace_id;
  std::filesystem::path root;
  std::optional<std::string> username;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::uint32_t concurrency = 16;
  std::string message;
  bool compiled_ok = false;
  std::vector<std::string> uploads;
  std::vector<std::string> deletes;
  // Each path of `deletes` as the check-in judged it, before anything was
  // sent: the local deletion acts only on that (core/guarded_change.h).
  std::map<std::string, Result<Decision>, std::less<>> deletions;
  std::chrono::steady_clock::time_point started;
};

// The second half: commit entries, lock refresh, batches, finalisation.
// `session` is none on the delete-only road.
Result<void> commit_and_finalise(CheckinCall& call, upload_state::UploadSession* session);

}  // namespace quarvell::commands::detail
