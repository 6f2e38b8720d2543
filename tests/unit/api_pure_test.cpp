// The pure parts of the server connection: URL building and host keys,
// the endpoint table, the pin check, the trusted-servers file and what a
// reply's head declares.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <string_view>
#include <vector>

#include "api/endpoints.h"
#include "api/http_engine.h"
#include "api/http_error.h"
#include "api/pin_store.h"
#include "api/url.h"
#include "support/temp_dir.h"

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

TEST(Url, ServerAddressesTakeOneFormAndLoseTheirCredentials) {
  struct Row {
    const char* text;
    const char* normalized;  // null: refused
  };
  for (const Row& row : {
           Row{"https://127.0.0.1:8443", "https://127.0.0.1:8443"},
           Row{"https://127.1:8443/", "https://127.0.0.1:8443"},
           Row{"https://0x7f.1:8443", "https://127.0.0.1:8443"},
           Row{"https://2130706433:8443//", "https://127.0.0.1:8443"},
           Row{"HTTPS://Srv.Example:08443", "https://srv.example:8443"},
           Row{"https://srv.example:0000443", "https://srv.example"},
           Row{"http://srv.example:80/", "http://srv.example"},
           Row{"https://ann:secret@srv.example", "https://srv.example"},
           Row{"https://a@b@srv.example:9/q/", "https://srv.example:9/q"},
           Row{"https://[0:0::1]:8443", "https://[::1]:8443"},
           Row{"https://srv.example/base/path/", "https://srv.example/base/path"},
           Row{"", nullptr},
           Row{"srv.example:8443", nullptr},
           Row{"file:///etc/passwd", nullptr},
           Row{"ftp://srv.example", nullptr},
           Row{"gopher://srv.example", nullptr},
           Row{"https://a\\@b", nullptr},
           Row{" https://srv.example", nullptr},
           Row{"https://srv.example ", nullptr},
           Row{"https://srv.example\n", nullptr},
           Row{"https://", nullptr},
           Row{"https://srv.example:0", nullptr},
           Row{"https://srv.example:99999", nullptr},
           Row{"https://srv.example:8a", nullptr},
           Row{"https://srv.example/?x=1", nullptr},
           Row{"https://srv.example#x", nullptr},
           Row{"https://ann:secret@", nullptr},
       }) {
    const auto got = normalize_server_url(row.text);
    if (row.normalized == nullptr) {
      ASSERT_FALSE(got.has_value()) << row.text << " -> " << *got;
      EXPECT_EQ(got.error().find("secret"), std::string::npos) << got.error();
    } else {
      ASSERT_TRUE(got.has_value()) << row.text << ": " << got.error();
      EXPECT_EQ(*got, row.normalized) << row.text;
    }
  }
  EXPECT_EQ(without_credentials("https://ann:secret@srv:1//x"), "https://srv:1//x");
  EXPECT_EQ(without_credentials("https://srv:1/a@b"), "https://srv:1/a@b");
  EXPECT_EQ(without_credentials("srv:8443"), "srv:8443");
  EXPECT_EQ(without_credentials("https://h:1\\@evil:2"), "https://h:1\\@evil:2");
}

TEST(Url, RequestAddressesFollowTheAddressParserOfBrowsers) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://h:1/api/a b/c", "https://h:1/api/a%20b/c"},
      {"https://h:1/a/b/../c", "https://h:1/a/c"},
      {"https://h:1/a/b/..", "https://h:1/a/"},
      {"https://h:1/a/./b/.", "https://h:1/a/b/"},
      {"https://h:1/a/%2E%2e/b", "https://h:1/b"},
      {"https://h:1/../../a", "https://h:1/a"},
      {"https://h:1\\a\\..\\b", "https://h:1/b"},
      {"https://h:1/a?b\\c#d?e", "https://h:1/a?b\\c"},
      {"https://h:1/a#b?c", "https://h:1/a"},
      {"https://h:1/a?", "https://h:1/a?"},
      {"https://h:1", "https://h:1/"},
      {" \x01https://h:1/a b?c d \x1f", "https://h:1/a%20b?c%20d"},
      {"https://h:1/{^`}|?{^`}|", "https://h:1/%7B%5E%60%7D|?{^`}|"},
      {"https://h:1/a\x7f?\x7f", "https://h:1/a%7F?%7F"},
      {"https://h:1/..a/a..", "https://h:1/..a/a.."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_request_url(in), out) << in;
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

// The server's whole endpoint table, written out from the service's own
// list: method, path template ("{}" first = the base address place; a "{}"
// right after a name or "?" = the built query place), the optional query
// keys in their order ("!" required, "~" form-encoded), the missing-data
// text, the body ('N'one, 'J'son, 'R'aw) and the time limit ('D' 120 s,
// 'F' 600 s, 'A' 300 s, 'S' no whole-request limit, stall after 120 s).
struct SpecRow {
  Endpoint id;
  std::string_view method;
  std::string_view tmpl;
  std::string_view extra;
  std::string_view no_data;
  char body;
  char limit;
};

using E = Endpoint;
constexpr SpecRow kServerEndpoints[] = {
      {E::AuthChangePassword, "POST", "/api/auth/change-password", "", "", 'J', 'D'},
      {E::AuthLogin, "POST", "/api/auth/login", "", "", 'J', 'D'},
      {E::AuthRefresh, "POST", "/api/auth/refresh", "", "", 'N', 'D'},
      {E::RepositoriesList, "GET", "/api/repositories", "", "", 'N', 'D'},
      {E::RepositoryCreate, "POST", "/api/repositories", "", "in response", 'J', 'D'},
      {E::RepositoryUpdate, "PUT", "/api/repositories/{}", "", "in response", 'J', 'D'},
      {E::RepositoryDelete, "DELETE", "/api/repositories/{}", "", "", 'N', 'D'},
      {E::RepositoryRestore, "POST", "/api/repositories/{}/restore", "", "in response", 'N', 'D'},
      {E::RepositoriesListAll, "GET", "/api/repositories?include_inactive=true", "", "", 'N', 'D'},
      {E::FilesActivity, "GET", "/api/files/{}/activity", "", "returned", 'N', 'D'},
      {E::FilesActivityCalendar, "GET", "/api/files/{}/activity-calendar", "since,user", "", 'N', 'D'},
      {E::FilesCheckout, "POST", "/api/files/{}/checkout", "", "", 'J', 'D'},
      {E::FilesChunksExists, "POST", "/api/files/{}/chunks/exists", "", "", 'J', 'D'},
      {E::FilesChunkPut, "PUT", "{}/api/files/{}/chunks/{}", "", "", 'R', 'S'},
      {E::FilesCommit, "POST", "/api/files/{}/commit", "", "", 'J', 'D'},
      {E::FilesContent, "GET", "{}/api/files/{}/content?path={}", "", "", 'N', 'S'},
      {E::FilesContentRevision, "GET", "{}/api/files/{}/content?path={}&revision={}", "", "", 'N', 'S'},
      {E::FilesDeletions, "GET", "/api/files/{}/deletions", "", "", 'N', 'D'},
      {E::FilesHeatmap, "GET", "/api/files/{}/heatmap", "", "", 'N', 'D'},
      {E::FilesHeatmapSince, "GET", "/api/files/{}/heatmap?since={}", "", "", 'N', 'D'},
      {E::FilesHistory, "GET", "/api/files/{}/history?limit={}&offset={}", "", "", 'N', 'D'},
      {E::FilesFileHistory, "GET", "/api/files/{}/history?path={}&limit=50", "", "", 'N', 'D'},
      {E::FilesList, "GET", "/api/files/{}/list?limit=100000", "", "", 'N', 'D'},
      {E::FilesSnapshot, "GET", "/api/files/{}/snapshot?commit_hash={}", "", "", 'N', 'D'},
      {E::FilesStatus, "POST", "/api/files/{}/status", "", "", 'J', 'D'},
      {E::FilesSync, "GET", "/api/files/{}/sync?since_revision={}", "", "", 'N', 'D'},
      {E::FilesTemplates, "GET", "/api/files/{}/templates", "", "", 'N', 'D'},
      {E::FilesTimeline, "GET", "/api/files/{}/timeline?{}", "!page,!page_size,user,path_prefix", "returned", 'N', 'D'},
      {E::LocksRelease, "POST", "/api/locks/{}/release", "", "", 'J', 'D'},
      {E::LocksStatus, "GET", "/api/locks/{}/status", "", "", 'N', 'D'},
      {E::BuildsList, "GET", "/api/builds", "", "", 'N', 'D'},
      {E::BuildsFinalizeUpload, "POST", "{}/api/builds/{}/finalize-upload?hash={}", "", "returned", 'N', 'F'},
      {E::BuildsPublish, "POST", "/api/builds/{}/publish", "", "returned", 'J', 'D'},
      {E::BuildsUploadChunk, "POST", "{}/api/builds/{}/upload-chunk?hash={}&offset={}", "", "returned", 'R', 'S'},
      {E::BuildsUploadStatus, "GET", "{}/api/builds/{}/upload-status?hash={}", "", "returned", 'N', 'D'},
      {E::BuildsFile, "GET", "{}/api/builds/{}/{}/file?path={}", "", "", 'N', 'S'},
      {E::BuildsManifest, "GET", "/api/builds/{}/{}/manifest", "", "returned", 'N', 'D'},
      {E::BuildsListForRepo, "GET", "/api/builds/{}{}", "platform", "", 'N', 'D'},
      {E::BinariesFile, "GET", "{}/api/binaries/{}/file?hash={}", "", "", 'N', 'S'},
      {E::BinariesFinalizeUpload, "POST", "{}/api/binaries/{}/finalize-upload?hash={}", "", "returned", 'N', 'F'},
      {E::BinariesHeadCodeCommit, "GET", "/api/binaries/{}/head-code-commit", "", "", 'N', 'D'},
      {E::BinariesLatest, "GET", "/api/binaries/{}/latest?platform={}", "", "", 'N', 'D'},
      {E::BinariesPublish, "POST", "/api/binaries/{}/publish", "", "returned", 'J', 'D'},
      {E::BinariesUploadChunk, "POST", "{}/api/binaries/{}/upload-chunk?hash={}&offset={}", "", "returned", 'R', 'S'},
      {E::BinariesUploadStatus, "GET", "{}/api/binaries/{}/upload-status?hash={}", "", "returned", 'N', 'D'},
      {E::DistributionLinkCreate, "POST", "/api/distribution/links", "", "returned", 'J', 'D'},
      {E::DistributionLinkUpdate, "PUT", "/api/distribution/links/{}", "", "", 'J', 'D'},
      {E::DistributionLinkDelete, "DELETE", "/api/distribution/links/{}", "", "", 'N', 'D'},
      {E::DistributionLinkHistory, "GET", "/api/distribution/links/{}/history", "", "", 'N', 'D'},
      {E::DistributionLinkPublish, "POST", "/api/distribution/links/{}/publish", "", "returned", 'N', 'D'},
      {E::DistributionLinkStatus, "GET", "/api/distribution/links/{}/status", "", "returned", 'N', 'D'},
      {E::DistributionLinks, "GET", "/api/distribution/links{}", "repo_id", "", 'N', 'D'},
      {E::TasksAssignableUsers, "GET", "/api/tasks/{}/assignable-users", "", "", 'N', 'D'},
      {E::TaskAttachmentDelete, "DELETE", "/api/tasks/{}/attachments/{}", "", "", 'N', 'D'},
      {E::TaskAttachmentContent, "GET", "{}/api/tasks/{}/attachments/{}/content", "", "", 'N', 'D'},
      {E::TaskAttachmentCover, "PUT", "/api/tasks/{}/attachments/{}/cover", "", "", 'N', 'D'},
      {E::TasksBoard, "GET", "/api/tasks/{}/board", "", "returned", 'N', 'D'},
      {E::TaskColumnCreate, "POST", "/api/tasks/{}/columns", "", "returned", 'J', 'D'},
      {E::TaskColumnUpdate, "PUT", "/api/tasks/{}/columns/{}", "", "", 'J', 'D'},
      {E::TaskColumnDelete, "DELETE", "/api/tasks/{}/columns/{}", "", "", 'N', 'D'},
      {E::TaskCreate, "POST", "/api/tasks/{}/tasks", "", "returned", 'J', 'D'},
      {E::TaskUpdate, "PUT", "/api/tasks/{}/tasks/{}", "", "returned", 'J', 'D'},
      {E::TaskDelete, "DELETE", "/api/tasks/{}/tasks/{}", "", "", 'N', 'D'},
      {E::TaskAssignees, "PUT", "/api/tasks/{}/tasks/{}/assignees", "", "returned", 'J', 'D'},
      {E::TaskAttachments, "GET", "/api/tasks/{}/tasks/{}/attachments", "", "", 'N', 'D'},
      {E::TaskAttachmentUpload, "POST", "{}/api/tasks/{}/tasks/{}/attachments", "~filename,~mime", "returned", 'R', 'A'},
      {E::TaskComments, "GET", "/api/tasks/{}/tasks/{}/comments", "", "", 'N', 'D'},
      {E::TaskCommentAdd, "POST", "/api/tasks/{}/tasks/{}/comments", "", "returned", 'J', 'D'},
      {E::TaskLinkAdd, "POST", "/api/tasks/{}/tasks/{}/links", "", "returned", 'J', 'D'},
      {E::TaskLinkRemove, "DELETE", "/api/tasks/{}/tasks/{}/links", "", "returned", 'J', 'D'},
      {E::CommentCreate, "POST", "/api/comments/{}/comments", "", "returned", 'J', 'D'},
      {E::Comments, "GET", "/api/comments/{}/comments?commit_hash={}", "", "", 'N', 'D'},
      {E::ReviewSubmit, "POST", "/api/comments/{}/reviews", "", "returned", 'J', 'D'},
      {E::Reviews, "GET", "/api/comments/{}/reviews?commit_hash={}", "", "", 'N', 'D'},
      {E::NotificationsCount, "GET", "/api/watchlist/notifications/count", "", "returned", 'N', 'D'},
      {E::NotificationsRead, "POST", "/api/watchlist/notifications/read", "", "", 'J', 'D'},
      {E::Notifications, "GET", "/api/watchlist/notifications?limit={}&offset={}&unread_only={}", "", "", 'N', 'D'},
      {E::Watches, "GET", "/api/watchlist/{}/watchlist", "", "", 'N', 'D'},
      {E::WatchAdd, "POST", "/api/watchlist/{}/watchlist", "", "returned", 'J', 'D'},
      {E::WatchRemove, "DELETE", "/api/watchlist/{}/watchlist/{}", "", "", 'N', 'D'},
      {E::AdminAudit, "GET", "/api/admin/audit{}", "page,per_page,user_id,action,entity_type,from,to", "in response", 'N', 'D'},
      {E::AdminGroups, "GET", "/api/admin/groups", "", "", 'N', 'D'},
      {E::AdminGroupCreate, "POST", "/api/admin/groups", "", "in response", 'J', 'D'},
      {E::AdminGroup, "GET", "/api/admin/groups/{}", "", "in response", 'N', 'D'},
      {E::AdminGroupUpdate, "PUT", "/api/admin/groups/{}", "", "in response", 'J', 'D'},
      {E::AdminGroupDelete, "DELETE", "/api/admin/groups/{}", "", "", 'N', 'D'},
      {E::AdminGroupMembers, "GET", "/api/admin/groups/{}/members", "", "", 'N', 'D'},
      {E::AdminGroupMemberAdd, "POST", "/api/admin/groups/{}/members", "", "", 'J', 'D'},
      {E::AdminGroupMemberRemove, "DELETE", "/api/admin/groups/{}/members/{}", "", "", 'N', 'D'},
      {E::AdminLockForceRelease, "POST", "/api/admin/locks/{}/force-release", "", "", 'N', 'D'},
      {E::AdminLocks, "GET", "/api/admin/locks{}", "repo_id,user_id", "", 'N', 'D'},
      {E::AdminPermissions, "GET", "/api/admin/permissions/{}", "", "", 'N', 'D'},
      {E::AdminPermissionCreate, "POST", "/api/admin/permissions/{}", "", "in response", 'J', 'D'},
      {E::AdminPermissionResolveUser, "POST", "/api/admin/permissions/{}/resolve-user", "", "in response", 'J', 'D'},
      {E::AdminPermissionTest, "POST", "/api/admin/permissions/{}/test", "", "in response", 'J', 'D'},
      {E::AdminPermissionUpdate, "PUT", "/api/admin/permissions/{}/{}", "", "in response", 'J', 'D'},
      {E::AdminPermissionDelete, "DELETE", "/api/admin/permissions/{}/{}", "", "", 'N', 'D'},
      {E::AdminRepoAdmins, "GET", "/api/admin/repositories/{}/admins", "", "", 'N', 'D'},
      {E::AdminRepoAdminGrant, "POST", "/api/admin/repositories/{}/admins", "", "in response", 'J', 'D'},
      {E::AdminRepoAdminRevoke, "DELETE", "/api/admin/repositories/{}/admins/{}", "", "", 'N', 'D'},
      {E::AdminBuildAccess, "GET", "/api/admin/repositories/{}/build-access", "", "", 'N', 'D'},
      {E::AdminBuildAccessGrant, "POST", "/api/admin/repositories/{}/build-access", "", "in response", 'J', 'D'},
      {E::AdminBuildAccessRevoke, "DELETE", "/api/admin/repositories/{}/build-access/{}", "", "", 'N', 'D'},
      {E::AdminDashboard, "GET", "/api/admin/repositories/{}/dashboard", "", "returned", 'N', 'D'},
      {E::AdminRepoFiles, "GET", "/api/admin/repositories/{}/files?include_deleted={}", "path", "", 'N', 'D'},
      {E::AdminGcRun, "POST", "/api/admin/repositories/{}/gc", "", "returned", 'J', 'D'},
      {E::AdminGcPreview, "GET", "/api/admin/repositories/{}/gc/preview?retention_days={}&min_revisions_to_keep={}", "", "returned", 'N', 'D'},
      {E::AdminNotifications, "GET", "/api/admin/repositories/{}/notifications", "", "in response", 'N', 'D'},
      {E::AdminNotificationsUpdate, "PUT", "/api/admin/repositories/{}/notifications", "", "in response", 'J', 'D'},
      {E::AdminNotificationsTest, "POST", "/api/admin/repositories/{}/notifications/test", "", "in response", 'N', 'D'},
      {E::AdminObliterate, "POST", "/api/admin/repositories/{}/obliterate", "", "in response", 'J', 'D'},
      {E::AdminActivityReport, "GET", "/api/admin/repositories/{}/reports/activity{}", "from,to", "returned", 'N', 'D'},
      {E::AdminRules, "GET", "/api/admin/repositories/{}/rules", "", "", 'N', 'D'},
      {E::AdminRulesReset, "POST", "/api/admin/repositories/{}/rules/reset", "", "", 'N', 'D'},
      {E::AdminRuleUpdate, "PUT", "/api/admin/repositories/{}/rules/{}", "", "in response", 'J', 'D'},
      {E::AdminStorage, "GET", "/api/admin/repositories/{}/storage", "", "returned", 'N', 'D'},
      {E::AdminWebhooks, "GET", "/api/admin/repositories/{}/webhooks", "", "", 'N', 'D'},
      {E::AdminWebhookCreate, "POST", "/api/admin/repositories/{}/webhooks", "", "returned", 'J', 'D'},
      {E::AdminWebhookUpdate, "PUT", "/api/admin/repositories/{}/webhooks/{}", "", "returned", 'J', 'D'},
      {E::AdminWebhookDelete, "DELETE", "/api/admin/repositories/{}/webhooks/{}", "", "", 'N', 'D'},
      {E::AdminWebhookTest, "POST", "/api/admin/repositories/{}/webhooks/{}/test", "", "", 'N', 'D'},
      {E::AdminServerUpdate, "POST", "/api/admin/server/update", "", "", 'N', 'D'},
      {E::AdminStats, "GET", "/api/admin/stats", "", "in response", 'N', 'D'},
      {E::AdminUserCreate, "POST", "/api/admin/users", "", "in response", 'J', 'D'},
      {E::AdminUserUpdate, "PUT", "/api/admin/users/{}", "", "in response", 'J', 'D'},
      {E::AdminUserDelete, "DELETE", "/api/admin/users/{}", "", "", 'N', 'D'},
      {E::AdminUserResetPassword, "POST", "/api/admin/users/{}/reset-password", "", "", 'J', 'D'},
      {E::AdminUsers, "GET", "/api/admin/users{}", "role,is_active,search", "", 'N', 'D'},
      {E::ServerInfo, "GET", "{}/api/server-info", "", "", 'N', 'D'},
};

std::vector<std::string> split(std::string_view text, char by) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  for (std::size_t from = 0;;) {
    const auto at = text.find(by, from);
    out.emplace_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    from = at + 1;
  }
}

// Hand-written on purpose: the expected URL text must not come from the
// code under test.
std::string expect_encoded(std::string_view value, bool form) {
  std::string out;
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || ch == '-' || ch == '.' || ch == '_' || (!form && ch == '~') || (form && ch == '*')) {
      out.push_back(ch);
    } else if (form && ch == ' ') {
      out.push_back('+');
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

EndpointCall call_with_segments(Endpoint id, const std::vector<std::string>& segments) {
  switch (segments.size()) {
    case 0: return EndpointCall(id);
    case 1: return EndpointCall(id, {segments[0]});
    default: return EndpointCall(id, {segments[0], segments[1]});
  }
}

TEST(Endpoints, EveryServerEndpointIsReachableWithItsRules) {
  ASSERT_EQ(std::size(kServerEndpoints), 129U);
  ASSERT_EQ(endpoint_table().size(), std::size(kServerEndpoints));
  std::set<Endpoint> covered;
  for (const SpecRow& row : kServerEndpoints) {
    SCOPED_TRACE(std::string(row.method) + " " + std::string(row.tmpl));
    EXPECT_TRUE(covered.insert(row.id).second);
    const EndpointInfo& info = endpoint_info(row.id);
    EXPECT_EQ(method_name(info.method), row.method);

    const BodyKind body = row.body == 'N' ? BodyKind::None : row.body == 'J' ? BodyKind::Json : BodyKind::Raw;
    EXPECT_EQ(info.body, body);
    using std::chrono::seconds;
    const TransferLimits limits = row.limit == 'D'   ? TransferLimits{seconds(120), {}}
                                  : row.limit == 'F' ? TransferLimits{seconds(600), {}}
                                  : row.limit == 'A' ? TransferLimits{seconds(300), {}}
                                                     : TransferLimits{{}, seconds(120)};
    EXPECT_EQ(info.limits, limits);
    const NoData no_data = row.no_data == "returned"      ? NoData::Returned
                           : row.no_data == "in response" ? NoData::InResponse
                                                          : NoData::Unspecified;
    EXPECT_EQ(info.no_data, no_data);

    // Fill every place with a value that needs encoding: each must stay
    // one segment or one query value.
    std::string_view tmpl = row.tmpl;
    if (tmpl.starts_with("{}")) tmpl.remove_prefix(2);
    const auto question = tmpl.find('?');
    std::string path_part(tmpl.substr(0, question));
    const std::string query_part(question == std::string_view::npos ? "" : tmpl.substr(question + 1));
    if (path_part.ends_with("{}") && path_part[path_part.size() - 3] != '/') path_part.resize(path_part.size() - 2);

    std::vector<std::string> segments;
    std::string expected_path;
    for (std::size_t i = 0; i < path_part.size(); ++i) {
      if (path_part.compare(i, 2, "{}") == 0) {
        segments.push_back("s p/" + std::to_string(segments.size()));
        expected_path += expect_encoded(segments.back(), false);
        ++i;
      } else {
        expected_path.push_back(path_part[i]);
      }
    }

    struct Piece {
      std::string key, value;
      bool form, required, given;
    };
    std::vector<Piece> pieces;
    for (const std::string& piece : split(query_part == "{}" ? "" : query_part, '&')) {
      const auto eq = piece.find('=');
      const std::string key = piece.substr(0, eq), value = piece.substr(eq + 1);
      if (value == "{}") pieces.push_back({key, "v &" + key, false, true, true});
      else pieces.push_back({key, value, false, true, false});  // fixed by the template
    }
    for (std::string key : split(row.extra, ',')) {
      const bool required = key.starts_with('!'), form = key.starts_with('~');
      if (required || form) key.erase(0, 1);
      pieces.push_back({key, "v &" + key, form, required, true});
    }

    for (const bool all : {true, false}) {
      SCOPED_TRACE(all ? "every value given" : "only required values");
      EndpointCall call = call_with_segments(row.id, segments);
      // Given in reverse: the order on the wire is the table's.
      for (auto it = pieces.rbegin(); it != pieces.rend(); ++it)
        if (it->given && (all || it->required)) call.query(it->key, it->value);
      std::string expected = expected_path;
      char separator = '?';
      for (const Piece& piece : pieces) {
        if (!(all || piece.required)) continue;
        expected += separator + piece.key + "=" + (piece.given ? expect_encoded(piece.value, piece.form) : piece.value);
        separator = '&';
      }
      auto path = call.path();
      ASSERT_TRUE(path.has_value()) << path.error().detail;
      EXPECT_EQ(*path, expected);
    }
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
  std::filesystem::path file() const { return dir_ / "sub" / "trusted_servers.toml"; }
  quarvell::testing::TempDir temp_{"quarvell-pins"};
  std::filesystem::path dir_ = temp_.path();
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

// The one way the pin file is read, whoever reads it: a file that does not
// parse contributes nothing and goes aside whole before the rewrite.
TEST_F(TrustedServersFile, ABadFileContributesNothingAndIsKeptAsideBeforeTheRewrite) {
  std::filesystem::create_directories(file().parent_path());
  const std::string bad = "[pinned_fingerprints]\n\"a.example\" = \"aa\"\n\"b.example\" = 5\n";
  { std::ofstream(file()) << bad; }
  auto store = load_pin_store(file(), {{"c.example", "cc"}});
  EXPECT_EQ(store->snapshot(), (PinMap{{"c.example", "cc"}}));
  // Its pins may be mended by hand: the file is kept under another name.
  int kept = 0;
  for (const auto& entry : std::filesystem::directory_iterator(file().parent_path())) {
    if (!entry.path().filename().string().starts_with("trusted_servers.toml.unreadable-")) continue;
    ++kept;
    std::ifstream in(entry.path());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bad);
  }
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(load_trusted_servers(file(), {}), (PinMap{{"c.example", "cc"}}));
}

// Pins in a settings folder of another user are that user's to plant: none
// is read, and the file is left as it is.
TEST_F(TrustedServersFile, AFolderOfAnotherUserGivesNoPins) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the folder to another user needs root";
  ASSERT_TRUE(save_trusted_servers(file(), {{"bank.example", "planted"}}).has_value());
  ASSERT_EQ(::chown(file().parent_path().c_str(), 4242, 4242), 0);
  EXPECT_EQ(load_pin_store(file(), {{"c.example", "cc"}})->snapshot(), (PinMap{{"c.example", "cc"}}));
  EXPECT_EQ(load_trusted_servers(file(), {}), PinMap{});
  std::ifstream in(file());
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(in), {}).find("bank.example"), std::string::npos);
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

// Every reader of a reply's length (body reservation, file and attachment
// bounds, the updater's size check) takes it from here.
TEST(ReplyLength, IsTheDecimalNumberOfTheFirstContentLength) {
  struct Row {
    HeaderList headers;
    std::optional<std::uint64_t> length;
  };
  const Row rows[] = {
      {{{"content-length", "5000"}}, 5000},
      {{{"Content-Length", "007"}, {"Content-Length", "9"}}, 7},
      {{{"Content-Length", "18446744073709551615"}}, UINT64_MAX},
      {{{"Content-Length", "18446744073709551616"}}, std::nullopt},
      {{{"Content-Length", "+5"}}, std::nullopt},
      {{{"Content-Length", "-1"}}, std::nullopt},
      {{{"Content-Length", "5 6"}}, std::nullopt},
      {{{"Content-Length", ""}}, std::nullopt},
      {{{"Content-Type", "5"}}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.headers.front().second);
    EXPECT_EQ(declared_length(row.headers), row.length);
  }
}

// A transport failure names its address, but only the start of a huge one.
TEST(NetworkErrors, NameTheAddressShortenedWhenItIsHuge) {
  const std::string plain = "https://srv.test:8443/api/files/1/content?path=Content%2FA.uasset";
  EXPECT_EQ(HttpFailure({FailureKind::Request, plain, {"Couldn't connect to server"}}).describe(),
            "error sending request for url (" + plain + "): Couldn't connect to server");
  const std::string huge = "https://srv.test/api/files/1/content?path=" + std::string(100'000, 'p');
  EXPECT_EQ(HttpFailure({FailureKind::Body, huge, {"cut"}}).describe(),
            "request or response body error for url (" + huge.substr(0, kQuotedInputBytes) + "\u2026): cut");
  EXPECT_EQ(HttpFailure({FailureKind::Request, huge, {}}).headline(),
            "error sending request for url (" + huge.substr(0, kQuotedInputBytes) + "\u2026)");
}

}  // namespace
}  // namespace quarvell::api
