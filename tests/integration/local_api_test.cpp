// The local API service against real clients: requests written byte for
// byte, and the proxy in front of two test doubles of the server over real
// TLS with pinned certificates (one on 127.0.0.1, one on ::1).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include <openssl/sha.h>

#include "../unit/auth_test_support.h"
#include "api/http_engine.h"
#include "api/pin_store.h"
#include "commands/accounts.h"
#include "commands/auth.h"
#include "commands/changelists.h"
#include "commands/checkin.h"
#include "commands/files.h"
#include "commands/sync.h"
#include "commands/workspace_session.h"
#include "core/content_hash.h"
#include "fake_server/content.h"
#include "fake_server/fake_server.h"
#include "files/checkouts.h"
#include "files/snapshots.h"
#include "local_api/checks.h"
#include "local_api/manifest.h"
#include "local_api/server.h"
#include "local_api_support.h"
#include "state/account_key.h"
#include "state/dirs.h"
#include "state/settings_files.h"
#include "support/ledger.h"
#include "support/process_memory.h"
#include "support/raw_client.h"
#include "support/recording_events.h"
#include "support/wait_on.h"

namespace quarvell::local_api {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::StartsWith;
using testing::RawHttp;
using testing::RawReply;
using testing::request;
using Entries = std::vector<std::pair<std::string, std::int32_t>>;
namespace fsv = fake_server;

// The name the server keeps a chunk under: its SHA-256 in hex.
std::string chunk_digest(std::string_view bytes) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sum);
  std::string digest;
  for (const unsigned char byte : sum) {
    static constexpr char kHex[] = "0123456789abcdef";
    digest += kHex[byte >> 4];
    digest += kHex[byte & 15];
  }
  return digest;
}

struct BaselineCall {
  std::filesystem::path root;
  Entries entries;
};

class LocalApi : public ::testing::Test {
 protected:
  void SetUp() override {
    a = fsv::FakeServer::start({}).value();
    b = fsv::FakeServer::start({.ipv6 = true}).value();
    alice_id = a->state().add_user({.username = "alice", .password = "pw-a", .role = "admin"});
    bob_id = b->state().add_user({.username = "bob", .password = "pw-b"});
    alice_token = a->state().mint_token(alice_id, std::nullopt);
    bob_token = b->state().mint_token(bob_id, std::nullopt);
    repo = a->state().add_repository("game", "main project");
    pins->set("127.0.0.1", a->fingerprint());
    pins->set("::1", b->fingerprint());
    engine = api::HttpEngine::create(api::pinned_engine_config(pins)).value();
    handle = testing::make_state(home.path());
    {
      auto s = handle->write();
      s->http = engine;
      alice_key = state::insert_account_session(*s, a->base_url(), testing::user_named("alice"), alice_token);
      bob_key = state::insert_account_session(*s, b->base_url(), testing::user_named("bob"), bob_token);
      state::set_active_account(*s, alice_key);
      s->config.default_server_url = a->base_url();
    }
    start_service();
  }

  // The service anew, on the fixture's state, with the given limits; the
  // baselines it would write are kept in `baselines` unless `options` name
  // a writer.
  void start_service(ServerOptions options = {}) {
    service.reset();
    options.state = handle;
    if (!options.baselines) {
      options.baselines = [this](const std::filesystem::path& root, const std::vector<UploadedContent>& files) {
        Entries entries;
        for (const UploadedContent& file : files) entries.emplace_back(file.path, file.revision);
        std::lock_guard lock(mutex);
        baselines.push_back({root, entries});
      };
    }
    auto started = LocalApiServer::start(std::move(options));
    ASSERT_TRUE(started) << error_message(started.error());
    service = std::move(*started);
  }

  std::string token_line() const { return "x-local-token: " + service->token() + "\r\n"; }
  std::optional<RawReply> call(std::string_view method, std::string_view target, const std::string& headers = "",
                               const std::string& body = "") {
    RawHttp http(service->port());
    return http.exchange(request(method, target, service->port(), headers, body), method == "HEAD");
  }
  // "/health" on a new connection; when no answer comes within 20 s, the
  // test fails (the caller was kept out by `others`) and the service stops,
  // which ends the call.
  std::optional<RawReply> health_of_a_new_caller(std::string_view others) {
    auto answer = std::async(std::launch::async, [port = service->port()] {
      RawHttp fresh(port);
      return fresh.exchange(request("GET", "/health", port));
    });
    if (answer.wait_for(testing::kHangGuard) != std::future_status::ready) {
      ADD_FAILURE() << "the new caller was kept out by " << others;
      service.reset();
    }
    return answer.get();
  }
  std::vector<BaselineCall> baseline_calls() {
    std::lock_guard lock(mutex);
    return baselines;
  }
  state::Repository workspace(std::string id, std::string key, std::string server, std::filesystem::path root) {
    state::Repository r;
    r.workspace_id = "ws-" + id + "-" + key;
    r.id = std::move(id);
    r.account_key = std::move(key);
    r.server_url = std::move(server);
    r.local_path = std::move(root);
    return r;
  }

  testing::TempDir home;
  testing::LogCapture log;
  std::unique_ptr<fsv::FakeServer> a;
  std::unique_ptr<fsv::FakeServer> b;
  std::int64_t alice_id = 0;
  std::int64_t bob_id = 0;
  std::string alice_token;
  std::string bob_token;
  std::int64_t repo = 0;
  std::shared_ptr<api::PinStore> pins = std::make_shared<api::PinStore>();
  std::shared_ptr<api::HttpEngine> engine;
  state::AppStateHandle handle;
  std::string alice_key;
  std::string bob_key;
  std::mutex mutex;
  std::vector<BaselineCall> baselines;
  std::unique_ptr<LocalApiServer> service;
};

// ---- routes, Host and token ------------------------------------------------

TEST_F(LocalApi, HealthAnswersEveryMethodOnOneKeptAliveConnectionAndOtherPathsAre404) {
  RawHttp http(service->port());
  for (const std::string method : {"GET", "POST", "PURGE", "HEAD"}) {
    auto reply = http.exchange(request(method, "/health", service->port()), method == "HEAD");
    ASSERT_TRUE(reply) << method;
    EXPECT_EQ(reply->status, 200) << method;
    EXPECT_EQ(reply->body, method == "HEAD" ? "" : "ok") << method;
    EXPECT_EQ(reply->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(reply->keep_alive);
  }
  for (const std::string target : {"/health/", "/", "/local/snapshot-synced/", "/apix", "/api"}) {
    auto reply = http.exchange(request("GET", target, service->port(), token_line()));
    ASSERT_TRUE(reply) << target;
    EXPECT_EQ(reply->status, 404) << target;
    EXPECT_EQ(reply->body, "") << target;
  }
}

// A request with two Host headers is refused whatever they name: which
// one counts is a guess that another program on the way may make otherwise.
TEST_F(LocalApi, RequestsAddressedToAnotherHostOrToTwoAreRefused) {
  const std::string port = std::to_string(service->port());
  const std::string other = std::to_string(service->port() == 65535 ? 1 : service->port() + 1);
  const std::string ours = "Host: 127.0.0.1:" + port + "\r\n";
  const std::string foreign = "Host: attacker.example:" + port + "\r\n";
  struct Case {
    std::string host_lines;
    int status;
  };
  const Case cases[] = {
      {ours, 200},
      {"Host: localhost:" + port + "\r\n", 200},
      {"Host: LocalHost:" + port + "\r\n", 200},
      {foreign, 403},
      {"Host: 127.0.0.1:" + other + "\r\n", 403},
      {"Host: 127.0.0.1\r\n", 403},
      {"", 403},
      {ours + ours, 400},
      {ours + "Host: localhost:" + port + "\r\n", 400},
      {ours + foreign, 400},
      {foreign + ours, 400},
      {ours + "x-other: 1\r\nhOST: 127.0.0.1:" + port + "\r\n", 400},
  };
  for (const Case& c : cases) {
    RawHttp http(service->port());
    for (const std::string target : {"/health", "/api/repositories"}) {
      auto reply = http.exchange("GET " + target + " HTTP/1.1\r\n" + c.host_lines + token_line() + "\r\n");
      ASSERT_TRUE(reply) << c.host_lines << target;
      EXPECT_EQ(reply->status, c.status) << c.host_lines << target;
      if (c.status != 200) {
        EXPECT_EQ(reply->body, std::string(c.status == 403 ? kForeignHost : kManyHosts)) << c.host_lines;
        EXPECT_FALSE(reply->keep_alive);
        break;  // the connection ends with the refusal
      }
    }
  }
  // Nothing refused was forwarded: only the three accepted hosts reached the server.
  EXPECT_EQ(a->requests().size(), 3u);
}

// A path that the server, or the HTTP client on the way, would resolve to
// one outside "/api/" goes nowhere with the account's token; dots that are
// no segment of their own, or sit in the query, are forwarded as they are.
TEST_F(LocalApi, ApiPathsWithDotSegmentsAreRefusedBeforeAnythingIsForwarded) {
  for (const std::string target :
       {"/api/../health", "/api/repositories/..", "/api/./repositories", "/api/%2e%2e/admin/users",
        "/api/%2E%2e/admin/users", "/api/.%2e/admin/users", "/api/a%2f..%2fadmin/users", "/api/a/%2e",
        "/api/a%5c..%5cadmin"}) {
    for (const std::string method : {"GET", "POST"}) {
      auto reply = call(method, target, token_line(), method == "POST" ? "{}" : "");
      ASSERT_TRUE(reply) << method << target;
      EXPECT_EQ(reply->status, 400) << method << target;
      EXPECT_EQ(reply->body, std::string(kDotSegment));
    }
  }
  EXPECT_TRUE(a->requests().empty());

  for (const std::string target :
       {"/api/repositories?path=../x", "/api/repositories?path=%2e%2e", "/api/.../x", "/api/.x/y", "/api/a..b"}) {
    auto reply = call("GET", target, token_line());
    ASSERT_TRUE(reply) << target;
    EXPECT_NE(reply->body, std::string(kDotSegment)) << target;
    const std::vector<fsv::LoggedRequest> logged = a->requests();
    ASSERT_FALSE(logged.empty()) << target;
    EXPECT_EQ(logged.back().target, target);
  }
}

TEST_F(LocalApi, TokenIsCheckedBeforeAnythingElseOnBothProtectedRoutes) {
  const std::string t = service->token();
  const std::string cases[] = {
      "",
      "x-local-token: " + std::string(64, '0') + "\r\n",
      "x-local-token: " + t.substr(0, 63) + "\r\n",
      "x-local-token: " + t.substr(0, 63) + "\xe9\r\n",
      "x-local-token: " + t + "x\r\n",
      "x-local-token: wrong\r\nx-local-token: " + t + "\r\n",
      // The token check comes first: a bad account header does not change the answer.
      "x-local-token: wrong\r\nx-quarvell-account: \xff\xfe\r\n",
  };
  for (const std::string& headers : cases) {
    for (const std::string target : {"/local/snapshot-synced", "/api/repositories"}) {
      for (const std::string method : {"GET", "POST", "OPTIONS"}) {
        auto reply = call(method, target, headers, "{}");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 401) << headers << target << method;
        EXPECT_EQ(reply->body, "missing or invalid X-Local-Token header");
        EXPECT_EQ(reply->header("Content-Type"), "text/plain; charset=utf-8");
      }
    }
  }
  EXPECT_TRUE(a->requests().empty());
  EXPECT_TRUE(b->requests().empty());
}

TEST_F(LocalApi, AccountHeaderThatIsNotUtf8IsRefused) {
  for (const std::string target : {"/local/snapshot-synced", "/api/repositories"}) {
    auto reply = call("POST", target, token_line() + "x-quarvell-account: caf\xe9\r\n", "{}");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400) << target;
    EXPECT_EQ(reply->body, "X-Quarvell-Account header is not valid UTF-8");
  }
  EXPECT_TRUE(a->requests().empty());
}

// ---- snapshot report ---------------------------------------------------------

// The engine plug-in wrote the files it reports, and the client never read
// them: a baseline from the disk now could name a save of the user's made
// since, which the next revision would overwrite. The report is answered,
// and the baselines stay as they were.
TEST_F(LocalApi, SnapshotReportIsAnsweredForTheAccountsWorkspaceAndChangesNoBaseline) {
  const auto root = home.path() / "ws";
  {
    auto s = handle->write();
    // Another server's workspace of the same repository id comes first and must not be chosen.
    s->open_workspaces.push_back(workspace("9", "", b->base_url(), home.path() / "other"));
    s->open_workspaces.push_back(workspace("9", alice_key, a->base_url(), root));
  }
  const std::string body =
      R"({"repo_id":"9","extra":true,"revisions":[{"path":"A.uasset","revision_number":7},)"
      R"({"path":"","revision_number":3},{"path":"B.umap","revision_number":0},)"
      R"({"path":"C.ini","revision_number":-3},{"path":"D.txt","revision_number":2}]})";
  for (const std::string& account : {std::string(), "x-quarvell-account: " + alice_key + "\r\n"}) {
    auto reply = call("GET", "/local/snapshot-synced", token_line() + account, body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << account;
    EXPECT_EQ(reply->body, "ok");
  }
  EXPECT_TRUE(baseline_calls().empty());
  EXPECT_TRUE(log.has(spdlog::level::info,
                      "local-api: 2 file(s) synced by the engine plug-in keep their baselines"));
}

TEST_F(LocalApi, SnapshotReportRefusals) {
  {
    auto s = handle->write();
    s->known_workspaces.push_back(workspace("9", alice_key, a->base_url(), home.path() / "ws"));
  }
  struct Case {
    std::string headers;
    std::string body;
    int status;
    std::string text;  // the body, or its beginning for "bad JSON: "
  };
  const Case cases[] = {
      {"", R"({"repo_id":"9","revisions":[]})", 200, "ok"},
      {"", R"({"repo_id":"10","revisions":[]})", 404, "no local workspace matches this account + repo"},
      {"x-quarvell-account: nobody|x\r\n", R"({"repo_id":"9","revisions":[]})", 404,
       "no local workspace matches this account + repo"},
      {"", R"({"repo_id":"9"})", 400, "bad JSON: "},
      {"", R"(["9",[{"path":"A","revision_number":1}]])", 200, "ok"},
      {"", R"({"repo_id":"9","revisions":[{"path":"A","revision_number":4294967296}]})", 400, "bad JSON: "},
      {"", "", 400, "bad JSON: "},
  };
  for (const Case& c : cases) {
    auto reply = call("POST", "/local/snapshot-synced", token_line() + c.headers, c.body);
    ASSERT_TRUE(reply) << c.body;
    EXPECT_EQ(reply->status, c.status) << c.body;
    EXPECT_THAT(reply->body, StartsWith(c.text)) << c.body;
  }
  // Only the array form held a usable entry.
  EXPECT_TRUE(log.has(spdlog::level::info,
                      "local-api: 1 file(s) synced by the engine plug-in keep their baselines"));
  EXPECT_TRUE(baseline_calls().empty());

  // A second workspace of the account for the repository: the report could be either's.
  {
    auto s = handle->write();
    state::Repository other = workspace("9", alice_key, a->base_url(), home.path() / "ws-other");
    other.workspace_id = "ws-other";
    s->known_workspaces.push_back(other);
  }
  auto two = call("POST", "/local/snapshot-synced", token_line(), R"({"repo_id":"9","revisions":[]})");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->status, 409);
  EXPECT_THAT(two->body, HasSubstr((home.path() / "ws-other").string()));
  EXPECT_THAT(two->body, HasSubstr((home.path() / "ws").string()));
}

TEST_F(LocalApi, SnapshotBodyOfExactlyFourMebibytesIsReadAndOneByteMoreIsRefused) {
  {
    auto s = handle->write();
    s->open_workspaces.push_back(workspace("9", alice_key, a->base_url(), home.path() / "ws"));
  }
  const std::string json = R"({"repo_id":"9","revisions":[]})";
  const std::string exact = json + std::string(kSnapshotBodyLimit - json.size(), ' ');
  auto fits = call("POST", "/local/snapshot-synced", token_line(), exact);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 200);
  auto over = call("POST", "/local/snapshot-synced", token_line(), exact + " ");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 400);
  EXPECT_EQ(over->body, "read body: length limit exceeded");
  // Sent chunked, the size is only known while reading.
  const std::string chunked = token_line() + "Transfer-Encoding: chunked\r\n";
  std::string body;
  for (int i = 0; i < 5; ++i) {
    const std::string piece(1 << 20, ' ');
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    body += size + piece + "\r\n";
  }
  body += "0\r\n\r\n";
  RawHttp http(service->port());
  auto reply = http.exchange(request("POST", "/local/snapshot-synced", service->port(), chunked, body, false));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(reply->body, "read body: length limit exceeded");
}

// ---- proxy -------------------------------------------------------------------

TEST_F(LocalApi, ProxyChoosesTheServerAndTokenOfTheNamedOrActiveAccount) {
  auto by_default = call("GET", "/api/repositories?x=%2F%20y", token_line());
  ASSERT_TRUE(by_default);
  EXPECT_EQ(by_default->status, 200);
  EXPECT_THAT(by_default->body, HasSubstr("\"game\""));
  ASSERT_EQ(a->requests().size(), 1u);
  EXPECT_EQ(a->requests()[0].target, "/api/repositories?x=%2F%20y");
  EXPECT_EQ(a->requests()[0].header("Authorization"), "Bearer " + alice_token);

  auto named = call("GET", "/api/repositories", token_line() + "x-quarvell-account: " + bob_key + "\r\n");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->status, 200);
  ASSERT_EQ(b->requests().size(), 1u);
  EXPECT_EQ(b->requests()[0].header("Authorization"), "Bearer " + bob_token);
  EXPECT_EQ(a->requests().size(), 1u);
}

TEST_F(LocalApi, ProxyRefusalsOfItsOwn) {
  for (const std::string account : {"srv_1|nobody", ""}) {
    auto reply = call("GET", "/api/repositories", token_line() + "x-quarvell-account: " + account + "\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 401);
    EXPECT_EQ(reply->header("X-Quarvell-Proxy-Error"), "account-not-signed-in");
    EXPECT_FALSE(reply->header("Content-Type"));
    EXPECT_EQ(reply->body, "Account '" + account +
                               "' is not signed in on the desktop client. Sign into it via the Quarvell accounts panel.");
  }
  {
    auto s = handle->write();
    s->accounts.clear();
    s->active_account_key.reset();
    s->token.reset();
    s->config.default_server_url.clear();
  }
  auto unconnected = call("DELETE", "/api/repositories/1", token_line());
  ASSERT_TRUE(unconnected);
  EXPECT_EQ(unconnected->status, 503);
  EXPECT_EQ(unconnected->body,
            "Desktop client is not connected to a server. Sign in via Quarvell before using the UE plugin.");
  EXPECT_TRUE(a->requests().empty());
}

TEST_F(LocalApi, BodyThatCannotBeReadIsRefusedAndNothingReachesTheServer) {
  const std::string broken = "5\r\nabcde\r\nzz\r\n";
  for (const std::string target : {"/api/repositories", "/local/snapshot-synced"}) {
    RawHttp http(service->port());
    auto reply = http.exchange(
        request("POST", target, service->port(), token_line() + "Transfer-Encoding: chunked\r\n", broken, false));
    ASSERT_TRUE(reply) << target;
    EXPECT_EQ(reply->status, 400) << target;
    EXPECT_THAT(reply->body, StartsWith("read body: ")) << target;
    EXPECT_FALSE(reply->keep_alive);
  }
  EXPECT_TRUE(a->requests().empty());
}

TEST_F(LocalApi, WithoutAnActiveAccountTheDefaultServerGetsNoTokenAndItsRefusalIsRelayed) {
  {
    auto s = handle->write();
    s->active_account_key.reset();
    s->token.reset();
    s->user.reset();
    s->config.default_server_url = a->base_url() + "//";
  }
  auto reply = call("GET", "/api/repositories", token_line());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 401);
  ASSERT_EQ(a->requests().size(), 1u);
  EXPECT_EQ(a->requests()[0].target, "/api/repositories");
  EXPECT_FALSE(a->requests()[0].header("Authorization"));
}

TEST_F(LocalApi, ActiveAccountsTokenNeverGoesToTheServerTheSettingsNameMeanwhile) {
  {
    auto s = handle->write();
    s->config.default_server_url = b->base_url();  // edited in the settings after alice signed in
  }
  auto reply = call("GET", "/api/repositories", token_line());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(b->requests().empty());
  ASSERT_EQ(a->requests().size(), 1u);
  EXPECT_EQ(a->requests()[0].header("Authorization"), "Bearer " + alice_token);
}

TEST_F(LocalApi, ProxyForwardsNoHeaderOfThisHopNorTheCallersSecrets) {
  const std::string headers = token_line() +
                              "Authorization: Bearer caller-own\r\n"
                              "x-quarvell-account: " + alice_key + "\r\n"
                              "X-Trace: one\r\n"
                              "Connection: keep-alive, X-Hop-Only\r\n"
                              "X-Hop-Only: secret\r\n"
                              "Keep-Alive: timeout=5\r\n"
                              "TE: trailers\r\n"
                              "Upgrade: h2c\r\n"
                              "Proxy-Authorization: Basic eDp5\r\n"
                              "Expect: 100-continue\r\n"
                              "X-Trace: two\r\n"
                              "Content-Type: application/json\r\n"
                              "Transfer-Encoding: chunked\r\n";
  const std::string tail = R"(me":"new","description":null})";
  char size[8];
  std::snprintf(size, sizeof size, "%zx", tail.size());
  const std::string body = "4\r\n{\"na\r\n" + std::string(size) + "\r\n" + tail + "\r\n0\r\n\r\n";
  RawHttp http(service->port());
  http.send(request("POST", "/api/repositories", service->port(), headers, body, false));
  // A caller that asked for 100-continue may get it first.
  auto reply = http.read();
  if (reply && reply->status == 100) reply = http.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << reply->body;
  ASSERT_EQ(a->requests().size(), 1u);
  const std::vector<fsv::LoggedRequest> logged = a->requests();
  const fsv::LoggedRequest& sent = logged[0];
  EXPECT_EQ(sent.body, R"({"name":"new","description":null})");
  std::vector<std::string> names;
  int authorizations = 0;
  std::vector<std::string> traces;
  for (const auto& [name, value] : sent.headers) {
    names.push_back(name);
    if (testing::same_name(name, "Authorization")) {
      ++authorizations;
      EXPECT_EQ(value, "Bearer " + alice_token);
    }
    if (name == "X-Trace") traces.push_back(value);
    for (const std::string banned : {"x-local-token", "x-quarvell-account", "Connection", "X-Hop-Only", "Keep-Alive",
                                     "TE", "Upgrade", "Proxy-Authorization", "Expect"}) {
      EXPECT_FALSE(testing::same_name(name, banned)) << name;
    }
    EXPECT_EQ(value.find(service->token()), std::string::npos) << name;
  }
  EXPECT_EQ(authorizations, 1);
  EXPECT_THAT(traces, ElementsAre("one", "two"));
  // Exactly one framing of the body: the proxy's own.
  const auto lengths = std::count_if(sent.headers.begin(), sent.headers.end(), [](const auto& h) {
    return testing::same_name(h.first, "Content-Length") || testing::same_name(h.first, "Transfer-Encoding");
  });
  EXPECT_EQ(lengths, 1);
}

TEST_F(LocalApi, ServerRepliesAreRelayedWithRepeatedHeadersAndWithoutHopByHopOnes) {
  a->add_fault({.method = "GET", .path_pattern = "/api/repositories", .kind = fsv::FaultKind::Status, .status = 302,
                .body = "moved",
                .headers = {{"Location", "https://elsewhere.example/x"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"},
                            {"Keep-Alive", "timeout=9"}, {"Upgrade", "h2c"}}});
  auto reply = call("GET", "/api/repositories", token_line());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 302);
  EXPECT_EQ(reply->header("Location"), "https://elsewhere.example/x");
  EXPECT_THAT(reply->all("Set-Cookie"), ElementsAre("a=1", "b=2"));
  EXPECT_FALSE(reply->header("Keep-Alive"));
  EXPECT_FALSE(reply->header("Upgrade"));
  EXPECT_EQ(reply->body, "moved");
}

TEST_F(LocalApi, UpstreamFailuresAre502WithTheirCauses) {
  pins->set("127.0.0.1", "00:11");
  auto unpinned = call("GET", "/api/repositories", token_line());
  ASSERT_TRUE(unpinned);
  EXPECT_EQ(unpinned->status, 502);
  EXPECT_THAT(unpinned->body, StartsWith("upstream: error sending request for url ("));
  EXPECT_THAT(unpinned->body, HasSubstr("quarvell-pinning: FINGERPRINT_MISMATCH host=127.0.0.1"));
  EXPECT_TRUE(a->requests().empty());

  a->add_fault({.method = "GET", .path_pattern = "/api/repositories", .kind = fsv::FaultKind::Drop});
  pins->set("127.0.0.1", a->fingerprint());
  auto dropped = call("GET", "/api/repositories", token_line());
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->status, 502);
  EXPECT_THAT(dropped->body, StartsWith("upstream: "));
}

TEST_F(LocalApi, BodyCutShortUpstreamEndsTheRelayedBodyEarly) {
  a->state().put_file(repo, "Big.bin", std::string(300000, 'x'));
  a->add_fault({.method = "GET", .path_pattern = "/api/files/{repo}/content", .kind = fsv::FaultKind::Truncate,
                .truncate_after = 1000});
  RawHttp http(service->port());
  auto reply = http.exchange(request("GET", "/api/files/" + std::to_string(repo) + "/content?path=Big.bin",
                                     service->port(), token_line()));
  // The reply started (200) but cannot be read whole: the connection closed early.
  EXPECT_FALSE(reply);
}

TEST_F(LocalApi, LargeBodiesStreamThroughInBothDirections) {
  constexpr std::uint64_t kSize = 24ull << 20;
  a->state().put_generated_file(repo, "Content/Huge.umap", 11, kSize);
  RawHttp http(service->port());
  auto down = http.exchange(request("GET", "/api/files/" + std::to_string(repo) + "/content?path=Content/Huge.umap",
                                    service->port(), token_line()));
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 200);
  ASSERT_EQ(down->body.size(), kSize);
  std::string expected(kSize, '\0');
  fsv::fill_generated(11, 0, expected);
  EXPECT_TRUE(down->body == expected);

  // Upload, once with its length and once chunked, on the same connection.
  const std::string piece = expected.substr(0, 12u << 20);
  const std::string digest = chunk_digest(piece);  // the server keeps a chunk only under its own digest
  auto up = http.exchange(request("PUT", "/api/files/" + std::to_string(repo) + "/chunks/" + digest, service->port(),
                                  token_line() + "X-Chunk-Size: " + std::to_string(piece.size()) + "\r\n", piece));
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, 200) << up->body;
  std::string chunked;
  for (std::size_t at = 0; at < piece.size(); at += 1u << 20) {
    char size[16];
    std::snprintf(size, sizeof size, "%x\r\n", 1u << 20);
    chunked += size + piece.substr(at, 1u << 20) + "\r\n";
  }
  chunked += "0\r\n\r\n";
  auto up2 = http.exchange(request("PUT", "/api/files/" + std::to_string(repo) + "/chunks/" + digest, service->port(),
                                   token_line() + "Transfer-Encoding: chunked\r\n", chunked, false));
  ASSERT_TRUE(up2);
  EXPECT_EQ(up2->status, 200) << up2->body;
  const std::vector<fsv::LoggedRequest> logged = a->requests();  // one copy of the large bodies
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_TRUE(logged[1].body == piece);
  EXPECT_TRUE(logged[2].body == piece);
}

TEST_F(LocalApi, PipelinedAndHttp10CallersGetTheirRepliesFramedForThem) {
  a->state().put_generated_file(repo, "Big.bin", 3, 200000);
  const std::string content = "/api/files/" + std::to_string(repo) + "/content?path=Big.bin";
  // The server sends this one chunked (its length is unknown up front).
  const std::string zstd = token_line() + "X-Accept-Compression: zstd\r\n";
  RawHttp pipelined(service->port());
  pipelined.send(request("GET", content, service->port(), zstd) + request("GET", "/health", service->port()));
  auto first = pipelined.read();
  auto second = pipelined.read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->header("X-Content-Encoding"), "zstd");
  EXPECT_FALSE(first->body.empty());
  EXPECT_EQ(second->body, "ok");

  RawHttp old(service->port());
  auto reply = old.exchange("GET " + content + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(service->port()) +
                            "\r\n" + zstd + "\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_FALSE(reply->header("Transfer-Encoding"));
  EXPECT_EQ(reply->body, first->body);
  EXPECT_TRUE(old.closed_by_peer());
}

TEST_F(LocalApi, HeadAndExtensionMethodsAreForwardedAsTheyAre) {
  auto head = call("HEAD", "/api/repositories", token_line());
  ASSERT_TRUE(head);
  auto purge = call("PURGE", "/api/repositories", token_line());
  ASSERT_TRUE(purge);
  ASSERT_EQ(a->requests().size(), 2u) << purge->body;
  EXPECT_NE(purge->status, 502);
  EXPECT_EQ(a->requests()[0].method, "HEAD");
  EXPECT_EQ(a->requests()[1].method, "PURGE");
  EXPECT_EQ(head->body, "");
}

// ---- commit hook -------------------------------------------------------------

// A commit routed through the service by the engine plug-in, of the file
// A.uasset of the workspace, as one chunk of its bytes.
class CommitHook : public LocalApi {
 protected:
  void SetUp() override {
    LocalApi::SetUp();
    std::filesystem::create_directories(root / ".quarvell");
    std::ofstream(root / "A.uasset") << "hello";
    a->state().put_chunk(chunk_digest("hello"), "hello");
    auto s = handle->write();
    s->open_workspaces.push_back(workspace(std::to_string(repo), alice_key, a->base_url(), root));
  }
  std::string commit_body() const {
    return R"({"message":"m","commit_hash":"h1","files":[{"path":"A.uasset","action":"add","chunks":[{"hash":")" +
           chunk_digest("hello") + R"(","offset":0,"size":5}]}]})";
  }
  std::filesystem::path root = home.path() / "ws";
};

TEST_F(CommitHook, SuccessfulCommitRefreshesTheBaselinesBeforeTheReply) {
  auto reply = call("POST", "/api/files/" + std::to_string(repo) + "/commit?x=1", token_line(), commit_body());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << reply->body;
  EXPECT_THAT(reply->body, HasSubstr("\"revisions\""));
  const auto calls = baseline_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].root, root);
  EXPECT_THAT(calls[0].entries, ElementsAre(Pair("A.uasset", 1)));
  EXPECT_TRUE(log.has(spdlog::level::info,
                      "local-api: refreshed 1 snapshot baseline(s) after a commit routed through the desktop"));
}

TEST_F(CommitHook, OtherPathsMethodsAndFailedCommitsLeaveTheBaselines) {
  const std::string id = std::to_string(repo);
  struct Case {
    std::string method;
    std::string target;
  };
  const Case cases[] = {{"PUT", "/api/files/" + id + "/commit"}, {"POST", "/api/files/" + id + "/x/commit"},
                        {"POST", "/api/files//commit"}, {"POST", "/api/files/" + id + "/commit/"},
                        {"POST", "/api/files/99/commit"}};
  for (const Case& c : cases) {
    auto reply = call(c.method, c.target, token_line(), commit_body());
    ASSERT_TRUE(reply) << c.target;
  }
  a->add_fault({.method = "POST", .path_pattern = "/api/files/{repo}/commit", .kind = fsv::FaultKind::Status,
                .status = 409, .times = 1});
  auto conflict = call("POST", "/api/files/" + id + "/commit", token_line(), commit_body());
  ASSERT_TRUE(conflict);
  EXPECT_EQ(conflict->status, 409);
  EXPECT_TRUE(baseline_calls().empty());
}

TEST_F(CommitHook, ReplyWithoutRevisionsOnlyWarnsAndIsRelayedUnchanged) {
  const std::string id = std::to_string(repo);
  struct Case {
    std::string body;
    std::string warning;
  };
  const Case cases[] = {
      {"not json", "local-api: commit response was not JSON, snapshots.json not refreshed: "},
      {R"({"success":true,"data":{"revisions":null}})",
       "local-api: commit response had no data.revisions, snapshots.json not refreshed"},
  };
  for (const Case& c : cases) {
    a->add_fault({.method = "POST", .path_pattern = "/api/files/{repo}/commit", .kind = fsv::FaultKind::Status,
                  .status = 201, .body = c.body, .times = 1});
    auto reply = call("POST", "/api/files/" + id + "/commit", token_line(), commit_body());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 201);
    EXPECT_EQ(reply->body, c.body);
    EXPECT_TRUE(log.starts(spdlog::level::warn, c.warning)) << c.body;
  }
  EXPECT_TRUE(baseline_calls().empty());
}

TEST_F(CommitHook, OnlyPathsTheCommitNamedGetABaseline) {
  const std::string id = std::to_string(repo);
  // A hostile reply lists a file the commit never named: recorded, it would
  // make the next sync take the local file for one deleted on the server.
  const std::string reply_body =
      R"({"success":true,"data":{"commit_hash":"h1","files_committed":1,"revisions":[)"
      R"({"path":"A.uasset","revision_number":4},{"path":"Content/Never.uasset","revision_number":9}]}})";
  struct Case {
    std::string label;
    std::string request_body;
    Entries recorded;
    std::string warning;
  };
  const Case cases[] = {
      {"named and unnamed", commit_body(), {{"A.uasset", 4}},
       "local-api: commit response listed 1 path(s) the commit did not name, not recorded"},
      {"request without files", R"({"message":"m","commit_hash":"h1"})", {},
       "local-api: commit request cannot be read, snapshots.json not refreshed: no files list"},
      {"request not JSON", "message=m", {},
       "local-api: commit request cannot be read, snapshots.json not refreshed: not JSON ("},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(mutex);
      baselines.clear();
    }
    a->add_fault({.method = "POST", .path_pattern = "/api/files/{repo}/commit", .kind = fsv::FaultKind::Status,
                  .status = 200, .body = reply_body, .times = 1});
    auto reply = call("POST", "/api/files/" + id + "/commit", token_line(), c.request_body);
    ASSERT_TRUE(reply) << c.label;
    EXPECT_EQ(reply->status, 200) << c.label;
    EXPECT_EQ(reply->body, reply_body) << c.label << ": the server's reply is relayed unchanged";
    const auto calls = baseline_calls();
    if (c.recorded.empty()) {
      EXPECT_TRUE(calls.empty()) << c.label;
    } else {
      ASSERT_EQ(calls.size(), 1u) << c.label;
      EXPECT_EQ(calls[0].entries, c.recorded) << c.label;
    }
    EXPECT_TRUE(log.starts(spdlog::level::warn, c.warning)) << c.label;
  }
}

// ---- start and manifest ----------------------------------------------------------

TEST_F(LocalApi, StartPublishesTheServiceAndAccountCommandsKeepTheManifestCurrent) {
  handle->write()->keychain = std::make_shared<platform::MemoryKeychain>();
  a->state().add_user({.username = "carol", .password = "pw-c"});
  const auto started = start_local_api(handle, "1.6.86", nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(started, nullptr);
  const auto file = home.path() / ".config" / "com.quarvell.Quarvell" / "local-api.toml";
  const auto keys = [&] {
    std::set<std::string> out;
    const toml::table manifest = toml::parse_file(file.string());
    if (const toml::array* accounts = manifest["accounts"].as_array()) {
      for (const toml::node& account : *accounts) out.insert(account.as_table()->at("key").value_or(std::string()));
    }
    return out;
  };
  const toml::table manifest = toml::parse_file(file.string());
  EXPECT_EQ(manifest["port"].value<std::int64_t>(), started->port());
  EXPECT_EQ(manifest["token"].value<std::string>(), started->token());
  EXPECT_EQ(manifest["desktop_version"].value<std::string>(), "1.6.86");
  EXPECT_EQ(keys(), (std::set<std::string>{alice_key, bob_key}));
  EXPECT_TRUE(log.has(spdlog::level::info, "Local API listening on 127.0.0.1:" + std::to_string(started->port())));

  // The published port and token work.
  RawHttp http(started->port());
  auto reply = http.exchange(
      request("GET", "/api/repositories", started->port(), "x-local-token: " + started->token() + "\r\n"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);

  ASSERT_TRUE(commands::sign_out_account(*handle, bob_key));
  EXPECT_EQ(keys(), (std::set<std::string>{alice_key}));
  ASSERT_TRUE(commands::login(*handle, a->base_url(), "carol", "pw-c"));
  EXPECT_EQ(keys(), (std::set<std::string>{alice_key, state::account_key(a->base_url(), "carol")}));
}

// ---- baselines written by the workspace code ------------------------------------

// The baseline a commit routed through the service records names the bytes
// committed, read by the client and found to be those of the commit's
// chunks: a save made before the commit was sent, or while the server held
// it, is never taken for them (the next revision would overwrite it), also
// one whose time was put back; a plug-in's sync report changes no baseline.
TEST_F(CommitHook, ACommitsBaselineNamesTheBytesCommittedNeverASaveMadeMeanwhile) {
  ASSERT_NO_FATAL_FAILURE(start_service({.baselines = files::record_uploaded_files}));
  struct Row {
    const char* name;
    std::optional<std::string> saved;  // written over A.uasset: none, nothing
    bool while_held;                   // while the server holds the commit, else before it is sent
  };
  const Row rows[] = {
      {"nothing saved", std::nullopt, false},
      {"saved before the commit is sent", "world", false},
      {"saved while the server holds the commit", "world", true},
  };
  const std::string id = std::to_string(repo);
  const std::string report =
      R"({"repo_id":")" + id + R"(","revisions":[{"path":"A.uasset","revision_number":7}]})";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / ".quarvell");
    std::ofstream(root / "A.uasset") << "hello";
    struct stat sent {};
    ASSERT_EQ(::stat((root / "A.uasset").c_str(), &sent), 0);
    auto reported = call("POST", "/local/snapshot-synced", token_line(), report);
    ASSERT_TRUE(reported);
    EXPECT_EQ(reported->status, 200);
    EXPECT_EQ(files::snapshot_revision(files::load_snapshots(root), "A.uasset"), 0);

    // A save of the same size with its time put back, as `cp -p` leaves it.
    const auto save = [&] {
      if (!row.saved) return;
      std::ofstream(root / "A.uasset", std::ios::trunc) << *row.saved;
      const struct timespec times[2] = {sent.st_atim, sent.st_mtim};
      ::utimensat(AT_FDCWD, (root / "A.uasset").c_str(), times, 0);
    };
    if (row.while_held) {
      // Saved while the server holds the commit.
      a->add_fault({.method = "POST", .path_pattern = "/api/files/{repo}/commit", .kind = fsv::FaultKind::Delay,
                    .times = 1, .before = [&](const std::string&) { save(); }});
    } else {
      save();
    }
    auto committed = call("POST", "/api/files/" + id + "/commit", token_line(), commit_body());
    ASSERT_TRUE(committed);
    EXPECT_EQ(committed->status, 200);
    const files::FileSnapshots store = files::load_snapshots(root);
    EXPECT_EQ(files::is_locally_modified(root, "A.uasset", store), row.saved.has_value());
    EXPECT_EQ(files::snapshot_revision(store, "A.uasset"),
              row.saved ? 0 : a->state().file(repo, "A.uasset")->current_revision);
  }
}

// A workspace of alice's, current and open, where X.uasset was synced at
// revision 1 by the client and a teammate then committed revision 2; the
// service records baselines as the program does.
class PluginSync : public CommitHook {
 protected:
  void SetUp() override {
    CommitHook::SetUp();
    {
      auto s = handle->write();
      s->current_repo = s->open_workspaces.back();
    }
    start_service({.baselines = files::record_uploaded_files,
                   .server_states =
                       [this](const std::filesystem::path& at, std::string_view repo_id,
                              const std::vector<std::string>& paths) {
                         return commands::workspace_server_states(*handle, at, repo_id, paths);
                       },
                   .synced_baselines =
                       [](const std::filesystem::path& at, const std::vector<ServerMatchedContent>& synced) {
                         ASSERT_TRUE(files::record_server_matched_files(at, synced));
                       }});
    first = a->state().put_file(repo, "X.uasset", std::string(kFirst));
    second = a->state().put_file(repo, "X.uasset", std::string(kSecond));
  }

  // X.uasset as the client's sync of revision 1 left it, its baseline
  // those bytes, and no other baseline.
  void synced_at_first() {
    std::filesystem::remove(root / ".quarvell" / "snapshots.json");
    std::filesystem::remove(root / ".quarvell" / "snapshots.journal");
    // An earlier round's commit may have left it read-only.
    std::error_code absent;
    std::filesystem::permissions(root / "X.uasset", std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add, absent);
    std::ofstream(root / "X.uasset", std::ios::trunc) << kFirst;
    ContentHash hash;
    hash.update(kFirst);
    files::WrittenBaseline written{"X.uasset", first, {}, hash.hex()};
    ASSERT_EQ(::stat((root / "X.uasset").c_str(), &written.status), 0);
    ASSERT_TRUE(files::record_written_files(root, {written}));
  }

  // What the file list says of X.uasset: its sync state and whether it is modified.
  std::pair<std::string, bool> listed() {
    auto list = commands::list_files(*handle);
    EXPECT_TRUE(list) << error_message(list.error());
    if (!list) return {};
    for (const nlohmann::json& row : nlohmann::json::parse(*list))
      if (row["path"] == "X.uasset") return {row["sync_status"].get<std::string>(), row["modified"].get<bool>()};
    ADD_FAILURE() << "X.uasset is not listed: " << *list;
    return {};
  }

  static constexpr std::string_view kFirst = "revision one bytes";
  static constexpr std::string_view kSecond = "revision two bytes";
  std::int32_t first = 0;
  std::int32_t second = 0;
};

// The engine plug-in writes a teammate's revision into a file and reports
// it synced: the file takes those bytes as its baseline only when the
// client reads them whole and they are the server's own of that revision.
// Other bytes stay the user's edit, which a plain Sync keeps, the revision
// still pending; a save after the report (same size, time put back) is an
// edit of the revision taken.
TEST_F(PluginSync, AReportedFileTakesTheServersBytesAsItsBaselineAndNothingElse) {
  struct Row {
    const char* name;
    std::string_view written;               // by the plug-in, before its report
    std::optional<std::string_view> saved;  // by the user after the report
    bool taken;                             // the bytes reported became the baseline
  };
  const Row rows[] = {
      {"the server's bytes", kSecond, std::nullopt, true},
      {"other bytes of the same size", "revision TWO bytes", std::nullopt, false},
      {"the server's bytes, saved over after the report", kSecond, "revision 2! bytes", true},
  };
  const std::string report = R"({"repo_id":")" + std::to_string(repo) +
                             R"(","revisions":[{"path":"X.uasset","revision_number":)" + std::to_string(second) +
                             "}]}";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(synced_at_first());
    ASSERT_EQ(listed(), (std::pair<std::string, bool>{"synced", false}));
    std::ofstream(root / "X.uasset", std::ios::trunc) << row.written;
    auto reported = call("POST", "/local/snapshot-synced", token_line(), report);
    ASSERT_TRUE(reported);
    EXPECT_EQ(reported->status, 200) << reported->body;
    if (row.saved) {
      struct stat before {};
      ASSERT_EQ(::stat((root / "X.uasset").c_str(), &before), 0);
      std::ofstream(root / "X.uasset", std::ios::trunc) << *row.saved;
      const struct timespec times[2] = {before.st_atim, before.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, (root / "X.uasset").c_str(), times, 0), 0);
    }

    const bool unchanged = row.taken && !row.saved;
    EXPECT_EQ(listed(), (std::pair<std::string, bool>{unchanged ? "synced" : "modified", !unchanged}));
    const auto pending = commands::count_pending_sync(*handle, {});
    ASSERT_TRUE(pending) << error_message(pending.error());
    EXPECT_EQ(*pending, row.taken ? 0 : 1);
    testing::RecordingEvents events;
    auto synced = commands::sync_files(*handle, &events, std::nullopt, false, {});
    ASSERT_TRUE(synced) << error_message(synced.error());
    EXPECT_EQ(synced->kept, row.taken ? std::vector<std::string>{} : std::vector<std::string>{"X.uasset"});
    std::ifstream in(root / "X.uasset");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), row.saved.value_or(row.written));
    EXPECT_EQ(files::snapshot_revision(files::load_snapshots(root), "X.uasset"), row.taken ? second : first);
  }
}

// The same workspace, where the service holds every commit the engine
// plug-in sends for it to the client's own check-in rules, and records its
// check-outs and lock releases as the client's own, as the program does.
class PluginCommit : public PluginSync {
 protected:
  void SetUp() override {
    PluginSync::SetUp();
    // A settings folder, as the program always has: the account's record of
    // which workspace asked for which lock is kept there.
    std::filesystem::create_directories(*state::config_dir(handle->read()->dirs));
    // The file list tells the user's own locks by the server's id of her.
    handle->write()->accounts.at(alice_key).user.id = std::to_string(alice_id);
    start_service({.baselines = files::record_uploaded_files,
                   .commit_gate =
                       [this](const state::Repository& workspace, const CommitRequestFiles& request) {
                         return commands::ready_forwarded_commit(*handle, workspace, request);
                       },
                   .lock_gate =
                       [this](const state::Repository& workspace, LockAction action,
                              const std::vector<std::string>& paths) {
                         return commands::ready_forwarded_locks(
                             *handle, workspace, action, paths,
                             {commands::file_paths_under_default, commands::drop_paths_from_changelists});
                       }});
  }

  // The plug-in's commit of X.uasset holding `bytes`, as one chunk the
  // server already holds.
  std::string commit_of(std::string_view bytes, std::string_view hash) {
    a->state().put_chunk(chunk_digest(bytes), std::string(bytes));
    return R"({"message":"m","commit_hash":")" + std::string(hash) +
           R"(","files":[{"path":"X.uasset","action":"add","chunks":[{"hash":")" + chunk_digest(bytes) +
           R"(","offset":0,"size":)" + std::to_string(bytes.size()) + "}]}]}";
  }
  std::optional<RawReply> commit(const std::string& body) {
    return call("POST", "/api/files/" + std::to_string(repo) + "/commit", token_line(), body);
  }
  // The plug-in's check-out and release of X.uasset.
  std::optional<RawReply> check_out_x() {
    return call("POST", "/api/files/" + std::to_string(repo) + "/checkout", token_line(), R"({"paths":["X.uasset"]})");
  }
  std::optional<RawReply> release_x() {
    return call("POST", "/api/locks/" + std::to_string(repo) + "/release", token_line(), R"({"paths":["X.uasset"]})");
  }
  // The file list's row of X.uasset: its lock status, whether it is
  // locked, and by whom (none: the user).
  std::tuple<std::string, bool, std::optional<std::string>> lock_row() {
    auto list = commands::list_files(*handle);
    EXPECT_TRUE(list) << error_message(list.error());
    if (!list) return {};
    for (const nlohmann::json& row : nlohmann::json::parse(*list)) {
      if (row["path"] != "X.uasset") continue;
      return {row["status"].get<std::string>(), row["is_locked"].get<bool>(),
              row["locked_by"].is_null() ? std::nullopt : std::optional(row["locked_by"].get<std::string>())};
    }
    ADD_FAILURE() << "X.uasset is not listed: " << *list;
    return {};
  }
  bool writable() {
    return (std::filesystem::status(root / "X.uasset").permissions() & std::filesystem::perms::owner_write) !=
           std::filesystem::perms::none;
  }
  std::string workspace_id() { return handle->read()->open_workspaces.back().workspace_id; }
  bool checked_out() { return files::load_checkouts(root, workspace_id()).contains("X.uasset"); }
  // The paths the account's ledger keeps asked of the server, their answers
  // never recorded.
  files::PathSet asked_paths() {
    return testing::ledger_asks(commands::account_ledger(*handle, std::string("alice"), a->base_url()),
                                std::to_string(repo))
        .value_or(files::PathSet{"(the ledger is held)"});
  }
  bool recorded() {
    for (const auto& entry : std::filesystem::directory_iterator(root / ".quarvell"))
      if (entry.path().filename().string().starts_with("committing_")) return true;
    return false;
  }
  std::string read_x() {
    std::ifstream in(root / "X.uasset");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // X.uasset as synced at the server's head revision (`at_head`), which holds
  // the bytes of the first again.
  // A second workspace of the repository and account, in `folder` with X at
  // its first revision.
  state::Repository second_workspace(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder / ".quarvell");
    std::ofstream(folder / "X.uasset") << kFirst;
    state::Repository other = handle->read()->open_workspaces.back();
    other.workspace_id = "ws-other";
    other.local_path = folder;
    return other;
  }

  void synced_at_head() {
    ASSERT_NO_FATAL_FAILURE(synced_at_first());
    a->state().put_file(repo, "X.uasset", std::string(kFirst));  // back to what this copy came from
    at_head = a->state().file(repo, "X.uasset")->current_revision;
    files::WrittenBaseline written{"X.uasset", at_head, {}, ""};
    ContentHash content;
    content.update(kFirst);
    written.content_hash = content.hex();
    ASSERT_EQ(::stat((root / "X.uasset").c_str(), &written.status), 0);
    ASSERT_TRUE(files::record_written_files(root, {written}));
  }

  static constexpr std::string_view kEdit = "the plug-in's edit";
  std::int32_t at_head = 0;
};

// A teammate's newer revision is never replaced by a plug-in's commit made
// from an older copy: refused before anything is sent, as a check-in of it
// is, and the server keeps the teammate's.
TEST_F(PluginCommit, ACommitOfAFileOutOfDateWithTheServerIsRefusedBeforeItIsSent) {
  ASSERT_NO_FATAL_FAILURE(synced_at_first());
  std::ofstream(root / "X.uasset", std::ios::trunc) << kEdit;
  auto reply = commit(commit_of(kEdit, "h-stale"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 409) << reply->body;
  EXPECT_THAT(reply->body, HasSubstr("X.uasset is out of date (revision " + std::to_string(second) +
                                     " on the server, " + std::to_string(first) + " here): sync first"));
  EXPECT_EQ(a->state().file(repo, "X.uasset")->current_revision, second);
  EXPECT_EQ(a->state().content(repo, "X.uasset"), std::string(kSecond));
  EXPECT_FALSE(recorded());
}

// The workspace the commit is for is found one way, whatever way the
// service found it: by an id the server reads as the same number, or only
// in the settings of a signed-in account that is not the active one (its
// tab closed), the commit is held to the same rules.
TEST_F(PluginCommit, ACommitIsGatedHoweverItsWorkspaceIsFound) {
  ASSERT_NO_FATAL_FAILURE(synced_at_first());
  std::ofstream(root / "X.uasset", std::ios::trunc) << kEdit;
  const auto refused = [&](const std::string& target, const std::string& headers) {
    auto reply = call("POST", target, token_line() + headers, commit_of(kEdit, "h-stale"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 409) << reply->body;
    EXPECT_THAT(reply->body, HasSubstr("X.uasset is out of date"));
    EXPECT_EQ(a->state().content(repo, "X.uasset"), std::string(kSecond));
  };
  {
    SCOPED_TRACE("the id with a leading zero");
    refused("/api/files/0" + std::to_string(repo) + "/commit", "");
  }
  {
    SCOPED_TRACE("known only from alice's own settings, bob active");
    {
      auto s = handle->write();
      state::AppConfig scoped = state::default_config(s->dirs);
      scoped.default_server_url = a->base_url();
      scoped.default_username = "alice";
      scoped.recent_repositories = {s->open_workspaces.back()};
      scoped.recent_repositories.back().account_key.clear();
      ASSERT_TRUE(state::save_config(s->dirs, scoped));
      s->open_workspaces.clear();
      s->known_workspaces.clear();
      s->current_repo.reset();
      state::set_active_account(*s, bob_key);
    }
    refused("/api/files/" + std::to_string(repo) + "/commit", "x-quarvell-account: " + alice_key + "\r\n");
  }
}

// A file the plug-in commits without holding its lock is locked for the
// workspace first and judged under that lock: a teammate who commits it
// between the first look and the lock is seen, and the commit is refused.
TEST_F(PluginCommit, ACommitOfAFileNotLockedIsJudgedUnderTheLock) {
  ASSERT_NO_FATAL_FAILURE(synced_at_head());
  std::int32_t theirs = 0;
  a->add_fault({.method = "POST", .path_pattern = "/api/files/{repo}/checkout", .kind = fsv::FaultKind::Delay,
                .times = 1, .before = [&](const std::string&) {
                  theirs = a->state().put_file(repo, "X.uasset", "a teammate's v2", "carol");
                }});
  std::ofstream(root / "X.uasset", std::ios::trunc) << kEdit;
  auto reply = commit(commit_of(kEdit, "h-unlocked"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 409) << reply->body;
  ASSERT_GT(theirs, at_head);
  EXPECT_THAT(reply->body, HasSubstr("X.uasset is out of date (revision " + std::to_string(theirs) +
                                     " on the server, " + std::to_string(at_head) + " here): sync first"));
  EXPECT_EQ(a->state().content(repo, "X.uasset"), "a teammate's v2");
  EXPECT_FALSE(recorded());
}

// The plug-in takes its own locks through the service, which records them
// as the workspace's check-outs: its commit of such a file goes, and ends
// that check-out as a check-in does.
TEST_F(PluginCommit, ACommitOfAFileThePlugInLockedItselfIsSent) {
  ASSERT_NO_FATAL_FAILURE(synced_at_head());
  auto locked = check_out_x();
  ASSERT_TRUE(locked);
  ASSERT_EQ(locked->status, 200) << locked->body;
  ASSERT_EQ(a->state().lock_count(repo), 1U);
  ASSERT_TRUE(checked_out());
  std::ofstream(root / "X.uasset", std::ios::trunc) << kEdit;
  auto reply = commit(commit_of(kEdit, "h-own-lock"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << reply->body;
  EXPECT_EQ(a->state().content(repo, "X.uasset"), std::string(kEdit));
  EXPECT_EQ(files::snapshot_revision(files::load_snapshots(root), "X.uasset"),
            a->state().file(repo, "X.uasset")->current_revision);
  EXPECT_FALSE(checked_out());
}

// A commit answer that names no revision of a file the plug-in committed:
// the file gets no guessed revision (nor keeps its old one, which would
// make its next check-in out of date by this very commit); the client asks
// the server which revision the commit gave it, as for a lost answer.
TEST_F(PluginCommit, AFileTheCommitAnswerLeavesOutGetsTheRevisionTheCommitGaveIt) {
  ASSERT_NO_FATAL_FAILURE(synced_at_head());
  auto locked = check_out_x();
  ASSERT_TRUE(locked);
  ASSERT_EQ(locked->status, 200) << locked->body;
  std::ofstream(root / "X.uasset", std::ios::trunc) << kEdit;
  fsv::Fault answer{.method = "POST", .path_pattern = "/api/files/{repo}/commit", .kind = fsv::FaultKind::Delay,
                    .times = 1};
  answer.reply = [](std::string& reply) {
    nlohmann::json body = nlohmann::json::parse(reply);
    body["data"]["revisions"] = nlohmann::json::array();
    reply = body.dump();
  };
  a->add_fault(answer);
  auto reply = commit(commit_of(kEdit, "h-left-out"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << reply->body;
  ASSERT_EQ(a->state().content(repo, "X.uasset"), std::string(kEdit));
  const files::FileSnapshots store = files::load_snapshots(root);
  EXPECT_EQ(files::snapshot_revision(store, "X.uasset"), a->state().file(repo, "X.uasset")->current_revision);
  EXPECT_FALSE(files::is_locally_modified(root, "X.uasset", store));
  EXPECT_FALSE(checked_out());
  EXPECT_FALSE(writable());
  EXPECT_FALSE(recorded());
}

// A lock is the workspace's only by its own record: a check-out the plug-in
// makes through the service is recorded in the workspace as the client's
// own is (listed, writable, checked out here in the file list), so the
// client checks the file in; a release through the service takes it off.
TEST_F(PluginCommit, ACheckOutThroughTheServiceIsTheWorkspacesOwnAndAReleaseThroughItEndsIt) {
  ASSERT_NO_FATAL_FAILURE(synced_at_head());
  std::filesystem::permissions(root / "X.uasset", std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::remove);
  auto locked = check_out_x();
  ASSERT_TRUE(locked);
  ASSERT_EQ(locked->status, 200) << locked->body;
  EXPECT_THAT(locked->body, HasSubstr(R"("locks_acquired":1)")) << "the server's answer, relayed";
  ASSERT_EQ(a->state().lock_count(repo), 1U);
  EXPECT_TRUE(checked_out());
  EXPECT_TRUE(writable());
  EXPECT_TRUE(asked_paths().empty());
  EXPECT_EQ(lock_row(), std::make_tuple(std::string("locked"), true, std::optional<std::string>()))
      << "checked out here, not held elsewhere";

  std::ofstream(root / "X.uasset", std::ios::trunc) << kEdit;
  auto checked_in = commands::checkin_files(*handle, nullptr, {{"X.uasset"}, "from the client", {}});
  ASSERT_TRUE(checked_in) << error_message(checked_in.error());
  EXPECT_EQ(a->state().content(repo, "X.uasset"), std::string(kEdit));
  EXPECT_EQ(a->state().lock_count(repo), 0U);
  EXPECT_FALSE(checked_out());

  locked = check_out_x();
  ASSERT_TRUE(locked);
  ASSERT_EQ(locked->status, 200) << locked->body;
  ASSERT_TRUE(checked_out());
  auto released = release_x();
  ASSERT_TRUE(released);
  ASSERT_EQ(released->status, 200) << released->body;
  EXPECT_EQ(a->state().lock_count(repo), 0U);
  EXPECT_FALSE(checked_out());
  EXPECT_TRUE(asked_paths().empty());
  EXPECT_EQ(lock_row(), std::make_tuple(std::string("tracked"), false, std::optional<std::string>()));
}

// The user's lock on a file the account's ledger does not give this
// workspace is held for a check-out in another workspace: the plug-in
// neither takes it over, gives it back nor commits over it through the
// service, as the client would not; nothing is sent.
TEST_F(PluginCommit, ALockHeldForAnotherWorkspaceIsNeitherTakenNorGivenBackNorCommittedThroughTheService) {
  ASSERT_NO_FATAL_FAILURE(synced_at_head());
  a->state().add_lock({.repository_id = repo, .path = "X.uasset", .user_id = alice_id});
  std::ofstream(root / "X.uasset", std::ios::trunc) << kEdit;
  const std::string edit = commit_of(kEdit, "h-elsewhere");
  for (const char* what : {"check-out", "release", "commit"}) {
    SCOPED_TRACE(what);
    a->clear_requests();
    auto reply = std::string_view(what) == "release" ? release_x()
                 : std::string_view(what) == "commit" ? commit(edit)
                                                      : check_out_x();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 409) << reply->body;
    EXPECT_THAT(reply->body, HasSubstr("X.uasset is checked out by you in another workspace"));
    for (const fsv::LoggedRequest& sent : a->requests())
      EXPECT_THAT(sent.target, ::testing::Not(::testing::AnyOf(HasSubstr("/checkout"), HasSubstr("/release"),
                                                             HasSubstr("/commit"))));
    EXPECT_NE(a->state().content(repo, "X.uasset"), std::string(kEdit));
    EXPECT_EQ(a->state().lock_count(repo), 1U);
    EXPECT_FALSE(checked_out());
    EXPECT_TRUE(asked_paths().empty());
  }
}

// The server releases by path, ending whatever lock of the user's stands
// there when the request arrives. A release the plug-in sends for a file
// this workspace does not hold (never held here, or held until an
// administrator's force release) is refused and never forwarded: held at
// the double while the user's other machine checks the file out, it would
// end that machine's lock.
TEST_F(PluginCommit, AReleaseOfAFileThisWorkspaceDoesNotHoldIsNotForwarded) {
  struct Row {
    const char* name;
    bool held_first;
  };
  const Row rows[] = {{"never held here", false}, {"held here until an administrator's force release", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(synced_at_head());
    if (row.held_first) {
      auto locked = check_out_x();
      ASSERT_TRUE(locked);
      ASSERT_EQ(locked->status, 200) << locked->body;
      ASSERT_TRUE(checked_out());
      ASSERT_TRUE(a->state().force_release(repo, "X.uasset"));
    }
    // The release is held at the double while the other machine checks
    // the file out.
    std::string theirs;
    a->add_fault({.method = "POST", .path_pattern = "/api/locks/{repo}/release", .kind = fsv::FaultKind::Delay,
                  .times = 1, .before = [&](const std::string&) {
                    theirs = a->state().add_lock({.repository_id = repo, .path = "X.uasset", .user_id = alice_id});
                  }});
    a->clear_requests();
    auto released = release_x();
    a->clear_faults();
    ASSERT_TRUE(released);
    EXPECT_EQ(released->status, 409) << released->body;
    EXPECT_THAT(released->body, HasSubstr("X.uasset is not checked out in this workspace"));
    for (const fsv::LoggedRequest& sent : a->requests())
      EXPECT_THAT(sent.target, ::testing::Not(HasSubstr("/release")));
    // No release went: the other machine takes it now.
    if (theirs.empty()) theirs = a->state().add_lock({.repository_id = repo, .path = "X.uasset", .user_id = alice_id});
    EXPECT_EQ(a->state().lock_on(repo, "X.uasset").first, theirs) << "the other machine's lock stays";
    EXPECT_FALSE(checked_out());
    EXPECT_TRUE(asked_paths().empty());
    ASSERT_TRUE(a->state().force_release(repo, "X.uasset"));
  }
}

// The server took the lock, but its answer does not read as one: the
// plug-in gets it as the server sent it, and the path stays asked; the
// next command settles it from the server's word, as the workspace's.
TEST_F(PluginCommit, ACheckOutAnswerTheClientCannotReadIsRelayedAndSettledByTheNextCommand) {
  struct Row {
    const char* name;
    fsv::FaultKind kind;
  };
  const Row rows[] = {{"not JSON", fsv::FaultKind::MalformedJson},
                      {"longer than the service holds", fsv::FaultKind::Oversize}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(synced_at_head());
    a->add_fault({.method = "POST", .path_pattern = "/api/files/{repo}/checkout", .kind = row.kind,
                  .oversize_bytes = kLockBodyLimit + 1, .times = 1, .before = [&](const std::string&) {
                    a->state().add_lock({.repository_id = repo, .path = "X.uasset", .user_id = alice_id});
                  }});
    auto locked = check_out_x();
    ASSERT_TRUE(locked);
    EXPECT_EQ(locked->status, 200);
    if (row.kind == fsv::FaultKind::Oversize) {
      EXPECT_EQ(locked->body.size(), kLockBodyLimit + 1) << "the whole answer, relayed";
    }
    EXPECT_FALSE(checked_out());
    EXPECT_EQ(asked_paths(), files::PathSet{"X.uasset"});
    EXPECT_EQ(lock_row(), std::make_tuple(std::string("locked"), true, std::optional<std::string>()));
    EXPECT_TRUE(checked_out());
    EXPECT_TRUE(asked_paths().empty());
    auto released = release_x();
    ASSERT_TRUE(released);
    ASSERT_EQ(released->status, 200) << released->body;
    EXPECT_FALSE(checked_out());
  }
}

// A plug-in's commit of a checked-out file is finished in the workspace as
// a check-in's is: off the check-out list, read-only, its baseline the
// bytes committed, so that a teammate's later revision is fetched by a
// plain sync. The client records it before it is sent: killed while the
// server held it (the workspace as it was then), the next command finishes
// it from the server's word.
TEST_F(PluginCommit, ACommitIsRecordedBeforeItIsSentAndFinishedAsACheckInIs) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed while the server held the commit" : "answered");
    const std::string hash = killed ? "h-killed" : "h-answered";
    const std::int32_t head = a->state().file(repo, "X.uasset")->current_revision;
    std::filesystem::remove(root / ".quarvell" / "snapshots.json");
    std::filesystem::remove(root / ".quarvell" / "snapshots.journal");
    std::error_code absent;  // none before the first round
    std::filesystem::permissions(root / "X.uasset", std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add, absent);
    std::ofstream(root / "X.uasset", std::ios::trunc) << a->state().content(repo, "X.uasset").value();
    files::WrittenBaseline written{"X.uasset", head, {}, ""};
    {
      ContentHash content;
      content.update(read_x());
      written.content_hash = content.hex();
    }
    ASSERT_EQ(::stat((root / "X.uasset").c_str(), &written.status), 0);
    ASSERT_TRUE(files::record_written_files(root, {written}));
    ASSERT_TRUE(commands::checkout_files(*handle, {"X.uasset"}));
    ASSERT_TRUE(checked_out());
    const std::string edit = std::string(kEdit) + " " + hash;
    std::ofstream(root / "X.uasset", std::ios::trunc) << edit;

    // While the server holds the commit, the workspace as a kill then would
    // leave it.
    const std::filesystem::path held = home.path() / ("held-" + hash);
    bool recorded_while_held = false;
    a->add_fault({.method = "POST", .path_pattern = "/api/files/{repo}/commit", .kind = fsv::FaultKind::Delay,
                  .times = 1, .before = [&](const std::string&) {
                    recorded_while_held = recorded();
                    std::filesystem::copy(root / ".quarvell", held, std::filesystem::copy_options::recursive);
                  }});
    auto reply = commit(commit_of(edit, hash));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << reply->body;
    const std::int32_t committed = a->state().file(repo, "X.uasset")->current_revision;
    ASSERT_EQ(a->state().content(repo, "X.uasset"), edit);
    EXPECT_TRUE(recorded_while_held);
    EXPECT_FALSE(recorded());
    EXPECT_EQ(a->state().lock_count(repo), 0U) << "the commit released the lock";
    if (killed) {
      std::filesystem::remove_all(root / ".quarvell");
      std::filesystem::copy(held, root / ".quarvell", std::filesystem::copy_options::recursive);
      std::filesystem::permissions(root / "X.uasset", std::filesystem::perms::owner_write,
                                   std::filesystem::perm_options::add);
      EXPECT_EQ(listed(), (std::pair<std::string, bool>{"synced", false}));
    }
    EXPECT_FALSE(checked_out());
    EXPECT_EQ(std::filesystem::status(root / "X.uasset").permissions() & std::filesystem::perms::owner_write,
              std::filesystem::perms::none);
    const files::FileSnapshots store = files::load_snapshots(root);
    EXPECT_EQ(files::snapshot_revision(store, "X.uasset"), committed);
    EXPECT_FALSE(files::is_locally_modified(root, "X.uasset", store));

    a->state().put_file(repo, "X.uasset", "a teammate's revision", "carol");
    testing::RecordingEvents events;
    auto synced = commands::sync_files(*handle, &events, std::nullopt, false, {});
    ASSERT_TRUE(synced) << error_message(synced.error());
    EXPECT_EQ(read_x(), "a teammate's revision");
  }
}

// The plug-in commits bytes the disk no longer holds (the user saved over
// them after the plug-in read them): the commit gives the file its revision
// all the same, so the save is the user's edit of that revision, listed
// modified, kept by a sync and checked in by the client as the next one;
// also when the answer was lost and the commit is finished from the
// server's word.
TEST_F(PluginCommit, ACommitOfBytesTheDiskNoLongerHoldsLeavesTheSaveAnEditOfTheCommittedRevision) {
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "its answer cut" : "answered");
    ASSERT_NO_FATAL_FAILURE(synced_at_head());
    auto locked = check_out_x();
    ASSERT_TRUE(locked);
    ASSERT_EQ(locked->status, 200) << locked->body;
    const std::string sent = std::string(kEdit) + (cut ? " (cut)" : " (answered)");
    const std::string saved = "the user's later save " + std::string(cut ? "(cut)" : "(answered)");
    std::ofstream(root / "X.uasset", std::ios::trunc) << saved;
    if (cut)
      a->add_fault({.method = "POST", .path_pattern = "/api/files/{repo}/commit",
                    .kind = fsv::FaultKind::Truncate, .truncate_after = 5, .times = 1});
    auto reply = commit(commit_of(sent, cut ? "h-saved-over-cut" : "h-saved-over"));
    ASSERT_TRUE(reply);
    if (!cut) {
      EXPECT_EQ(reply->status, 200) << reply->body;
    }
    ASSERT_EQ(a->state().content(repo, "X.uasset"), sent);
    const std::int32_t committed = a->state().file(repo, "X.uasset")->current_revision;
    ASSERT_GT(committed, at_head);

    EXPECT_EQ(listed(), (std::pair<std::string, bool>{"modified", true}));
    EXPECT_FALSE(recorded());
    EXPECT_EQ(files::snapshot_revision(files::load_snapshots(root), "X.uasset"), committed);
    testing::RecordingEvents events;
    auto synced = commands::sync_files(*handle, &events, std::nullopt, false, {});
    ASSERT_TRUE(synced) << error_message(synced.error());
    EXPECT_EQ(read_x(), saved);

    auto checked_in = commands::checkin_files(*handle, nullptr, {{"X.uasset"}, "the save", {}});
    ASSERT_TRUE(checked_in) << error_message(checked_in.error());
    EXPECT_EQ(a->state().content(repo, "X.uasset"), saved);
    EXPECT_GT(a->state().file(repo, "X.uasset")->current_revision, committed);
    EXPECT_EQ(a->state().lock_count(repo), 0U);
  }
}

// The plug-in sends a commit it sent before again, and the server answers
// the repeat from the commit it has: the same revision, no lock ended. The
// lock the client took for the repeat is still the workspace's check-out
// (listed, checked out here, given back from here), never a lock of the
// user's that no workspace knows.
TEST_F(PluginCommit, ARepeatedCommitAnsweredFromTheOneTheServerHasLeavesItsLockTheWorkspaces) {
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "the first answer cut" : "the first answered");
    ASSERT_NO_FATAL_FAILURE(synced_at_head());
    const std::string sent = std::string(kEdit) + (cut ? " (cut)" : " (answered)");
    const std::string hash = cut ? "h-repeated-cut" : "h-repeated";
    std::ofstream(root / "X.uasset", std::ios::trunc) << sent;
    if (cut)
      a->add_fault({.method = "POST", .path_pattern = "/api/files/{repo}/commit",
                    .kind = fsv::FaultKind::Truncate, .truncate_after = 5, .times = 1});
    const std::string body = commit_of(sent, hash);
    ASSERT_TRUE(commit(body));
    ASSERT_EQ(a->state().content(repo, "X.uasset"), sent);
    const std::int32_t committed = a->state().file(repo, "X.uasset")->current_revision;
    ASSERT_EQ(a->state().lock_count(repo), 0U);

    a->add_fault({.method = "POST", .path_pattern = "/api/files/{repo}/commit", .kind = fsv::FaultKind::Status,
                  .status = 200,
                  .body = R"({"success":true,"data":{"commit_hash":")" + hash +
                          R"(","files_committed":1,"revisions":[{"path":"X.uasset","revision_number":)" +
                          std::to_string(committed) + "}]}}",
                  .times = 1});
    auto again = commit(body);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200) << again->body;
    ASSERT_EQ(a->state().lock_count(repo), 1U) << "the lock taken for the repeat, which no commit ended";
    EXPECT_TRUE(checked_out());
    EXPECT_TRUE(asked_paths().empty());
    EXPECT_EQ(lock_row(), std::make_tuple(std::string("locked"), true, std::optional<std::string>()))
        << "checked out here, not held elsewhere";
    const files::FileSnapshots store = files::load_snapshots(root);
    EXPECT_EQ(files::snapshot_revision(store, "X.uasset"), committed);
    EXPECT_FALSE(files::is_locally_modified(root, "X.uasset", store));

    auto released = release_x();
    ASSERT_TRUE(released);
    ASSERT_EQ(released->status, 200) << released->body;
    EXPECT_EQ(a->state().lock_count(repo), 0U);
    EXPECT_FALSE(checked_out());
  }
}

// The plug-in's requests that change the user's locks or commit for a
// workspace act as one account on one workspace of that account, or are
// answered by the service itself and nothing is sent: a repository id the
// server could read otherwise than the client does, a body the client
// cannot read as the server would, two workspaces of the repository the
// plug-in cannot choose between, or none of the account whose token would
// be sent.
TEST_F(PluginCommit, ARequestNotTiedToExactlyOneWorkspaceOfItsAccountIsRefusedAndNothingIsSent) {
  ASSERT_NO_FATAL_FAILURE(synced_at_head());
  const std::string id = std::to_string(repo);
  const std::filesystem::path root2 = home.path() / "ws2";
  const state::Repository mine = handle->read()->open_workspaces.back();
  const state::Repository other = second_workspace(root2);
  const std::int64_t carol_id = a->state().add_user({.username = "carol", .password = "pw-c"});
  const std::string carol_key = state::insert_account_session(
      *handle->write(), a->base_url(), testing::user_named("carol"), a->state().mint_token(carol_id, std::nullopt));

  std::string encoded;  // the id with every digit percent-encoded, which the server decodes
  for (const char digit : id) encoded += std::string("%3") + digit;
  const std::string paths = R"({"paths":["X.uasset"]})";
  const std::string commit_body = commit_of(kEdit, "h-refused");
  const auto checkout = [](const std::string& at) { return "/api/files/" + at + "/checkout"; };
  const auto release = [](const std::string& at) { return "/api/locks/" + at + "/release"; };
  const auto commit_at = [](const std::string& at) { return "/api/files/" + at + "/commit"; };
  using Setup = std::function<void(state::AppState&)>;
  const Setup as_is = [](state::AppState&) {};
  const Setup two_open = [&](state::AppState& s) { s.open_workspaces = {mine, other}; };
  const Setup two_known = [&](state::AppState& s) {
    s.open_workspaces.clear();
    s.current_repo.reset();
    s.known_workspaces = {other, mine};
  };
  const Setup carol_active = [&](state::AppState& s) { state::set_active_account(s, carol_key); };
  const Setup unkeyed = [&](state::AppState& s) {
    s.open_workspaces.back().account_key.clear();
    s.current_repo->account_key.clear();
  };
  const Setup nobody_active = [](state::AppState& s) {
    s.active_account_key.reset();
    s.token.reset();
    s.user.reset();
  };
  const std::string carol_header = "x-quarvell-account: " + carol_key + "\r\n";
  struct Case {
    std::string name;
    Setup setup;
    std::string target;
    std::string headers;
    std::string body;
    int status;
    std::vector<std::string> texts;  // each in the reply's body
  };
  std::vector<Case> cases;
  const std::string odd_id = "is not a plain decimal number";
  for (const std::string& odd : {"+" + id, "%20" + id, id + "a", std::string(), encoded, "-" + id}) {
    cases.push_back({"check-out, id '" + odd + "'", as_is, checkout(odd), "", paths, 400, {odd_id}});
    cases.push_back({"release, id '" + odd + "'", as_is, release(odd), "", paths, 400, {odd_id}});
    cases.push_back({"commit, id '" + odd + "'", as_is, commit_at(odd), "", commit_body, 400, {odd_id}});
  }
  const std::string spelled = "in another spelling";
  for (const std::string& target : {"/api/files/" + id + "/commi%74", commit_at(id) + "/", "/api/files//" + id + "/commit",
                                    checkout(id) + "#x", "/api/locks/" + id + "%2Frelease"})
    cases.push_back({"route spelled " + target, as_is, target, "", paths, 400, {spelled}});
  const std::string unread = "body cannot be read";
  for (const std::string& body : {std::string("not json"), std::string(), std::string(R"({"paths":"X.uasset"})"),
                                  std::string(R"({"paths":[7]})"),
                                  std::string(R"({"paths":["Y.uasset"],"paths":["X.uasset"]})")}) {
    cases.push_back({"check-out body " + body, as_is, checkout(id), "", body, 400, {unread}});
    cases.push_back({"release body " + body, as_is, release(id), "", body, 400, {unread}});
  }
  const std::string file = R"({"path":"X.uasset","action":"add","chunks":[]})";
  for (const std::string& body :
       {std::string("not json"), R"({"message":"m","files":[],"files":[)" + file + "]}",
        std::string(R"({"message":"m","files":{"path":"X.uasset","action":"add"}})"),
        std::string(R"({"message":"m","files":[{"path":7,"action":"add"}]})"),
        std::string(R"({"message":"m","files":[{"path":"Y.uasset","path":"X.uasset","action":"add"}]})"),
        R"({"message":"m","commit_hash":7,"files":[)" + file + "]}"}) {
    cases.push_back({"commit body " + body, as_is, commit_at(id), "", body, 400, {unread}});
  }
  for (const auto& [route, body] : {std::pair{checkout(id), paths}, std::pair{release(id), paths},
                                    std::pair{commit_at(id), commit_body}}) {
    cases.push_back({"two open workspaces: " + route, two_open, route, "", body, 409, {root.string(), root2.string()}});
    cases.push_back({"two known workspaces, none open: " + route, two_known, route, "", body, 409,
                     {root.string(), root2.string()}});
    cases.push_back({"no header, another account of the server active: " + route, carol_active, route, "", body, 404,
                     {std::string(kNoWorkspace)}});
    cases.push_back({"named account, the workspace the active account's: " + route, unkeyed, route, carol_header, body,
                     404, {std::string(kNoWorkspace)}});
    cases.push_back({"no header, no account active: " + route, nobody_active, route, "", body, 503,
                     {std::string(kNotConnected)}});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto s = handle->write();
      s->open_workspaces = {mine};
      s->known_workspaces.clear();
      s->current_repo = mine;
      state::set_active_account(*s, alice_key);
      c.setup(*s);
    }
    a->clear_requests();
    auto reply = call("POST", c.target, token_line() + c.headers, c.body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status) << reply->body;
    for (const std::string& text : c.texts) EXPECT_THAT(reply->body, HasSubstr(text));
    EXPECT_TRUE(a->requests().empty()) << a->requests().front().target;
    EXPECT_EQ(a->state().lock_count(repo), 0U);
    EXPECT_EQ(a->state().file(repo, "X.uasset")->current_revision, at_head);
    EXPECT_TRUE(files::load_checkouts(root, mine.workspace_id).empty());
    EXPECT_TRUE(files::load_asked_checkouts(root, mine.workspace_id).empty());
    EXPECT_TRUE(files::load_checkouts(root2, other.workspace_id).empty());
  }
  EXPECT_TRUE(b->requests().empty());
}

// The gate judges the commit, check-out or release the server will read,
// so a body it cannot read whole, exactly as any server would, is refused
// with 400 and nothing is sent: a path named twice (also in another case or
// spelling), an add without its chunks, a number a lax server reads as
// another one (0.0, 1.8e1, -0, -1), a missing or mistyped field, or a key
// the client does not read. The test double reads commits laxly here, as
// such a server would, and takes every one of these bodies when it gets
// them; a plain body is still taken through the gate.
TEST_F(PluginCommit, ABodyTheGateCannotReadWholeIsRefusedAndNothingIsSent) {
  a->state().set_loose_commits(true);
  const std::string id = std::to_string(repo);
  const std::string edit(kEdit);
  const std::string digest = chunk_digest(edit);
  a->state().put_chunk(digest, edit);
  // The same bytes as two chunks, for a body that lists them out of order.
  const std::string head = edit.substr(0, 9);
  const std::string tail = edit.substr(9);
  a->state().put_chunk(chunk_digest(head), head);
  a->state().put_chunk(chunk_digest(tail), tail);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  a->state().put_chunk(upper, edit);  // a lax server's store finds it in either case

  const std::string size = std::to_string(edit.size());
  const auto chunk = [&](const std::string& offset, const std::string& extra = "") {
    return R"({"hash":")" + digest + R"(","offset":)" + offset + R"(,"size":)" + size + extra + "}";
  };
  const std::string whole = chunk("0");
  const auto add = [](const std::string& path, const std::string& chunks, const std::string& extra = "") {
    return R"({"path":")" + path + R"(","action":"add","chunks":[)" + chunks + "]" + extra + "}";
  };
  const auto body = [](const std::string& files, const std::string& extra = "") {
    return R"({"message":"m","commit_hash":"h-odd",)" + extra + R"("files":[)" + files + "]}";
  };
  const std::string x = add("X.uasset", whole);
  struct Row {
    const char* name;
    std::string body;
  };
  const Row commits[] = {
      {"X named twice", body(x + "," + x)},
      {"X added and deleted", body(x + R"(,{"path":"X.uasset","action":"delete"})")},
      {"X and x.uasset", body(x + "," + add("x.uasset", whole))},
      {"X as ./X.uasset", body(add("./X.uasset", whole))},
      {"X.uasset/", body(add("X.uasset/", whole))},
      {"a backslash", body(add("Content\\\\X.uasset", whole))},
      {"an add without chunks", body(R"({"path":"X.uasset","action":"add"})")},
      {"chunks null", body(R"({"path":"X.uasset","action":"add","chunks":null})")},
      {"a deletion with chunks", body(R"({"path":"X.uasset","action":"delete","chunks":[)" + whole + "]}")},
      {"offset 0.0", body(add("X.uasset", chunk("0.0")))},
      {"offset -0", body(add("X.uasset", chunk("-0")))},
      {"offset -1", body(add("X.uasset", chunk("-1")))},
      {"offset as a text", body(add("X.uasset", chunk(R"("0")")))},
      {"size 1.8e1", body(add("X.uasset", R"({"hash":")" + digest + R"(","offset":0,"size":1.8e1})"))},
      {"no size", body(add("X.uasset", R"({"hash":")" + digest + R"(","offset":0})"))},
      {"compressed_size -1", body(add("X.uasset", chunk("0", R"(,"compressed_size":-1)")))},
      {"chunks out of order",
       body(add("X.uasset", R"({"hash":")" + chunk_digest(tail) + R"(","offset":9,"size":)" +
                                std::to_string(tail.size()) + R"(},{"hash":")" + chunk_digest(head) +
                                R"(","offset":0,"size":9})"))},
      {"a hash in capitals", body(add("X.uasset", R"({"hash":")" + upper + R"(","offset":0,"size":)" + size + "}"))},
      {"the action Add", body(R"({"path":"X.uasset","action":"Add","chunks":[)" + whole + "]}")},
      {"no message", R"({"commit_hash":"h-odd","files":[)" + x + "]}"},
      {"a message that is a number", R"({"message":7,"commit_hash":"h-odd","files":[)" + x + "]}"},
      {"a key the client does not read", body(x, R"("force":true,)")},
      {"a file's key the client does not read", body(add("X.uasset", whole, R"(,"mode":"binary")"))},
      {"a chunk's key the client does not read", body(add("X.uasset", chunk("0", R"(,"zstd":true)")))},
  };
  const Row locks[] = {
      {"X named twice", R"({"paths":["X.uasset","X.uasset"]})"},
      {"X and x.uasset", R"({"paths":["X.uasset","x.uasset"]})"},
      {"X as ./X.uasset", R"({"paths":["./X.uasset"]})"},
      {"a key the client does not read", R"({"paths":["X.uasset"],"force":true})"},
      {"a list, not an object", R"([["X.uasset"]])"},
  };
  using Files = std::vector<std::pair<std::string, std::int32_t>>;
  const auto server_files = [&] {
    Files out;
    for (const fsv::FileView& file : a->state().files(repo)) out.emplace_back(file.path, file.current_revision);
    return out;
  };
  // Nothing reached the server, and nothing of the workspace changed.
  const auto refused = [&](const std::optional<RawReply>& reply, const Files& before, std::size_t locks_held) {
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400) << reply->body;
    EXPECT_THAT(reply->body, HasSubstr("body cannot be read, so it is not sent"));
    for (const fsv::LoggedRequest& sent : a->requests()) ADD_FAILURE() << "sent: " << sent.method << " " << sent.target;
    EXPECT_EQ(server_files(), before) << "the server's files moved";
    EXPECT_EQ(a->state().lock_count(repo), locks_held);
    EXPECT_EQ(checked_out(), locks_held == 1);
    EXPECT_TRUE(asked_paths().empty());
    EXPECT_FALSE(recorded());
  };

  for (const Row& row : commits) {
    SCOPED_TRACE(std::string("commit: ") + row.name);
    ASSERT_NO_FATAL_FAILURE(synced_at_head());
    std::ofstream(root / "X.uasset", std::ios::trunc) << kEdit;
    const Files before = server_files();
    a->clear_requests();
    refused(commit(row.body), before, 0);
    EXPECT_EQ(listed(), (std::pair<std::string, bool>{"modified", true})) << "the edit stays the user's";
  }
  for (const Row& row : locks) {
    SCOPED_TRACE(std::string("check-out: ") + row.name);
    ASSERT_NO_FATAL_FAILURE(synced_at_head());
    const Files before = server_files();
    a->clear_requests();
    refused(call("POST", "/api/files/" + id + "/checkout", token_line(), row.body), before, 0);
  }
  for (const Row& row : locks) {
    SCOPED_TRACE(std::string("release: ") + row.name);
    ASSERT_NO_FATAL_FAILURE(synced_at_head());
    auto locked = check_out_x();
    ASSERT_TRUE(locked);
    ASSERT_EQ(locked->status, 200) << locked->body;
    const Files before = server_files();
    a->clear_requests();
    refused(call("POST", "/api/locks/" + id + "/release", token_line(), row.body), before, 1);
    auto released = release_x();
    ASSERT_TRUE(released);
    ASSERT_EQ(released->status, 200) << released->body;
  }

  // The plug-in's plain commit, the client's own form (compressed_size 0), goes.
  ASSERT_NO_FATAL_FAILURE(synced_at_head());
  std::ofstream(root / "X.uasset", std::ios::trunc) << kEdit;
  auto plain = commit(body(add("X.uasset", chunk("0", R"(,"compressed_size":0)"))));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200) << plain->body;
  EXPECT_EQ(a->state().content(repo, "X.uasset"), edit);
  const files::FileSnapshots store = files::load_snapshots(root);
  EXPECT_EQ(files::snapshot_revision(store, "X.uasset"), a->state().file(repo, "X.uasset")->current_revision);
  EXPECT_FALSE(files::is_locally_modified(root, "X.uasset", store));
}

// With two workspaces of the repository open, the plug-in is told to close
// the one it does not run in; the open one then decides over any other the
// client knows, and its check-out is recorded there, as the account that
// the token sent is, whichever account is active.
TEST_F(PluginCommit, TheOneOpenWorkspaceOfTheNamedOrActiveAccountTakesThePlugInsLocks) {
  ASSERT_NO_FATAL_FAILURE(synced_at_head());
  const std::filesystem::path root2 = home.path() / "ws2";
  const state::Repository mine = handle->read()->open_workspaces.back();
  const state::Repository other = second_workspace(root2);
  handle->write()->open_workspaces = {other, mine};
  auto refused = check_out_x();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409);
  EXPECT_THAT(refused->body, HasSubstr(root2.string()));
  EXPECT_EQ(a->state().lock_count(repo), 0U);

  {
    // The other one closed: still known.
    auto s = handle->write();
    s->open_workspaces = {mine};
    s->known_workspaces = {other, mine};
  }
  auto locked = check_out_x();
  ASSERT_TRUE(locked);
  ASSERT_EQ(locked->status, 200) << locked->body;
  EXPECT_TRUE(checked_out());
  EXPECT_TRUE(writable());
  EXPECT_TRUE(files::load_checkouts(root2, other.workspace_id).empty());
  auto released = release_x();
  ASSERT_TRUE(released);
  ASSERT_EQ(released->status, 200) << released->body;
  EXPECT_FALSE(checked_out());
  EXPECT_EQ(a->state().lock_count(repo), 0U);

  // Another account of the same server active: the account named acts, and
  // its own workspace records the lock.
  const std::int64_t carol_id = a->state().add_user({.username = "carol", .password = "pw-c"});
  {
    auto s = handle->write();
    const std::string carol_key = state::insert_account_session(*s, a->base_url(), testing::user_named("carol"),
                                                                a->state().mint_token(carol_id, std::nullopt));
    state::set_active_account(*s, carol_key);
  }
  a->clear_requests();
  locked = call("POST", "/api/files/" + std::to_string(repo) + "/checkout",
                token_line() + "x-quarvell-account: " + alice_key + "\r\n", R"({"paths":["X.uasset"]})");
  ASSERT_TRUE(locked);
  ASSERT_EQ(locked->status, 200) << locked->body;
  EXPECT_TRUE(checked_out());
  EXPECT_EQ(a->state().locked_paths(repo), std::vector<std::string>{"X.uasset"});
  bool sent = false;
  for (const fsv::LoggedRequest& request : a->requests()) {
    if (!request.target.ends_with("/checkout")) continue;
    sent = true;
    EXPECT_EQ(request.header("Authorization"), "Bearer " + alice_token);
  }
  EXPECT_TRUE(sent);
}

// A path given by a local caller reaches the log escaped: it cannot start a
// line of its own.
TEST_F(CommitHook, ACommittedPathIsLoggedOnOneLine) {
  const std::string forged = R"(../x\nERROR forged\u0000line)";
  const std::string reply_body = R"({"success":true,"data":{"commit_hash":"h1","files_committed":1,"revisions":[)"
                                 R"({"path":")" + forged + R"(","revision_number":4}]}})";
  a->add_fault({.method = "POST", .path_pattern = "/api/files/{repo}/commit", .kind = fsv::FaultKind::Status,
                .status = 200, .body = reply_body, .times = 1});
  const std::string request_body = R"({"message":"m","commit_hash":"h1","files":[{"path":")" + forged +
                                   R"(","action":"add","chunks":[]}]})";
  auto reply = call("POST", "/api/files/" + std::to_string(repo) + "/commit", token_line(), request_body);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(log.starts(spdlog::level::warn, "local-api: skipping unsafe path ../x\\nERROR forged\\0line: "))
      << log.text();
  for (const std::string& line : log.texts()) {
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(line.find('\0'), std::string::npos) << line;
  }
  EXPECT_TRUE(baseline_calls().empty());
}

// ---- many clients ------------------------------------------------------------

TEST_F(LocalApi, ServiceSurvivesManyConnectionsAndLeavesNoneOpen) {
  constexpr int kConnections = 32;
  constexpr int kPerConnection = 2000 / kConnections + 1;
  std::atomic<int> ok{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kConnections; ++c) {
    clients.emplace_back([&, c] {
      RawHttp http(service->port());
      for (int i = 0; i < kPerConnection; ++i) {
        const bool proxied = (i + c) % 2 == 0;
        auto reply = http.exchange(
            request("GET", proxied ? "/api/repositories" : "/health", service->port(), proxied ? token_line() : ""));
        (reply && reply->status == 200 ? ok : failed)++;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(ok.load(), kConnections * kPerConnection);
  EXPECT_TRUE(service->wait_for_open_connections(0, std::chrono::seconds(60)));
}

// A caller that sends its head a byte now and then, within the idle limit
// each time, is still cut off when the whole head has not come in time; a
// connection that merely idles between requests is not.
TEST_F(LocalApi, AHeadThatTricklesInIsCutOffAtItsDeadline) {
  ASSERT_NO_FATAL_FAILURE(start_service(
      {.idle_timeout = std::chrono::milliseconds(5000), .head_timeout = std::chrono::milliseconds(500)}));

  RawHttp idle(service->port());
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  auto late = idle.exchange(request("GET", "/health", service->port()));
  ASSERT_TRUE(late) << "an idle connection's first request is not held to the head limit";
  EXPECT_EQ(late->status, 200);

  RawHttp slow(service->port());
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    const std::string head = "GET /health HTTP/1.1\r\nX-Slow: " + std::string(60, 'a');
    for (std::size_t k = 0; k < head.size() && !stop; ++k) {
      slow.send(head.substr(k, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_TRUE(slow.closed_by_peer());
  const auto took = std::chrono::steady_clock::now() - begun;
  stop = true;
  trickle.join();
  EXPECT_LT(took, std::chrono::milliseconds(3000)) << "the head's bytes kept the connection open";
}

// A body that comes a byte now and then, each within the idle limit, is
// cut off at the end of the first period of the head limit in which it has
// not moved at a useful pace, on both routes that read one, and nothing of
// it reaches the server; bodies that keep a useful pace over many periods
// go through whole.
TEST_F(LocalApi, ABodyThatTricklesInIsCutOffAndOneAtAUsefulPaceGoesThrough) {
  ASSERT_NO_FATAL_FAILURE(start_service(
      {.idle_timeout = std::chrono::milliseconds(5000), .head_timeout = std::chrono::milliseconds(500)}));
  const std::string chunks = "/api/files/" + std::to_string(repo) + "/chunks/";

  // Sends `body` after the head, `piece` bytes every `every`, until done
  // or told to stop.
  const auto send_slowly = [](RawHttp& http, const std::string& head, const std::string& body, std::size_t piece,
                                  std::chrono::milliseconds every, const std::atomic<bool>& stop) {
    http.send(head);
    for (std::size_t at = 0; at < body.size() && !stop; at += piece) {
      std::this_thread::sleep_for(every);
      http.send(body.substr(at, piece));
    }
  };

  for (const std::string& target : {chunks + std::string(64, '0'), std::string("/local/snapshot-synced")}) {
    RawHttp slow(service->port());
    const std::string body(40, ' ');
    const std::string head = request("POST", target, service->port(),
                                     token_line() + "Content-Length: " + std::to_string(body.size()) + "\r\n", "",
                                     false);
    std::atomic<bool> stop{false};
    std::thread trickle([&] { send_slowly(slow, head, body, 1, std::chrono::milliseconds(100), stop); });
    const auto begun = std::chrono::steady_clock::now();
    const auto reply = slow.read();
    const auto took = std::chrono::steady_clock::now() - begun;
    stop = true;
    trickle.join();
    ASSERT_TRUE(reply) << target;
    EXPECT_EQ(reply->status, 400) << target;
    EXPECT_THAT(reply->body, StartsWith("read body: ")) << target;
    EXPECT_FALSE(reply->keep_alive);
    EXPECT_LT(took, std::chrono::milliseconds(3000)) << target << ": the body's bytes kept the connection open";
  }
  EXPECT_TRUE(a->requests().empty()) << a->requests().front().target;

  // 2 MiB at 640 KiB/s through the proxy; 1 MiB at 320 KiB/s in one read
  // of the snapshot report.
  const std::string piece = std::string(2u << 20, 'p');
  RawHttp upload(service->port());
  std::atomic<bool> never{false};
  std::thread steady([&] {
    send_slowly(upload,
                request("PUT", chunks + chunk_digest(piece), service->port(),
                        token_line() + "X-Chunk-Size: " + std::to_string(piece.size()) +
                            "\r\nContent-Length: " + std::to_string(piece.size()) + "\r\n",
                        "", false),
                piece, 64u << 10, std::chrono::milliseconds(100), never);
  });
  const auto uploaded = upload.read();
  steady.join();
  ASSERT_TRUE(uploaded);
  EXPECT_EQ(uploaded->status, 200) << uploaded->body;
  ASSERT_FALSE(a->requests().empty());
  EXPECT_TRUE(a->requests().back().body == piece);

  const std::string report = R"({"repo_id":"nowhere","revisions":[])" + std::string(1u << 20, ' ') + "}";
  RawHttp reporter(service->port());
  std::thread reporting([&] {
    send_slowly(reporter,
                request("POST", "/local/snapshot-synced", service->port(),
                        token_line() + "Content-Length: " + std::to_string(report.size()) + "\r\n", "", false),
                report, 32u << 10, std::chrono::milliseconds(100), never);
  });
  const auto reported = reporter.read();
  reporting.join();
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->status, 404) << reported->body;  // read whole: no workspace of that repository
  EXPECT_EQ(reported->body, std::string(kNoWorkspace));
}

// The pace holds over a whole body, not afresh for each piece the proxy
// reads: a caller that sends a piece at a time, each soon enough after the
// last that it comes within a period of its own read's start, averages
// well below the pace and is cut off at the first period short of it. The
// pace is raised so that pieces of the proxy's size make a short test:
// 600 KiB is due in each 300 ms, and 256 KiB every 200 ms bring at most
// 512 KiB in any of them.
TEST_F(LocalApi, ABodySentAPieceAtATimeBelowThePaceIsCutOff) {
  ASSERT_NO_FATAL_FAILURE(start_service({.idle_timeout = std::chrono::milliseconds(5000),
                                         .head_timeout = std::chrono::milliseconds(300),
                                         .minimum_body_rate = 2u << 20}));
  const std::string piece(256u << 10, 'p');
  const std::string body = piece + piece + piece + piece + piece + piece + piece + piece;
  RawHttp upload(service->port());
  upload.send(request("PUT", "/api/files/" + std::to_string(repo) + "/chunks/" + chunk_digest(body), service->port(),
                      token_line() + "X-Chunk-Size: " + std::to_string(body.size()) +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n",
                      "", false));
  std::atomic<bool> stop{false};
  std::thread pieces([&] {
    for (std::size_t at = 0; at < body.size() && !stop; at += piece.size()) {
      upload.send(piece);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  const auto begun = std::chrono::steady_clock::now();
  const auto reply = upload.read();
  const auto took = std::chrono::steady_clock::now() - begun;
  stop = true;
  pieces.join();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400) << reply->body;
  EXPECT_THAT(reply->body, StartsWith("read body: "));
  EXPECT_FALSE(reply->keep_alive);
  EXPECT_LT(took, std::chrono::milliseconds(1400)) << "cut off only after the whole body came";
}

// Connections that send nothing, or a partial head, cannot keep a caller
// out: at the limit the one that has waited longest for its head goes.
TEST_F(LocalApi, ConnectionsWaitingForAHeadMakeRoomForANewOne) {
  ASSERT_NO_FATAL_FAILURE(start_service({.max_connections = 4}));
  std::vector<std::unique_ptr<RawHttp>> stalled;
  for (int k = 0; k < 4; ++k) {
    stalled.push_back(std::make_unique<RawHttp>(service->port()));
    if (k % 2 == 0) stalled.back()->send("GET /health HTTP/1.1\r\nHost: 127.0.0.1");
    // Accepted one by one, so the first is the oldest.
    for (int wait = 0; wait < 200 && service->open_connections() < static_cast<std::size_t>(k + 1); ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(service->open_connections(), 4u);

  const auto reply = health_of_a_new_caller("connections that sent no whole head");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(stalled[0]->closed_by_peer()) << "the oldest waiting connection made room";
}

// A storm of connections that send nothing: each costs the service a
// descriptor, never a thread; at the limit the oldest are closed at once,
// as each newer one comes, and "/health" still answers.
TEST_F(LocalApi, AStormOfSilentConnectionsIsDroppedWhileHealthAnswers) {
  ASSERT_NO_FATAL_FAILURE(start_service({.idle_timeout = std::chrono::minutes(10), .max_connections = 8}));
  const std::size_t threads = quarvell::testing::thread_count();
  std::vector<std::unique_ptr<quarvell::testing::RawClient>> storm;
  for (int k = 0; k < 64; ++k) storm.push_back(std::make_unique<quarvell::testing::RawClient>(service->port()));
  for (int k = 0; k < 56; ++k) EXPECT_EQ(storm[k]->read_until_closed(), "") << "connection " << k << " was kept";
  EXPECT_EQ(service->open_connections(), 8u);
  EXPECT_EQ(quarvell::testing::thread_count(), threads) << "silent connections hold threads";

  RawHttp health(service->port());
  const auto reply = health.exchange(request("GET", "/health", service->port()));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "ok");
  EXPECT_EQ(storm[56]->read_until_closed(), "") << "the oldest silent connection made room";
}

// Callers that send a head with the token and then their body a byte now
// and then cannot keep a new caller out either: at the limit the
// connection whose caller has been silent longest gives way, whether it
// waits for a head or for a piece of a body (neither time limit ends these
// here).
TEST_F(LocalApi, AStormOfSlowBodiesMakesRoomWhileHealthAnswers) {
  ASSERT_NO_FATAL_FAILURE(start_service(
      {.idle_timeout = std::chrono::minutes(10), .head_timeout = std::chrono::minutes(10), .max_connections = 8}));
  const std::string chunk = "/api/files/" + std::to_string(repo) + "/chunks/" + std::string(64, '0');
  std::vector<std::unique_ptr<quarvell::testing::RawClient>> slow;
  for (std::size_t k = 0; k < 8; ++k) {
    slow.push_back(std::make_unique<quarvell::testing::RawClient>(service->port()));
    const std::string head =
        request("POST", k % 2 == 0 ? "/local/snapshot-synced" : chunk, service->port(),
                token_line() + "Content-Length: 1000000\r\n", "", false);
    ASSERT_TRUE(slow.back()->send(head + "{"));
    for (int wait = 0; wait < 2000 && service->open_connections() < k + 1; ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(service->open_connections(), 8u);
  // Every body but the first goes on, a byte every 100 ms.
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      for (std::size_t k = 1; k < slow.size(); ++k) slow[k]->send(" ");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Join() {
      stop = true;
      thread.join();
    }
  } join{stop, trickle};
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  const auto reply = health_of_a_new_caller("connections whose bodies trickle in");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "ok");
  EXPECT_EQ(slow[0]->read_until_closed(), "") << "the body silent longest made room";
  for (std::size_t k = 1; k < slow.size(); ++k)
    EXPECT_EQ(slow[k]->read_until_closed(std::chrono::milliseconds(100)), std::nullopt) << "body " << k << " was cut";
}

TEST_F(LocalApi, IdleConnectionsAreClosedAndStoppingEndsOpenOnes) {
  ASSERT_NO_FATAL_FAILURE(start_service({.idle_timeout = std::chrono::milliseconds(200)}));
  RawHttp idle(service->port());
  EXPECT_TRUE(idle.closed_by_peer());  // waits for the idle limit
  EXPECT_TRUE(service->wait_for_open_connections(0, std::chrono::seconds(60)));
  RawHttp open(service->port());
  ASSERT_TRUE(open.exchange(request("GET", "/health", service->port())));
  service.reset();  // joins every connection thread
  EXPECT_TRUE(open.closed_by_peer());
}

}  // namespace
}  // namespace quarvell::local_api
