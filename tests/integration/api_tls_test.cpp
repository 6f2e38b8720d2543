// The server connection against the test double over real TLS on loopback:
// pinning, the failure texts the front end relies on, the typed file, lock
// and repository operations, and the trust commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "api/api_client.h"
#include "api/operations.h"
#include "api/pin_store.h"
#include "api/requests.h"
#include "commands/trust.h"
#include "fake_server/fake_server.h"
#include "state/app_state.h"
#include "state/settings_files.h"
#include "streaming/content_fetch.h"
#include "support/temp_dir.h"

namespace quarvell {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = fake_server;

constexpr const char* kOtherPin =
    "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff";

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = fs::FakeServer::start({}).value();
    user_id_ = server_->state().add_user({.username = "alice", .password = "secret-1", .role = "admin"});
    token_ = server_->state().mint_token(user_id_, std::nullopt);
    repo_ = server_->state().add_repository("game", "main project");
    pins_ = std::make_shared<api::PinStore>();
    engine_ = api::HttpEngine::create(api::pinned_engine_config(pins_)).value();
  }

  api::ApiClient client(bool with_token = true) const {
    api::ApiClient c(engine_, server_->base_url() + "/");
    if (with_token) c.set_token(token_);
    return c;
  }
  std::string repo() const { return std::to_string(repo_); }
  void pin() { pins_->set("127.0.0.1", server_->fingerprint()); }

  std::unique_ptr<fs::FakeServer> server_;
  std::int64_t user_id_ = 0;
  std::string token_;
  std::int64_t repo_ = 0;
  std::shared_ptr<api::PinStore> pins_;
  std::shared_ptr<api::HttpEngine> engine_;
};

TEST_F(ServerTest, PinnedServerAnswers) {
  pin();
  auto repos = api::list_server_repositories(client());
  ASSERT_TRUE(repos.has_value()) << error_message(repos.error());
  ASSERT_EQ(repos->size(), 1U);
  EXPECT_EQ(repos->at(0).name, "game");
  EXPECT_EQ(server_->requests().back().header("Authorization"), "Bearer " + token_);
  EXPECT_FALSE(server_->requests().back().header("User-Agent").has_value());
}

TEST_F(ServerTest, UnpinnedServerIsRefusedWithTheVerifierText) {
  auto repos = api::list_server_repositories(client());
  ASSERT_FALSE(repos.has_value());
  EXPECT_EQ(repos.error().kind, ErrorKind::NetworkError);
  EXPECT_THAT(repos.error().detail,
              StartsWith("error sending request for url (" + server_->base_url() + "/api/repositories): "));
  EXPECT_THAT(repos.error().detail, HasSubstr("quarvell-pinning: NO_PIN host=127.0.0.1"));
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(ServerTest, WrongPinIsRefusedWithBothFingerprints) {
  pins_->set("127.0.0.1", kOtherPin);
  auto repos = api::list_server_repositories(client());
  ASSERT_FALSE(repos.has_value());
  EXPECT_THAT(repos.error().detail,
              HasSubstr(std::string("quarvell-pinning: FINGERPRINT_MISMATCH host=127.0.0.1 expected=") + kOtherPin +
                        " got=" + server_->fingerprint()));
}

TEST_F(ServerTest, RemovedPinIsEnforcedOnTheNextConnection) {
  pin();
  api::SendOptions close;
  close.headers.emplace_back("Connection", "close");
  ASSERT_TRUE(client().send(api::Method::Get, "/api/repositories", {}, close).has_value());
  pins_->remove("127.0.0.1");
  // A new connection, which could resume the earlier TLS session were the
  // session cache on: the verifier must run again and refuse.
  auto again = client().send(api::Method::Get, "/api/repositories");
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(again.error().detail, HasSubstr("quarvell-pinning: NO_PIN host=127.0.0.1"));
}

TEST_F(ServerTest, PinChangesStopAKeptAliveConnection) {
  pin();
  ASSERT_TRUE(client().send(api::Method::Get, "/api/repositories").has_value());
  const std::size_t sent = server_->requests().size();
  // The connection stays open; a pin replaced or removed since must still
  // keep the next request (and its token) off it.
  pins_->set("127.0.0.1", kOtherPin);
  auto replaced = client().send(api::Method::Get, "/api/repositories");
  ASSERT_FALSE(replaced.has_value());
  EXPECT_THAT(replaced.error().detail, HasSubstr("quarvell-pinning: FINGERPRINT_MISMATCH host=127.0.0.1"));
  pins_->remove("127.0.0.1");
  auto removed = client().send(api::Method::Get, "/api/repositories");
  ASSERT_FALSE(removed.has_value());
  EXPECT_THAT(removed.error().detail, HasSubstr("quarvell-pinning: NO_PIN host=127.0.0.1"));
  EXPECT_EQ(server_->requests().size(), sent);
  pin();
  EXPECT_TRUE(client().send(api::Method::Get, "/api/repositories").has_value());
}

TEST_F(ServerTest, FailedRepliesFromTheServerBecomeTheirErrors) {
  pin();
  struct Row {
    std::string name;
    fs::Fault fault;
    ErrorKind kind;
    std::string detail_prefix;
  };
  const Row rows[] = {
      {"401", {.kind = fs::FaultKind::Status, .status = 401}, ErrorKind::NotAuthenticated, ""},
      {"403 empty body", {.kind = fs::FaultKind::Status, .status = 403, .body = " "}, ErrorKind::PermissionDenied,
       "HTTP 403 Forbidden: "},
      {"429", {.kind = fs::FaultKind::Status, .status = 429}, ErrorKind::ServerError,
       "Too many requests - please wait a moment and retry"},
      {"502 html", {.kind = fs::FaultKind::Status, .status = 502, .body = "<html>gateway</html>"},
       ErrorKind::ServerError, "HTTP 502 Bad Gateway: <html>gateway</html>"},
      {"409 error text", {.kind = fs::FaultKind::Status, .status = 409, .body = R"({"error":"busy","code":"X"})"},
       ErrorKind::ServerError, "busy"},
      {"302 is not followed", {.kind = fs::FaultKind::Status, .status = 302, .body = "moved", .headers = {{"Location", "/x"}}},
       ErrorKind::ServerError, "HTTP 302 Found: moved"},
      {"malformed JSON", {.kind = fs::FaultKind::MalformedJson}, ErrorKind::NetworkError,
       "error decoding response body: "},
      {"dropped connection", {.kind = fs::FaultKind::Drop}, ErrorKind::NetworkError,
       "error sending request for url ("},
      {"truncated body", {.kind = fs::FaultKind::Truncate, .truncate_after = 3}, ErrorKind::NetworkError,
       "request or response body error for url ("},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server_->clear_faults();
    fs::Fault fault = row.fault;
    fault.method = "GET";
    fault.path_pattern = "/api/repositories";
    server_->add_fault(fault);
    auto repos = api::list_server_repositories(client());
    ASSERT_FALSE(repos.has_value());
    EXPECT_EQ(repos.error().kind, row.kind);
    EXPECT_THAT(repos.error().detail, StartsWith(row.detail_prefix));
  }
}

TEST_F(ServerTest, FileAndLockOperations) {
  pin();
  auto& state = server_->state();
  state.put_file(repo_, "Content/A.uasset", "aaaa");
  state.put_file(repo_, "Content/Empty.uasset", "");
  state.put_file(repo_, "Content/Gone.uasset", "gg");
  state.delete_file(repo_, "Content/Gone.uasset");
  state.put_file(repo_, "Content/Sub Dir/B~1.uasset", std::string(5000, 'b'));

  auto rows = api::list_server_files(client(), repo());
  ASSERT_TRUE(rows.has_value()) << error_message(rows.error());
  ASSERT_EQ(rows->size(), 3U);
  EXPECT_EQ(rows->at(0).status, "tracked");
  for (const auto& row : *rows) {
    EXPECT_NE(row.path, "Content/Gone.uasset");
    if (row.path == "Content/Empty.uasset") {
      EXPECT_FALSE(row.file_size.has_value());
    }
  }

  const auto content = streaming::fetch_content_preview(client(), repo(), "Content/Sub Dir/B~1.uasset", 5, 1 << 20);
  ASSERT_TRUE(content.has_value()) << error_message(content.error());
  EXPECT_EQ(content->head, std::string(5000, 'b'));
  EXPECT_EQ(server_->requests().back().target,
            "/api/files/" + repo() + "/content?path=Content%2FSub%20Dir%2FB~1.uasset&revision=5");

  auto counts = api::acquire_locks(client(), repo(), {"Content/A.uasset"});
  ASSERT_TRUE(counts.has_value()) << error_message(counts.error());
  EXPECT_EQ(counts->acquired, 1U);
  auto locks = api::get_locks(client(), repo(), std::to_string(user_id_));
  ASSERT_TRUE(locks.has_value()) << error_message(locks.error());
  ASSERT_EQ(locks->size(), 1U);
  EXPECT_TRUE(locks->at(0).is_owned);
  EXPECT_EQ(locks->at(0).locked_by, "alice");
  auto not_mine = api::get_locks(client(), repo(), std::to_string(user_id_) + "0");
  EXPECT_FALSE(not_mine->at(0).is_owned);
  ASSERT_TRUE(api::release_locks(client(), repo(), {"Content/A.uasset"}).has_value());
  EXPECT_EQ(state.lock_count(repo_), 0U);

  auto status = api::get_server_file_status(client(), repo(), {"Content/A.uasset"});
  ASSERT_TRUE(status.has_value()) << error_message(status.error());
  auto changes = api::get_sync_changes(client(), repo(), std::nullopt);
  ASSERT_TRUE(changes.has_value());
  EXPECT_THAT(server_->requests().back().target, ::testing::EndsWith("/sync?since_revision=0"));
}

TEST_F(ServerTest, RepositoryCreationAndTokenlessChunkUpload) {
  pin();
  auto created = api::create_server_repository(client(), "new one", std::nullopt);
  ASSERT_TRUE(created.has_value()) << error_message(created.error());
  EXPECT_EQ(server_->requests().back().body, R"({"name":"new one","description":null})");
  EXPECT_EQ(created->name, "new one");

  server_->clear_requests();
  auto upload = api::upload_build_chunk(client(false), repo_, "abc", 0, "bytes");
  ASSERT_FALSE(upload.has_value());
  EXPECT_EQ(upload.error().kind, ErrorKind::NotAuthenticated);
  EXPECT_TRUE(server_->requests().empty());
}

// A transfer that fails gives its one-line description, whatever its causes
// say; a refusal by status keeps its own error.
TEST_F(ServerTest, AChunkUploadThatFailsInTransferGivesTheOneLineDescription) {
  pin();
  struct Case {
    std::string base;
    std::string expected;
  };
  const std::string refused = "https://127.0.0.1:1";
  for (const Case& c : {Case{refused, "error sending request for url (" + refused +
                                          "/api/builds/7/upload-chunk?hash=abc&offset=0)"},
                        Case{"ftp://127.0.0.1:1", "builder error"}}) {
    api::ApiClient bad(engine_, c.base);
    bad.set_token(token_);
    auto upload = api::upload_build_chunk(bad, 7, "abc", 0, "bytes");
    ASSERT_FALSE(upload.has_value());
    EXPECT_EQ(upload.error().kind, ErrorKind::NetworkError);
    EXPECT_EQ(upload.error().detail, c.expected);
  }
  // This double has no build uploads: its "not found" stays the server's.
  auto refused_by_status = api::upload_build_chunk(client(), 7, "abc", 0, "bytes");
  ASSERT_FALSE(refused_by_status.has_value());
  EXPECT_NE(refused_by_status.error().kind, ErrorKind::NetworkError) << error_message(refused_by_status.error());
}

TEST_F(ServerTest, ATraversingIdNeverReachesAnotherEndpoint) {
  pin();
  auto rows = api::list_server_files(client(), "1/../../repositories");
  ASSERT_FALSE(rows.has_value());
  ASSERT_FALSE(server_->requests().empty());
  EXPECT_EQ(server_->requests().back().target, "/api/files/1%2F..%2F..%2Frepositories/list?limit=100000");
}

// Our URL parser ends the authority at a backslash, curl reads what comes before
// the "@" as user info: the two would name different servers, and the
// token (or the pin of the trust commands) would go to the other one.
TEST_F(ServerTest, AnAddressReadAsTwoServersReachesNeither) {
  auto other = fs::FakeServer::start({}).value();
  pins_->set("127.0.0.1", other->fingerprint());
  const std::string good_port = std::to_string(server_->port());
  const std::string evil = "127.0.0.1:" + std::to_string(other->port());
  const std::string urls[] = {"https://127.0.0.1:" + good_port + "\\@" + evil,
                              "https://localhost:" + good_port + "\\:x@" + evil + "/"};
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    api::ApiClient c(engine_, url);
    c.set_token(token_);
    auto repos = api::list_server_repositories(c);
    ASSERT_FALSE(repos.has_value());
    EXPECT_EQ(repos.error().kind, ErrorKind::NetworkError);
    EXPECT_THAT(repos.error().detail,
                HasSubstr("builder error: ambiguous URL authority: the connection would go to https://" + evil));
    // The trust commands refuse it before any connection.
    auto report = commands::fetch_server_fingerprint_report(url);
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error().detail, "invalid URL: " + url);
  }
  EXPECT_TRUE(other->requests().empty());
  EXPECT_TRUE(server_->requests().empty());
}

TEST(Ipv6Server, ALiteralAddressIsPinnedByItsBareText) {
  auto started = fs::FakeServer::start({.ipv6 = true});
  if (!started) GTEST_SKIP() << "no IPv6 loopback here: " << started.error();
  auto& server = **started;
  const auto user = server.state().add_user({.username = "v6", .password = "pw"});
  const std::string url = server.base_url();
  ASSERT_THAT(url, StartsWith("https://[::1]:"));
  auto pins = std::make_shared<api::PinStore>();
  api::ApiClient client(api::HttpEngine::create(api::pinned_engine_config(pins)).value(), url);
  client.set_token(server.state().mint_token(user, std::nullopt));

  auto refused = api::list_server_repositories(client);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().detail, HasSubstr("quarvell-pinning: NO_PIN host=::1"));

  auto report = commands::fetch_server_fingerprint_report(url);
  ASSERT_TRUE(report.has_value()) << error_message(report.error());
  EXPECT_EQ(report->host, "::1");
  EXPECT_EQ(report->fingerprint_from_handshake, server.fingerprint());
  pins->set(report->host, report->fingerprint_from_handshake);
  auto repos = api::list_server_repositories(client);
  EXPECT_TRUE(repos.has_value()) << error_message(repos.error());
}

class TrustTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    state::AppState initial;
    initial.dirs = state::UserDirs::with_home(home_);
    initial.pins = pins_;
    app_ = std::make_shared<state::SharedAppState>(std::move(initial));
  }

  quarvell::testing::TempDir temp_{"quarvell-trust"};
  std::filesystem::path home_ = temp_.path();
  state::AppStateHandle app_;
};

TEST_F(TrustTest, FirstUseFetchTrustThenSignIn) {
  auto report = commands::fetch_server_fingerprint_report(server_->base_url() + "//");
  ASSERT_TRUE(report.has_value()) << error_message(report.error());
  EXPECT_EQ(report->fingerprint_from_handshake, server_->fingerprint());
  EXPECT_EQ(report->server_reported_fingerprint, server_->fingerprint());
  EXPECT_EQ(report->host, "127.0.0.1");
  EXPECT_FALSE(report->server_version.empty());
  // The one-off connection left nothing behind that pinned traffic could use.
  EXPECT_FALSE(api::list_server_repositories(client()).has_value());

  ASSERT_EQ(commands::trust_server(*app_, server_->base_url(), "  " + report->fingerprint_from_handshake + "\n").value(),
            "null");
  EXPECT_TRUE(api::list_server_repositories(client()).has_value());
  const auto file = state::trusted_servers_path(app_->read()->dirs).value();
  EXPECT_EQ(api::load_pin_store(file, {})->pin_for("127.0.0.1"), server_->fingerprint());
  EXPECT_EQ(commands::list_trusted_servers(*app_).value(),
            R"([{"host":"127.0.0.1","fingerprint":")" + server_->fingerprint() + "\"}]");

  EXPECT_EQ(commands::untrust_server(*app_, "https://127.0.0.1:1/").value(), "true");
  EXPECT_EQ(commands::untrust_server(*app_, server_->base_url()).value(), "false");
  EXPECT_EQ(commands::list_trusted_servers(*app_).value(), "[]");
}

TEST_F(TrustTest, ReportShowsThePresentedCertificateWhateverTheServerClaims) {
  server_->state().set_reported_fingerprint(fs::ReportedFingerprint::Custom, kOtherPin);
  auto claimed = commands::fetch_server_fingerprint_report(server_->base_url());
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(claimed->fingerprint_from_handshake, server_->fingerprint());
  EXPECT_EQ(claimed->server_reported_fingerprint, kOtherPin);

  server_->state().set_reported_fingerprint(fs::ReportedFingerprint::Absent);
  auto silent = commands::fetch_server_fingerprint(server_->base_url());
  ASSERT_TRUE(silent.has_value());
  EXPECT_EQ(*silent, R"({"fingerprint_from_handshake":")" + server_->fingerprint() +
                         R"(","server_version":")" + commands::fetch_server_fingerprint_report(server_->base_url())->server_version +
                         R"(","server_tls_mode":")" + commands::fetch_server_fingerprint_report(server_->base_url())->server_tls_mode +
                         R"(","server_reported_fingerprint":null,"host":"127.0.0.1"})");
}

TEST_F(TrustTest, FetchFailuresKeepTheAddressAsGiven) {
  server_->add_fault({.method = "GET", .path_pattern = "/api/server-info", .kind = fs::FaultKind::Status,
                      .status = 302, .times = 1});
  auto redirected = commands::fetch_server_fingerprint(server_->base_url() + "/");
  ASSERT_FALSE(redirected.has_value());
  EXPECT_EQ(redirected.error().detail, server_->base_url() + "//api/server-info returned HTTP 302 Found");

  server_->add_fault({.method = "GET", .path_pattern = "/api/server-info", .kind = fs::FaultKind::MalformedJson,
                      .times = 1});
  auto malformed = commands::fetch_server_fingerprint(server_->base_url());
  ASSERT_FALSE(malformed.has_value());
  EXPECT_THAT(malformed.error().detail, StartsWith("malformed /api/server-info JSON: "));

  const std::string closed = "https://127.0.0.1:1//";
  auto unreachable = commands::fetch_server_fingerprint(closed);
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().kind, ErrorKind::NetworkError);
  EXPECT_THAT(unreachable.error().detail, StartsWith("could not reach " + closed + "/api/server-info: "));
}

TEST_F(TrustTest, AnOversizeServerInfoReplyIsCutShort) {
  server_->add_fault({.method = "GET", .path_pattern = "/api/server-info", .kind = fs::FaultKind::Oversize,
                      .oversize_bytes = 2U << 20, .times = 1});
  auto report = commands::fetch_server_fingerprint(server_->base_url());
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().kind, ErrorKind::ServerError);
  EXPECT_THAT(report.error().detail, StartsWith("malformed /api/server-info JSON: "));
  EXPECT_THAT(report.error().detail, HasSubstr("reply body exceeds 1048576 bytes"));
  // The limit is the trust fetch's own: other requests keep the general one.
  server_->add_fault({.method = "GET", .path_pattern = "/api/server-info", .kind = fs::FaultKind::Oversize,
                      .oversize_bytes = 2U << 20, .times = 1});
  auto plain = api::HttpEngine::create(api::accept_any_engine_config()).value();
  auto whole = plain->perform({.method = api::Method::Get, .url = server_->base_url() + "/api/server-info"});
  ASSERT_TRUE(whole.has_value()) << whole.error().describe();
  EXPECT_EQ(whole->body.size(), 2U << 20);
}

TEST_F(TrustTest, A2xxReplyCutShortIsAMalformedServerInfoNotAnUnreachableServer) {
  server_->add_fault({.method = "GET", .path_pattern = "/api/server-info", .kind = fs::FaultKind::Truncate,
                      .truncate_after = 5, .times = 1});
  auto report = commands::fetch_server_fingerprint(server_->base_url());
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().kind, ErrorKind::ServerError);
  EXPECT_THAT(report.error().detail, StartsWith("malformed /api/server-info JSON: "));
}

TEST_F(TrustTest, TakesOnlyTheAddressesASignInTakesAndPinsEverySpellingUnderOneHost) {
  const std::string pin = std::string(94, 'a') + "b";
  const std::string port = std::to_string(server_->port());
  for (const std::string refused : {"file:///etc/passwd", "https://a\\@b", "ftp://h.example", "gopher://h.example",
                                    " https://h.example", "https://h.example ", "https://h.example/?x"}) {
    SCOPED_TRACE(refused);
    auto trusted = commands::trust_server(*app_, refused, pin);
    ASSERT_FALSE(trusted.has_value());
    EXPECT_EQ(trusted.error().kind, ErrorKind::InvalidPath);
    auto untrusted = commands::untrust_server(*app_, refused);
    ASSERT_FALSE(untrusted.has_value());
    EXPECT_EQ(untrusted.error().kind, ErrorKind::InvalidPath);
  }
  EXPECT_EQ(commands::list_trusted_servers(*app_).value(), "[]");
  // Credentials never reach a message.
  auto with_password = commands::trust_server(*app_, "ftp://ann:secret@h.example", pin);
  ASSERT_FALSE(with_password.has_value());
  EXPECT_EQ(with_password.error().detail, "invalid URL: ftp://h.example");
  auto fetched = commands::fetch_server_fingerprint("https://ann:secret@127.0.0.1:1");
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error().detail.find("secret"), std::string::npos) << fetched.error().detail;

  for (const std::string& spelling : {"https://127.1:" + port, "HTTPS://ann:secret@0x7f.1:0" + port + "/",
                                     "https://2130706433:" + port}) {
    ASSERT_TRUE(commands::trust_server(*app_, spelling, pin)) << spelling;
  }
  EXPECT_EQ(commands::list_trusted_servers(*app_).value(), R"([{"host":"127.0.0.1","fingerprint":")" + pin + "\"}]");
  EXPECT_EQ(commands::untrust_server(*app_, "https://0x7f.0.0.1:" + port).value(), "true");
}

TEST_F(TrustTest, RefusesBadAddressesAndFingerprintsBeforeTakingAnyLock) {
  struct Row {
    std::string url;
    std::string fingerprint;
    std::string detail;
  };
  const std::string good(95, ':');
  const Row rows[] = {
      {"srv:8443", good, "invalid URL: srv:8443"},
      {"https://", good, "invalid URL: https://"},
      {"https://h", std::string(94, 'a'), "fingerprint must be SHA-256 in aa:bb:... form"},
      {"https://h", std::string(96, 'a'), "fingerprint must be SHA-256 in aa:bb:... form"},
      {"https://h", "g" + std::string(94, 'a'), "fingerprint must be SHA-256 in aa:bb:... form"},
      {"https://h", "", "fingerprint must be SHA-256 in aa:bb:... form"},
  };
  auto held = app_->write();  // any lock taken would deadlock this test
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url + " " + row.fingerprint);
    auto result = commands::trust_server(*app_, row.url, row.fingerprint);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ErrorKind::InvalidPath);
    EXPECT_EQ(result.error().detail, row.detail);
  }
}

TEST_F(TrustTest, TrustKeepsThePinWhenTheFileCannotBeWritten) {
  std::filesystem::create_directories(home_);
  { std::ofstream(home_ / ".config") << "not a folder"; }
  auto result = commands::trust_server(*app_, "https://[::1]:9/", std::string(95, ':'));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ErrorKind::ConfigError);
  EXPECT_THAT(result.error().detail, StartsWith("save trusted server: "));
  EXPECT_EQ(pins_->pin_for("::1"), std::string(95, ':'));
  auto untrusted = commands::untrust_server(*app_, "https://[0:0::1]");
  EXPECT_THAT(untrusted.error().detail, StartsWith("save trusted servers: "));
  EXPECT_FALSE(pins_->pin_for("::1").has_value());
}

}  // namespace
}  // namespace quarvell
