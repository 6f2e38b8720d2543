/*
 * Checks how commands turn workspace-relative texts into paths, and how they pick the server,
 * account and token of a call. The join tests build a folder tree with links on the real file
 * system and compare the joiners' answers with it, while the workspace-root test runs a table of
 * folders against a given home. The guard tests write sessions and workspaces straight into a
 * state handle, then ask authed_client, repo_client and require_admin for a client and read back
 * its address, token or error. Where a test changes the state between two calls, the order
 * matters: the later call must see the change, or must hold to a target fixed before it.
 */
#include "commands/helpers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <vector>

#include "auth_test_support.h"
#include "core/file_stamp.h"
#include "core/safe_path.h"
#include "core/text.h"
#include "state/account_key.h"

namespace quarvell::commands {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// The base and the outside folder are siblings in one temporary folder, so a link that climbs out
// of the base has a real place to lead to.
class SafeJoinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected paths are built from the canonical form because safe_join answers in it: were
    // the temporary folder itself reached through a link, plain paths would not compare equal.
    // Only the parent is made canonical, since "ws" does not exist yet and fs::canonical fails on
    // a missing path.
    base = fs::canonical(dir.path()) / "ws";
    outside = fs::canonical(dir.path()) / "outside";
    fs::create_directories(base / "a");
    fs::create_directories(outside);
  }
  // Returns the detail of a refusal, after checking that its kind is InvalidPath. A path that is
  // wrongly accepted records a failure and gives an empty text, so the error of a successful
  // result is never read.
  std::string error_of(std::string_view relative) {
    auto joined = safe_join(base, relative);
    EXPECT_FALSE(joined) << relative;
    if (joined) return {};
    EXPECT_EQ(joined.error().kind, ErrorKind::InvalidPath);
    return joined.error().detail;
  }
  TempDir dir;
  fs::path base;
  fs::path outside;
};

// Two inputs break two rules at once and so pin the order of the checks: "/" with a null byte is
// reported for the null byte, not as absolute, and "/../x" as absolute, not as a traversal.
TEST_F(SafeJoinTest, RefusesBadRelativeTextsInOrder) {
  struct Case {
    std::string relative;
    std::string detail;
  };
  // The explicit lengths 3 and 2 keep the null byte inside the string. Built from the literal
  // alone, the text would end before it, and "a\0b" would be tested as "a".
  const Case cases[] = {
      {"", "empty path"},
      {std::string("a\0b", 3), "null byte in path"},
      {std::string("/\0", 2), "null byte in path"},
      {"a/../b", "path traversal not allowed: a/../b"},
      {"..", "path traversal not allowed: .."},
      {"/etc/x", "absolute path not allowed: /etc/x"},
      {"/../x", "absolute path not allowed: /../x"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.relative), c.detail) << c.relative;
}

TEST_F(SafeJoinTest, GivesTheCanonicalPathInsideTheBase) {
  EXPECT_EQ(safe_join(base, "./a/b"), base / "a" / "b");
  EXPECT_EQ(safe_join(base, "a//b"), safe_join(base, "a/b"));
  EXPECT_EQ(safe_join(base, "a/"), base / "a");
  // None of these folders exists, so a missing tail must be joined on rather than refused; a
  // command can then ask for the path of a file it is about to create.
  EXPECT_EQ(safe_join(base, "new/dir/file.txt"), base / "new" / "dir" / "file.txt");
  EXPECT_FALSE(fs::exists(base / "new")) << "nothing is created";
  // A base reached through a link gives the link's target.
  fs::create_directory_symlink(base, dir.path() / "via-link");
  EXPECT_EQ(safe_join(dir.path() / "via-link", "a"), base / "a");
}

TEST_F(SafeJoinTest, RefusesLinksThatLeadOutOfTheBase) {
  // The error names where the link leads, outside/file, and not the name that was asked for.
  fs::create_directory_symlink(outside, base / "to-outside");
  EXPECT_EQ(error_of("to-outside/file"),
            "path escapes workspace: " + (outside / "file").string() + " (base: " + base.string() + ")");
  // A dangling link to a file outside: writing through it would create the
  // file there.
  fs::create_symlink(outside / "planted.desktop", base / "evil");
  EXPECT_EQ(error_of("evil"),
            "path escapes workspace: " + (outside / "planted.desktop").string() + " (base: " + base.string() + ")");
  // ... and to a folder outside that does not exist yet.
  fs::create_directory_symlink(outside / "later", base / "evil-dir");
  EXPECT_NE(error_of("evil-dir/sub/x").find("path escapes workspace"), std::string::npos);
  // Relative link targets are taken from the link's folder.
  fs::create_symlink("../../outside/rel", base / "a" / "rel-evil");
  // From base/a the first ".." reaches the base and the second the temporary folder, so the target
  // is outside/rel.
  EXPECT_NE(error_of("a/rel-evil").find("path escapes workspace"), std::string::npos);
}

TEST_F(SafeJoinTest, AcceptsDanglingLinksThatStayInside) {
  fs::create_symlink(base / "a" / "not-yet", base / "inside-link");
  // The answer is the link's target, not the link's own name, even though nothing stands at the
  // target yet.
  EXPECT_EQ(safe_join(base, "inside-link"), base / "a" / "not-yet");
}

TEST_F(SafeJoinTest, RefusesLinkLoopsAndMissingBases) {
  // Each link names the other, so following them never reaches a file. The call must come back
  // with a refusal; its wording is left open here.
  fs::create_symlink(base / "loop2", base / "loop1");
  fs::create_symlink(base / "loop1", base / "loop2");
  EXPECT_FALSE(safe_join(base, "loop1/x"));
  const auto refused = safe_join(dir.path() / "nope", "a");
  ASSERT_FALSE(refused);
  const std::string missing = refused.error().detail;
  // Only the start is compared: what follows the colon is not fixed by this test.
  EXPECT_TRUE(missing.starts_with("base path not accessible (" + (dir.path() / "nope").string() + "): "))
      << missing;
}

// The joiner of a pass over many paths makes each folder canonical once,
// and must answer every path as SafeJoiner does, with what stands there:
// links in and out of the base, dangling ones, the state folder reached
// by any name, a file standing where a folder is looked for, and paths of
// unusual forms. Each path is asked twice, so that the second answer comes
// from the folders already known.
TEST_F(SafeJoinTest, AJoinerOfManyPathsAnswersAsTheSafeJoinerWithWhatStandsThere) {
  write_text(base / "a" / "file.txt", "x");
  // The same name as the state folder directly under the base, but here it is an ordinary file one
  // level down, so the joiners are compared on both.
  write_text(base / "a" / ".quarvell", "the user's");
  write_text(base / ".quarvell" / "snapshots.json", "{}");
  write_text(base / "top.txt", "x");
  write_text(outside / "secret.txt", "x");
  fs::create_directory_symlink(base / "a", base / "to-a");
  // A link to its own folder: "here/.quarvell" is a second name for the base's state folder, and
  // "here/top.txt" for base/top.txt.
  fs::create_directory_symlink(".", base / "here");
  fs::create_directory_symlink(outside, base / "to-outside");
  fs::create_symlink(base / "a" / "file.txt", base / "a" / "link.txt");
  fs::create_symlink(outside / "secret.txt", base / "a" / "out.txt");
  fs::create_symlink(base / "a" / "not-yet", base / "a" / "dangling");
  fs::create_symlink(outside / "planted", base / "a" / "evil");
  const std::vector<std::string> relatives{
      "a/file.txt",  "top.txt",       "a/missing",        "new/dir/file.txt", "to-a/file.txt", "here/top.txt",
      "here/.quarvell/x", "here/.quarvell", ".quarvell", ".quarvell/snapshots.json", "a/.quarvell",
      "to-outside/secret.txt", "a/link.txt", "a/out.txt", "a/dangling", "a/evil", "top.txt/under",
      "./a/file.txt", "a//file.txt", "a/file.txt/", "a/../top.txt", "", "/etc/passwd", "a"};
  const SafeJoiner safe(base);
  // One joiner serves both rounds and both kinds of question. Making a new one inside the loop
  // would drop what it has learned, and the second round would test nothing new.
  EntryJoiner joiner(base);
  for (int round = 0; round < 2; ++round) {
    for (const std::string& relative : relatives) {
      SCOPED_TRACE(relative + " round " + std::to_string(round));
      // One question put to both joiners: entry is about the name itself, content about what a
      // link at that name leads to. follows_link picks the matching system call below.
      struct Way {
        Result<fs::path> expected;
        Result<EntryJoiner::Entry> got;
        bool follows_link;
      };
      Way ways[] = {{safe.entry(relative), joiner.entry(relative), false},
                    {safe.content(relative), joiner.content(relative), true}};
      for (Way& way : ways) {
        // Stops the test on a mismatch, because the lines below read the value or the error of
        // both results.
        ASSERT_EQ(way.got.has_value(), way.expected.has_value());
        if (!way.expected) {
          EXPECT_EQ(way.got.error().detail, way.expected.error().detail);
          continue;
        }
        EXPECT_EQ(way.got->path, *way.expected);
        struct stat status {};
        // The path the plain joiner gave is looked up here independently: stat follows a link at
        // the end, lstat reports the link itself. A path can be joined and still have nothing
        // there, and the entry then carries the errno of the lookup instead of failing.
        const int looked = way.follows_link ? ::stat(way.expected->c_str(), &status)
                                            : ::lstat(way.expected->c_str(), &status);
        // errno is read straight after the lookup; a call put between the two could overwrite it.
        EXPECT_EQ(way.got->error, looked == 0 ? 0 : errno);
        if (looked == 0) {
          // The stamp is compared only after a successful lookup, since a failed one leaves no
          // file status to compare with.
          EXPECT_EQ(way.got->stamp(), stamp_from(status));
        }
      }
    }
  }
}

TEST(WorkspaceRoot, KeepsTheLexicalFormAndRefusesWhatHoldsTheHome) {
  TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  const fs::path home = base / "home" / "alice";
  fs::create_directories(home);
  // A second name for the folder above the home, so that the refusals can be tried with a home
  // reached by another spelling.
  fs::create_directory_symlink(base / "home", base / "homes");
  struct Case {
    std::string folder;
    std::optional<fs::path> home;
    std::string result;  // the folder kept, or the error's detail
  };
  const std::string alice = home.string();
  // The result is the cleaned text with links left in place: "/work//game/./" is kept as
  // "/work/game". A ".." is refused even where removing it would give an acceptable folder. In the
  // last row the leading slash counts towards the quoted bytes, hence one "a" fewer than
  // kQuotedInputBytes.
  const std::vector<Case> cases{
      {alice + "/work//game/./", home, alice + "/work/game"},
      {alice + "/work/../game", home, "the workspace folder must not contain \"..\": " + alice + "/work/../game"},
      {"/./", home, "the file-system root cannot be a workspace folder: /./"},
      {alice + "/.", home, "the home folder cannot be a workspace folder: " + alice + "/."},
      {(base / "homes/alice").string(), home, "the home folder cannot be a workspace folder: " +
                                                  (base / "homes/alice").string()},
      {(base / "homes").string(), home,
       "a folder that holds the home folder cannot be a workspace folder: " + (base / "homes").string()},
      // A home reached through a link is the same home.
      {alice, base / "homes/alice", "the home folder cannot be a workspace folder: " + alice},
      // A service account whose home is the root: only the root is refused.
      {"/srv/game/", fs::path("/"), "/srv/game"},
      {"/", fs::path("/"), "the file-system root cannot be a workspace folder: /"},
      {alice, std::nullopt, alice},
      // A page-given text is quoted by its start only.
      {std::string(1 << 20, 'x'), home,
       "the workspace folder must be an absolute path: " + std::string(kQuotedInputBytes, 'x') + "\u2026"},
      {"/" + std::string(1 << 20, 'a') + "/..", home,
       "the workspace folder must not contain \"..\": /" + std::string(kQuotedInputBytes - 1, 'a') + "\u2026"},
  };
  for (const Case& c : cases) {
    // Clipped because two of the folders are over a million characters long and would flood a
    // failure report.
    SCOPED_TRACE(clipped_for_message(c.folder));
    const auto root = workspace_root(c.folder, c.home);
    if (root) {
      // Compares the text, not the path: two fs::path values that differ only in doubled slashes
      // are equal, so a folder kept uncleaned could pass.
      EXPECT_EQ(root->native(), c.result);
    } else {
      EXPECT_EQ(root.error().kind, ErrorKind::InvalidPath);
      EXPECT_EQ(root.error().detail, c.result);
    }
  }
}

// Builds a workspace record only; its folder is not created. The local path is made from
// r.workspace_id because the parameter has already been moved from.
state::Repository make_repo(std::string workspace_id, std::string key, std::string id, std::string server) {
  state::Repository r;
  r.workspace_id = std::move(workspace_id);
  r.account_key = std::move(key);
  r.id = std::move(id);
  r.server_url = std::move(server);
  r.local_path = "/tmp/" + r.workspace_id;
  return r;
}

// The guards without any network: tokens here carry no expiry, so no
// refresh is attempted.
class GuardTest : public ::testing::Test {
 protected:
  // Signs alice in on the default server and makes her the active account. The session is inserted
  // first because its key is what set_active_account needs.
  void SetUp() override {
    auto s = handle->write();
    s->config.default_server_url = "https://a.example:8443";
    s->config.default_username = "alice";
    const auto key = state::insert_account_session(*s, "https://a.example:8443", testing::user_named("alice"), token);
    state::set_active_account(*s, key);
  }
  // The active user and its account's session are one user.
  void set_role(const std::string& role) {
    auto s = handle->write();
    s->user->role = role;
    // Needs an active account that is present in the account map: at() throws for an unknown key,
    // and the key itself is dereferenced unchecked.
    s->accounts.at(*s->active_account_key).user.role = role;
  }
  TempDir home;
  // Declared after home because members are initialised in order of declaration, and make_state
  // needs the folder's path.
  state::AppStateHandle handle = testing::make_state(home.path());
  std::string token = testing::make_token("alice", std::nullopt);
};

TEST_F(GuardTest, RequireAdminAcceptsOnlyTheTwoAdminRolesExactly) {
  for (const auto* role : {"admin", "project_admin"}) {
    set_role(role);
    EXPECT_TRUE(require_admin(*handle, {})) << role;
  }
  // "Admin" and "ADMIN" show that the comparison respects case; the empty role counts as no admin
  // role.
  for (const auto* role : {"Admin", "user", "", "ADMIN"}) {
    set_role(role);
    const auto refused = require_admin(*handle, {});
    ASSERT_FALSE(refused) << role;
    EXPECT_EQ(error_message(refused.error()), "Server error: Admin role required");
  }
  // With no user there is no role to judge, so the answer is a missing sign-in rather than a
  // missing role.
  handle->write()->user.reset();
  EXPECT_EQ(require_admin(*handle, {}).error().kind, ErrorKind::NotAuthenticated);
}

TEST_F(GuardTest, ClientUsesTheWorkspaceServerElseTheSettingsServer) {
  auto client = authed_client(*handle, {});
  ASSERT_TRUE(client);
  EXPECT_EQ(client->base_url(), "https://a.example:8443");
  EXPECT_EQ(client->token(), token);

  // The workspace address differs from the session's in case and by a trailing slash. It still
  // counts as the same server, and the client keeps the capital "A" but drops the slash.
  handle->write()->current_repo =
      make_repo("w1", "a.example_8443|alice", "42", "https://A.example:8443/");
  auto repo = repo_client(*handle);
  ASSERT_TRUE(repo);
  EXPECT_EQ(repo->first.base_url(), "https://A.example:8443");
  EXPECT_EQ(repo->second, "42");
}

// A call goes to the server of the tab it was sent from: another tab made
// current since (of another server) is not asked, and a tab closed since
// is not replaced by the current one.
TEST_F(GuardTest, ClientUsesTheServerOfTheTabTheCallWasSentFrom) {
  {
    auto s = handle->write();
    s->current_repo = make_repo("w1", "a.example_8443|alice", "42", "https://a.example:8443");
    s->open_workspaces = {*s->current_repo};
  }
  // Taken while w1 is the current tab; the switch to w2 below must not alter it.
  const state::WorkspaceTarget sent_from = state::fix_current_workspace(*handle->read());
  // Fixed with no workspace means a call sent with no tab open. It must use the settings' server
  // and not fall back to whichever tab is current now.
  const state::WorkspaceTarget no_tab{.fixed = true, .workspace_id = std::nullopt};
  {
    auto s = handle->write();
    s->current_repo = make_repo("w2", "b.example_9443|alice", "7", "https://b.example:9443");
    s->open_workspaces.push_back(*s->current_repo);
  }
  // Gives require_admin a role it accepts, so that both guards get as far as choosing the server.
  set_role("admin");
  for (const auto& guard : {authed_client, require_admin}) {
    auto client = guard(*handle, sent_from);
    ASSERT_TRUE(client) << error_message(client.error());
    EXPECT_EQ(client->base_url(), "https://a.example:8443");
    auto settings = guard(*handle, no_tab);
    ASSERT_TRUE(settings) << error_message(settings.error());
    EXPECT_EQ(settings->base_url(), "https://a.example:8443");
  }
  {
    auto s = handle->write();
    // Removes w1, which was put in first; w2 stays open and current, so a wrong fallback would
    // have a tab to find.
    s->open_workspaces.erase(s->open_workspaces.begin());
  }
  EXPECT_EQ(authed_client(*handle, sent_from).error().kind, ErrorKind::RepositoryNotFound);
}

TEST_F(GuardTest, TokenIsNeverGivenToAnotherServer) {
  handle->write()->current_repo =
      make_repo("w2", "b.example_9443|alice", "7", "https://b.example:9443");
  // Without the admin role, require_admin could refuse for the role and hide the check on the
  // server.
  set_role("admin");
  const auto expected = AppError::account_reauth_required("https://b.example:9443", "alice");
  EXPECT_EQ(authed_client(*handle, {}).error(), expected);
  EXPECT_EQ(repo_client(*handle).error(), expected);
  EXPECT_EQ(require_admin(*handle, {}).error(), expected);
  // A settings address changed to another server: the same.
  {
    auto s = handle->write();
    // With no current tab, the settings address decides where the call goes.
    s->current_repo.reset();
    s->config.default_server_url = "http://b.example";
  }
  EXPECT_EQ(authed_client(*handle, {}).error().kind, ErrorKind::AccountReauthRequired);
}

TEST_F(GuardTest, TokenGoesOnlyToTheSameSchemeHostAndPort) {
  const std::string owner = handle->read()->accounts.begin()->second.server_url;
  ASSERT_EQ(owner, "https://a.example:8443");
  struct Case {
    std::string url;
    bool gets_token;
  };
  // The account key writes the address with "_" before the port, as in a.example_8443, so
  // different addresses can share one. Matching by that key would hand the token to the three rows
  // marked as the same slug.
  const Case cases[] = {
      {"https://a.example:8443", true},
      {"https://A.EXAMPLE:8443/", true},
      {"http://a.example:8443", false},   // same slug, plain text
      {"https://a.example/8443", false},  // same slug, port 443
      {"https://a.example_8443", false},  // same slug, another host
      {"https://a.example:443", false},
      {"not a url", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(token_for_server(*handle->read(), c.url).has_value(), c.gets_token);
  }
}

// A call on a workspace acts as the account the workspace belongs to, not
// the active one: its token, and its role for the admin guard; refused for
// that account when it is not signed in, never run as another.
TEST_F(GuardTest, AWorkspacesCallActsAsTheAccountItBelongsTo) {
  const std::string bob_token = testing::make_token("bob", std::nullopt);
  std::string alice_key;
  {
    auto s = handle->write();
    // Kept before bob is made active below, which replaces the active key.
    alice_key = *s->active_account_key;
    s->accounts.at(alice_key).user.role = "admin";
    records::CurrentUser bob = testing::user_named("bob");
    bob.role = "user";
    state::set_active_account(*s, state::insert_account_session(*s, "https://a.example:8443", bob, bob_token));
    s->open_workspaces = {make_repo("w-alice", alice_key, "42", "https://a.example:8443")};
  }
  const state::WorkspaceTarget alices{.fixed = true, .workspace_id = "w-alice"};
  EXPECT_EQ(authed_client(*handle, alices)->token(), token);
  EXPECT_EQ(repo_client(*handle, alices)->first.token(), token);
  EXPECT_TRUE(require_admin(*handle, alices).has_value());
  // With no workspace the same guards act as bob, the active account: his token is used and his
  // plain role is refused.
  EXPECT_EQ(authed_client(*handle, {.fixed = true, .workspace_id = std::nullopt})->token(), bob_token);
  EXPECT_FALSE(require_admin(*handle, {.fixed = true, .workspace_id = std::nullopt}).has_value());

  // Only alice's session goes. Bob is still signed in on the very same server, so a fallback to
  // his token would succeed and be caught here.
  handle->write()->accounts.erase(alice_key);
  const auto expected = AppError::account_reauth_required("https://a.example:8443", "alice");
  EXPECT_EQ(authed_client(*handle, alices).error(), expected);
  EXPECT_EQ(repo_client(*handle, alices).error(), expected);
  EXPECT_EQ(require_admin(*handle, alices).error(), expected);
}

TEST_F(GuardTest, RepoClientNeedsAValidSessionAndAWorkspace) {
  // The same situation gives two kinds of error: repo_client reports a repository not found,
  // current_repository a server error with the same text.
  EXPECT_EQ(repo_client(*handle).error(), repository_not_found("No repository open"));
  EXPECT_EQ(current_repository(*handle->read()).error(), server_error("No repository open"));
  handle->write()->token.reset();
  // There is still no workspace open, so this also shows that the session is checked before the
  // workspace.
  EXPECT_EQ(repo_client(*handle).error().kind, ErrorKind::NotAuthenticated);
  EXPECT_EQ(authed_client(*handle, {}).error().kind, ErrorKind::NotAuthenticated);
}

}  // namespace
}  // namespace quarvell::commands
