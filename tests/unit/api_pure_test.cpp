// The pure parts of the server connection: URL building and host keys,
// the endpoint table, the pin check and the trusted-servers file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "api/endpoints.h"
#include "api/http_error.h"
#include "api/pin_store.h"
#include "api/url.h"

namespace quarvell::api {
namespace {

using ::testing::HasSubstr;

TEST(Url, PercentAndFormEncoding) {
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode("a/b c&d=e?f#g%h+"), "a%2Fb%20c%26d%3De%3Ff%23g%25h%2B");
  EXPECT_EQ(percent_encode("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(form_encode("my file*.png&x"), "my+file*.png%26x");
  EXPECT_EQ(form_encode("a~b"), "a%7Eb");
}

TEST(Url, HostOfUrl) {
  struct Row {
    std::string url;
    std::optional<std::string> host;
  };
  const Row rows[] = {
      {"https://Srv.Example.COM:8443/api", "srv.example.com"},
      {"  HTTPS://srv:1/  ", "srv"},
      {"https://user:pw@host.test", "host.test"},
      {"https://[::1]:8443/", "::1"},
      {"https://[2001:DB8:0:0:0:0:0:1]", "2001:db8::1"},
      {"http://0x7f.1:3000", "127.0.0.1"},
      {"http://2130706433", "127.0.0.1"},
      {"http://127.0.0.1.", "127.0.0.1"},
      {"http://256.0.0.1", std::nullopt},
      {"srv.example:8443", std::nullopt},
      {"https://", std::nullopt},
      {"no scheme at all", std::nullopt},
      {"mailto:someone@example.com", std::nullopt},
      {"https://host:99999", std::nullopt},
      {"https://ho st", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(host_of_url(row.url), row.host);
  }
}

TEST(Endpoints, PathsAndQueriesAreEncodedAndOrdered) {
  struct Row {
    std::string name;
    EndpointCall call;
    std::string path;
  };
  const Row rows[] = {
      {"audit without filters", EndpointCall(Endpoint::AdminAudit), "/api/admin/audit"},
      {"audit keeps the table order", EndpointCall(Endpoint::AdminAudit).query("to", "2024-01-02").query("page", 2),
       "/api/admin/audit?page=2&to=2024-01-02"},
      {"user search encoded", EndpointCall(Endpoint::AdminUsers).query("search", "a b&c").query("role", "admin"),
       "/api/admin/users?role=admin&search=a%20b%26c"},
      {"file history encodes slashes", EndpointCall(Endpoint::FilesFileHistory, {"7"}).query("path", "Content/Maps/A.umap"),
       "/api/files/7/history?path=Content%2FMaps%2FA.umap&limit=50"},
      {"calendar without values", EndpointCall(Endpoint::FilesActivityCalendar, {"7"}),
       "/api/files/7/activity-calendar"},
      {"admin files always says include_deleted",
       EndpointCall(Endpoint::AdminRepoFiles, {std::int64_t{3}}).query("include_deleted", false),
       "/api/admin/repositories/3/files?include_deleted=false"},
      {"timeline user with & stays one value",
       EndpointCall(Endpoint::FilesTimeline, {"7"}).query("page", 1).query("page_size", 50).query("user", "a&admin=1"),
       "/api/files/7/timeline?page=1&page_size=50&user=a%26admin%3D1"},
      {"an id cannot add a path", EndpointCall(Endpoint::FilesList, {"1/../../admin/users"}),
       "/api/files/1%2F..%2F..%2Fadmin%2Fusers/list?limit=100000"},
      {"attachment keys use the form rule",
       EndpointCall(Endpoint::TaskAttachmentUpload, {"7", "9"}).query("filename", "my shot.png").query("mime", "image/png"),
       "/api/tasks/7/tasks/9/attachments?filename=my+shot.png&mime=image%2Fpng"},
      {"inactive repositories", EndpointCall(Endpoint::RepositoriesListAll), "/api/repositories?include_inactive=true"},
      {"builds without platform", EndpointCall(Endpoint::BuildsListForRepo, {"7"}).query("platform", std::optional<std::string>{}),
       "/api/builds/7"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto path = row.call.path();
    ASSERT_TRUE(path.has_value()) << path.error().detail;
    EXPECT_EQ(*path, row.path);
  }
}

TEST(Endpoints, RefusesCallsThatWouldNameAnotherResource) {
  const EndpointCall rows[] = {
      EndpointCall(Endpoint::FilesList, {".."}),
      EndpointCall(Endpoint::FilesList, {"."}),
      EndpointCall(Endpoint::FilesList, {""}),
      EndpointCall(Endpoint::FilesList),
      EndpointCall(Endpoint::FilesFileHistory, {"7"}),
      EndpointCall(Endpoint::FilesList, {"7"}).query("limit", 5),
  };
  for (const EndpointCall& call : rows) {
    auto path = call.path();
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().kind, ErrorKind::NetworkError);
    EXPECT_THAT(path.error().detail, ::testing::StartsWith("builder error: "));
  }
}

TEST(Endpoints, EveryRowIsDistinctAndFormats) {
  std::set<std::string> seen;
  for (const EndpointInfo& row : endpoint_table()) {
    std::string key = std::string(method_name(row.method)) + " " + std::string(row.path);
    for (std::size_t k = 0; k < row.query_count; ++k) key += " " + std::string(row.query[k].key);
    EXPECT_TRUE(seen.insert(key).second) << key;
    if (row.method == Method::Get) {
      EXPECT_EQ(row.body, BodyKind::None) << key;
    }
  }
}

TEST(PinCheck, AcceptsOnlyAnExactPin) {
  const std::vector<unsigned char> der{0x30, 0x03, 0x02, 0x01, 0x05};
  const std::string good = certificate_fingerprint(der);
  ASSERT_EQ(good.size(), 95U);
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Row {
    std::string name;
    std::optional<std::string> pin;
    std::optional<std::string> rejection;
  };
  const Row rows[] = {
      {"pinned", good, std::nullopt},
      {"no pin", std::nullopt, "quarvell-pinning: NO_PIN host=h.test"},
      {"other pin", std::string(95, ':'),
       "quarvell-pinning: FINGERPRINT_MISMATCH host=h.test expected=" + std::string(95, ':') + " got=" + good},
      {"upper-case pin never matches", upper,
       "quarvell-pinning: FINGERPRINT_MISMATCH host=h.test expected=" + upper + " got=" + good},
      {"shorter pin", good.substr(0, 94),
       "quarvell-pinning: FINGERPRINT_MISMATCH host=h.test expected=" + good.substr(0, 94) + " got=" + good},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PinStore store;
    if (row.pin) store.set("h.test", *row.pin);
    store.set("other.test", good);
    EXPECT_EQ(check_pinned_certificate(store, "h.test", der), row.rejection);
  }
}

class TrustedServersFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quarvell-pins-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path file() const { return dir_ / "sub" / "trusted_servers.toml"; }
  std::filesystem::path dir_;
};

TEST_F(TrustedServersFile, SavesPrivatelyAndLoadsWithLegacyPinsBehindTheFile) {
  ASSERT_TRUE(save_trusted_servers(file(), {{"a.example", "aa"}, {"10.0.0.1", "bb"}}).has_value());
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);

  auto store = load_pin_store(file(), {{"a.example", "legacy"}, {"b.example", "cc"}});
  EXPECT_EQ(store->snapshot(), (PinMap{{"10.0.0.1", "bb"}, {"a.example", "aa"}, {"b.example", "cc"}}));
  // The start-up fill writes the merged table back.
  EXPECT_EQ(load_pin_store(file(), {})->snapshot(), store->snapshot());
}

TEST_F(TrustedServersFile, ABadFileContributesNothingAndIsReplaced) {
  std::filesystem::create_directories(file().parent_path());
  { std::ofstream(file()) << "[pinned_fingerprints]\n\"a.example\" = \"aa\"\n\"b.example\" = 5\n"; }
  auto store = load_pin_store(file(), {{"c.example", "cc"}});
  EXPECT_EQ(store->snapshot(), (PinMap{{"c.example", "cc"}}));
  EXPECT_EQ(load_pin_store(file(), {})->snapshot(), (PinMap{{"c.example", "cc"}}));
}

TEST_F(TrustedServersFile, SaveFailuresSayWhatFailed) {
  EXPECT_EQ(save_trusted_servers(std::nullopt, {}).error(), "could not locate config dir");
  // A file where the folder should be: fails for every user, root too.
  std::filesystem::create_directories(dir_);
  { std::ofstream(dir_ / "sub") << "x"; }
  EXPECT_THAT(save_trusted_servers(file(), {}).error(), ::testing::StartsWith("create config dir "));
  // An unwritable place does not stop the start-up fill.
  EXPECT_EQ(load_pin_store(file(), {{"a", "b"}})->snapshot(), (PinMap{{"a", "b"}}));
}

TEST(ReplyText, Utf8LossyReplacesEachMaximalBadSubpart) {
  EXPECT_EQ(utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98"), "\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace quarvell::api
