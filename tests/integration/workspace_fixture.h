// The set-up of the workspace command tests: the server test double over
// loopback HTTP (a second one for another account's server), a state whose
// settings live in a throwaway home with alice signed in, and workspace
// folders with their binding files.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../unit/auth_test_support.h"
#include "api/http_engine.h"
#include "api/pin_store.h"
#include "fake_server/fake_server.h"
#include "state/account_key.h"
#include "state/app_state.h"
#include "state/settings_files.h"
#include "workspace/workspace_config.h"

namespace quarvell::testing {

inline std::unique_ptr<fake_server::FakeServer> start_http_server() {
  auto server = fake_server::FakeServer::start({.transport = fake_server::Transport::Http});
  EXPECT_TRUE(server.has_value());
  return std::move(*server);
}

class WorkspaceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = api::HttpEngine::create(api::pinned_engine_config(std::make_shared<api::PinStore>())).value();
    alice_id = a->state().add_user({.username = "alice", .password = "pw"});
    bob_id = b->state().add_user({.username = "bob", .password = "pw"});
    handle = make_state(home.path());
    auto s = handle->write();
    s->http = engine;
    s->config.default_server_url = a->base_url();
    s->config.default_username = "alice";
    alice_key = sign_in(*s, *a, "alice", alice_id);
    state::set_active_account(*s, alice_key);
  }

  // Adds a live session of `user` on `server` (not made active).
  std::string sign_in(state::AppState& s, fake_server::FakeServer& server, const std::string& user,
                      std::int64_t id) {
    const std::string token = server.state().mint_token(id, server.state().now() + 86400);
    records::CurrentUser current = user_named(user);
    current.id = std::to_string(id);
    return state::insert_account_session(s, server.base_url(), current, token);
  }

  std::string token_of(const std::string& key) {
    auto s = handle->read();
    return s->accounts.at(key).token;
  }

  // A workspace folder with the given binding file text.
  std::filesystem::path make_folder(const std::string& name, const std::string& config_text) {
    const std::filesystem::path root = home.path() / "work" / name;
    std::filesystem::create_directories(root / ".quarvell");
    write_file(workspace::config_path(root), config_text);
    return root;
  }
  std::string binding(const std::string& repo_id, const std::string& repo_name, const std::string& server,
                      const std::string& extra = "") {
    return "[repository]\nid = \"" + repo_id + "\"\nname = \"" + repo_name + "\"\nserver_url = \"" + server + "\"\n" +
           extra;
  }
  static void write_file(const std::filesystem::path& path, const std::string& text) { write_text(path, text); }

  // `from` copied to `to` as `cp -a` or an archive copies a folder: modes
  // and times kept, links copied as links, every entry a new inode with a
  // new change time.
  static void copy_folder(const std::filesystem::path& from, const std::filesystem::path& to) {
    namespace fs = std::filesystem;
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // Times go last: every entry made in a folder moves the folder's own.
    std::vector<fs::path> entries{fs::path()};
    for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it)
      entries.push_back(fs::relative(it->path(), from));
    for (const fs::path& entry : entries) {
      struct stat status {};
      ASSERT_EQ(::lstat((from / entry).c_str(), &status), 0) << entry;
      const struct timespec times[2] = {status.st_atim, status.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, (to / entry).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << entry;
    }
  }
  static std::string read_file(const std::filesystem::path& path) { return read_text(path); }

  // A workspace record as an open tab of an account, saved nowhere.
  records::Repository record(const std::string& workspace_id, const std::string& account, const std::string& repo_id,
                             const std::filesystem::path& folder = {}) {
    records::Repository r;
    r.workspace_id = workspace_id;
    r.account_key = account;
    r.workspace_name = workspace_id + "-name";
    r.id = repo_id;
    r.name = "game";
    r.server_url = a->base_url();
    r.local_path = folder;
    return r;
  }

  std::size_t requests_to(fake_server::FakeServer& server, const std::string& target_prefix) {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.target.starts_with(target_prefix) ? 1 : 0;
    return n;
  }

  TempDir home;
  LogCapture log;
  std::shared_ptr<api::HttpEngine> engine;
  std::unique_ptr<fake_server::FakeServer> a = start_http_server();
  std::unique_ptr<fake_server::FakeServer> b = start_http_server();
  std::int64_t alice_id = 0;
  std::int64_t bob_id = 0;
  std::string alice_key;
  state::AppStateHandle handle;
};

}  // namespace quarvell::testing
