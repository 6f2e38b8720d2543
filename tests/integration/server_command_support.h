// The commands that are one REST call each, called through the dispatch
// against the test double over TLS with a pinned certificate: a fresh
// double with a fixed clock, a signed-in state, and the call helper.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <ostream>
#include <string>
#include <thread>

#include "api/http_engine.h"
#include "api/pin_store.h"
#include "fake_server/fake_server.h"
#include "main/dispatch.h"
#include "main/task_pool.h"
#include "records/record.h"
#include "state/app_state.h"
#include "state/settings_files.h"
#include "support/recording_events.h"
#include "support/temp_dir.h"

namespace quarvell::testing {

struct Answer {
  bool ok = false;
  std::string text;
  bool operator==(const Answer&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Answer& a) {
  return out << (a.ok ? "ok " : "rejected ") << a.text;
}

inline Answer ok(std::string text) { return {true, std::move(text)}; }
inline Answer rejected(std::string text) { return {false, std::move(text)}; }
// The error object of a command error.
inline Answer error(const std::string& code, const std::string& text) {
  return {false, R"({"code":")" + code + R"(","error":)" + records::to_json(text) + "}"};
}

// Seconds since the epoch of every record the double dates:
// 2023-11-14T22:13:20Z.
inline constexpr std::int64_t kNow = 1700000000;

class ServerCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = fake_server::FakeServer::start({});
    ASSERT_TRUE(started.has_value()) << started.error();
    server = std::move(*started);
    server->state().set_now(kNow);
    alice = server->state().add_user({.username = "alice", .password = "pw", .email = "alice@example.test"});
    boss = server->state().add_user({.username = "boss", .password = "pw", .role = "admin"});
    repo = server->state().add_repository("game", "main project");
    pins = std::make_shared<api::PinStore>();
    pins->set("127.0.0.1", server->fingerprint());
    engine = api::HttpEngine::create(api::pinned_engine_config(pins)).value();
    home = temp.path();
    sign_in(alice, "alice", "user");
  }

  void TearDown() override {
    pool.reset();
    if (server) server->stop();
  }

  // A state signed in as the user, with the double as its server.
  void sign_in(std::int64_t user, const std::string& name, const std::string& role) {
    state::AppState s;
    s.dirs = state::UserDirs::with_home(home);
    s.config = state::default_config(s.dirs);
    s.config.default_server_url = base_url();
    s.config.default_username = name;
    // The client judges expiry by the real clock, the double by its own.
    const auto real_now = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    token = server->state().mint_token(user, real_now + 365 * 24 * 3600);
    s.token = token;
    s.user = records::CurrentUser{std::to_string(user), name, std::nullopt, role, false};
    s.http = engine;
    handle = std::make_shared<state::SharedAppState>(std::move(s));
  }

  // A new connection pool, so the next request connects afresh.
  void fresh_engine() {
    engine = api::HttpEngine::create(api::pinned_engine_config(pins)).value();
    handle->write()->http = engine;
  }

  void sign_out() {
    auto s = handle->write();
    s->token.reset();
    s->user.reset();
  }

  virtual std::string base_url() { return server->base_url(); }

  Answer call(std::string_view name, const std::string& args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    platform::Reply reply([promise](bool ok, std::string text) { promise->set_value({ok, std::move(text)}); });
    app::CommandContext context;
    context.state = handle;
    context.events = &events;
    if (!app::invoke_handler(context, name, args, reply, *pool)) return rejected("no such command");
    return future.get();
  }

  std::size_t request_count() { return server->requests().size(); }
  fake_server::LoggedRequest last_request() {
    const auto all = server->requests();
    EXPECT_FALSE(all.empty());
    return all.empty() ? fake_server::LoggedRequest{} : all.back();
  }
  // The next request to that method and path is answered with this reply.
  void answer_once(const std::string& method, const std::string& path, int status, std::string body) {
    server->add_fault({.method = method,
                       .path_pattern = path,
                       .kind = fake_server::FaultKind::Status,
                       .status = status,
                       .body = std::move(body),
                       .times = 1,
                       .body_as_given = true});
  }

  std::unique_ptr<fake_server::FakeServer> server;
  std::shared_ptr<api::PinStore> pins;
  std::shared_ptr<api::HttpEngine> engine;
  quarvell::testing::TempDir temp{"quarvell-server-commands"};
  std::filesystem::path home;
  state::AppStateHandle handle;
  std::unique_ptr<app::TaskPool> pool = std::make_unique<app::TaskPool>();
  RecordingEvents events;
  std::string token;
  std::int64_t alice = 0, boss = 0, repo = 0;
};

// One command call and the one request it must send, for tables of
// request bytes.
struct Wire {
  std::string command;
  std::string args;
  std::string method;
  std::string target;
  std::string body{};  // empty: no body and no Content-Type
};

inline std::ostream& operator<<(std::ostream& out, const Wire& w) { return out << w.command << " " << w.args; }

}  // namespace quarvell::testing
