// A workspace folder, the test double with one repository and a signed-in
// user, and a recorder of the events a command emits: what the download,
// sync and history tests start from.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/api_client.h"
#include "api/http_engine.h"
#include "api/pin_store.h"
#include "core/leftovers.h"
#include "core/state_folder.h"
#include "fake_server/fake_server.h"
#include "state/app_state.h"
#include "state/settings_files.h"
#include "support/recording_events.h"
#include "support/spawn.h"
#include "support/temp_dir.h"
#include "support/wait_on.h"
#include "transfer_state.h"
#include "unit/log_capture.h"

namespace quarvell::testing {

inline std::string read_file(const std::filesystem::path& path) { return read_text(path); }

inline void write_file(const std::filesystem::path& path, const std::string& text, mode_t mode = 0644) {
  std::filesystem::create_directories(path.parent_path());
  if (std::filesystem::exists(path)) ::chmod(path.c_str(), 0644);
  write_text(path, text);
  ::chmod(path.c_str(), mode);
}

inline mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Entries of a folder (recursively), as relative texts, sorted.
inline std::vector<std::string> tree_of(const std::filesystem::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec); !ec && it != decltype(it)(); ++it)
    out.push_back(std::filesystem::relative(it->path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = fake_server::FakeServer::start({.transport = fake_server::Transport::Http, .threads = 2});
    ASSERT_TRUE(started.has_value()) << started.error();
    server = std::move(*started);
    user_id = server->state().add_user({.username = "alice", .password = "pw"});
    repo = server->state().add_repository("game", std::nullopt);
    repo_id = std::to_string(repo);
    token = server->state().mint_token(user_id, std::nullopt);
    engine = api::HttpEngine::create(api::pinned_engine_config(std::make_shared<api::PinStore>())).value();
    root = folder.path() / "ws";
    std::filesystem::create_directories(root / ".quarvell");
  }

  // A signed-in state whose current workspace is `root`, bound to the
  // double's repository; settings live in a home folder of the test.
  state::AppStateHandle signed_in_state() {
    return transfer_state(server->base_url(), token, std::to_string(user_id), repo_id, root, folder.path() / "home",
                          engine);
  }

#ifdef TRANSFER_CLIENT
  // Starts a client process of its own (transfer_client) that runs
  // `command` as the signed-in state above, recording its runs where this
  // process does: a run a test kills part-way with kill_child. Its id, or -1.
  pid_t start_client(const std::vector<std::string>& command) {
    const std::optional<std::filesystem::path> runs = runs_recorded_in();
    std::vector<std::string> text = {TRANSFER_CLIENT,
                                     server->base_url(),
                                     token,
                                     std::to_string(user_id),
                                     repo_id,
                                     root.string(),
                                     (folder.path() / "home").string(),
                                     runs ? runs->string() : "-",
                                     std::to_string(state_lock_wait().count())};
    text.insert(text.end(), command.begin(), command.end());
    return spawn_program(std::move(text));
  }
#endif

  // Kills a client of start_client; a failure when it had ended by itself.
  static void kill_child(pid_t pid, std::string_view what) {
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << what << " ended before it was killed";
  }

  [[nodiscard]] api::ApiClient client() const {
    api::ApiClient c(engine, server->base_url());
    c.set_token(token);
    return c;
  }

  // Requests whose target begins with `prefix`.
  [[nodiscard]] std::size_t requests_to(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& r : server->requests()) n += r.target.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

  // Waits until the double has received a request whose target begins with
  // `prefix`, or until `ended()` says the work that was to send it has ended
  // (a failure then). No clock decides: a loaded machine only waits longer.
  void wait_for_request(const std::string& prefix, const std::function<bool()>& ended = [] { return false; }) const {
    EXPECT_TRUE(wait_on([&] { return requests_to(prefix) > 0; }, ended)) << prefix << " never reached the server";
  }

  [[nodiscard]] std::string content_target(const std::string& encoded_path) const {
    return "/api/files/" + repo_id + "/content?path=" + encoded_path;
  }

  // Content replies of a hostile server for the file at `path`: whole and
  // well-formed, but more than the server listed.
  [[nodiscard]] static fake_server::Fault reply_with(const std::string& path, std::string body, bool zstd) {
    fake_server::Fault fault{.method = "GET", .path_pattern = "/api/files/{repo}/content",
                             .kind = fake_server::FaultKind::Status, .status = 200, .body = std::move(body),
                             .body_as_given = true, .query = {{"path", path}}};
    if (zstd) fault.headers.emplace_back("X-Content-Encoding", "zstd");
    return fault;
  }
  // A few KiB that decode to `size` zero bytes.
  [[nodiscard]] static std::string zstd_bomb(std::size_t size) {
    const std::string zeros(size, '\0');
    std::string frame(ZSTD_compressBound(size), '\0');
    frame.resize(ZSTD_compress(frame.data(), frame.size(), zeros.data(), zeros.size(), 19));
    return frame;
  }

  TempDir folder{"quarvell-ws"};
  std::unique_ptr<fake_server::FakeServer> server;
  std::int64_t user_id = 0;
  std::int64_t repo = 0;
  std::string repo_id;
  std::string token;
  std::shared_ptr<api::HttpEngine> engine;
  std::filesystem::path root;
  RecordingEvents events;
};

}  // namespace quarvell::testing
