// A workspace bound to a repository of the server test double, a signed-in
// state pointing at it, and a recorder of the events a check-in sends.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/http_engine.h"
#include "api/pin_store.h"
#include "commands/checkin.h"
#include "fake_server/fake_server.h"
#include "platform/event_sink.h"
#include "state/app_state.h"
#include "unit/workspace_test_support.h"
#include "state/dirs.h"
#include "workspace/workspace_config.h"

namespace quarvell::testing {

// Runs check-ins against a fake HTTP server and keeps what they report. The CheckinWorld
// constructor starts the server, gives it a user, a repository and a token, then puts the same ids
// into the app state and the workspace's config file, so both sides agree before the first call.
// Events then collect in the EventLog and HTTP calls in the server's request list, and tests read
// both afterwards.
class EventLog final : public platform::EventSink {
 public:
  void emit(std::string_view event, std::string payload) override {
    std::function<void(const nlohmann::json&)> hook;
    // Throws on malformed JSON, before anything is recorded.
    nlohmann::json parsed = nlohmann::json::parse(payload);
    {
      std::scoped_lock lock(mutex_);
      events_.emplace_back(std::string(event), parsed);
      // Copied under the lock but called after its release: a hook that reads this log through
      // of_phase() or all() would otherwise deadlock on the non-recursive mutex. Tests assign
      // on_emit without the lock, so set it only while no check-in is running.
      hook = on_emit;
    }
    if (hook) hook(parsed);
  }
  std::vector<nlohmann::json> of_phase(const std::string& phase) const {
    std::scoped_lock lock(mutex_);
    std::vector<nlohmann::json> out;
    // The name is tested first, so only upload-progress payloads need a "phase" key; a const json
    // cannot insert a missing one.
    for (const auto& [name, payload] : events_)
      if (name == "upload-progress" && payload["phase"] == phase) out.push_back(payload);
    return out;
  }
  std::vector<std::pair<std::string, nlohmann::json>> all() const {
    std::scoped_lock lock(mutex_);
    return events_;
  }
  // Called after each event is recorded, on the emitting thread.
  std::function<void(const nlohmann::json&)> on_emit;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

class CheckinWorld {
 public:
  explicit CheckinWorld(std::uint32_t parallel_uploads = 16) {
    auto started = fake_server::FakeServer::start({.transport = fake_server::Transport::Http, .threads = 4});
    EXPECT_TRUE(started.has_value());
    server = std::move(*started);
    auto& st = server->state();
    user_id = st.add_user({.username = "alice", .password = "pw"});
    repo_id = st.add_repository("game", std::nullopt);
    token = st.mint_token(user_id, st.now() + 86400);
    engine = api::HttpEngine::create(api::pinned_engine_config(std::make_shared<api::PinStore>())).value();
    state::AppState s;
    // A settings folder of its own, as the program has: the account's ledger
    // of locks is kept there.
    s.dirs = state::UserDirs::with_home(home.root());
    s.config.default_server_url = server->base_url();
    s.config.parallel_uploads = parallel_uploads;
    s.token = token;
    s.user = records::CurrentUser{std::to_string(user_id), "alice", std::nullopt, "user", false};
    records::Repository repo;
    repo.workspace_id = "ws-1";
    repo.id = std::to_string(repo_id);
    repo.name = "game";
    repo.server_url = server->base_url();
    repo.local_path = ws.root();
    // The state holds two copies of this record, and a check-in has to update last_synced_revision
    // in both.
    s.current_repo = repo;
    s.open_workspaces.push_back(repo);
    s.http = engine;
    state = std::make_shared<state::SharedAppState>(std::move(s));
    ws.write(".quarvell/config.toml",
             workspace::new_workspace_config_text({repo.id, "game", server->base_url(), "ws-1", "main", "alice"}));
  }

  Result<void> checkin(std::vector<std::string> paths, const std::string& message,
                       std::vector<std::string> deletes = {}, const commands::CheckinServices& services = {}) {
    // The final false is the compiled flag, so no binaries are published; a test of publishing
    // builds its own CheckinArgs.
    commands::CheckinArgs args{std::move(paths), message, std::move(deletes), false};
    return commands::checkin_files(*state, &events, args, services);
  }

  // Matches `tail` anywhere in the target, so "/chunks/" also fits "/chunks/exists"; the method,
  // PUT or POST, tells them apart.
  std::vector<fake_server::LoggedRequest> requests(const std::string& method, const std::string& tail) const {
    std::vector<fake_server::LoggedRequest> out;
    for (auto& r : server->requests())
      if (r.method == method && r.target.find(tail) != std::string::npos) out.push_back(r);
    return out;
  }

  // Declared first, hence destroyed last, after the state and engine that talk to it.
  std::unique_ptr<fake_server::FakeServer> server;
  std::int64_t user_id = 0;
  std::int64_t repo_id = 0;
  std::string token;
  TempWorkspace home{false};
  TempWorkspace ws;
  std::shared_ptr<api::HttpEngine> engine;
  state::AppStateHandle state;
  // Accumulates over all check-ins of this world; pass a separate EventLog to see one attempt
  // alone.
  EventLog events;
};

}  // namespace quarvell::testing
