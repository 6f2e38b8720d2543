// The local API's manifest and the checks it makes of each request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cctype>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <toml++/toml.h>

#include "auth_test_support.h"
#include "core/content_hash.h"
#include "core/file_stamp.h"
#include "core/leftovers.h"
#include "local_api/checks.h"
#include "local_api/manifest.h"
#include "state/settings_files.h"
#include "storage/chunk_file.h"
#include "support/run_records.h"
#include "support/temp_dir.h"

namespace quarvell::local_api {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::StartsWith;

// The mask 07777 drops the file type bits that st_mode also carries, so a regular file with mode
// 0600 compares equal to 0600. A failed stat is reported without stopping the test, and the zeroed
// st then gives a mode of 0.
mode_t mode_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Bare names of whatever lies in dir beside the manifest itself. An empty result therefore means
// that no temporary of a write is still there. The folder has to exist, because directory_iterator
// throws on a missing one.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename() != kManifestName) names.push_back(entry.path().filename().string());
  }
  return names;
}

// A UUID without its dashes is 32 hex digits, so the second one starts at index 32. The version
// digit is at index 12 of each (12 and 44) and the variant digit at index 16 (16 and 48).
TEST(LocalToken, IsSixtyFourHexDigitsOfTwoVersionFourUuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string token = make_local_token();
    ASSERT_EQ(token.size(), 64u);
    for (const char c : token) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << token;
    EXPECT_EQ(token[12], '4');
    EXPECT_EQ(token[44], '4');
    // The variant's top two bits are 1 and 0, which leaves 8, 9, a or b for this digit. The
    // version digits above are fixed, so these two places are checked against a set and not for
    // one value.
    EXPECT_NE(std::string("89ab").find(token[16]), std::string::npos) << token;
    EXPECT_NE(std::string("89ab").find(token[48]), std::string::npos) << token;
    seen.insert(token);
  }
  // The set holds one entry per distinct token, so a single repeat among the 50 would make it
  // smaller.
  EXPECT_EQ(seen.size(), 50u);
}

// The whole text has to be the number: one optional sign, then digits, with no space or letter
// before or after. Whatever does not fit gives 0 and no error, so a caller cannot tell "0" from
// unreadable text.
TEST(Manifest, UserIdIsASignedDecimalOrZero) {
  // The 64-bit limits are tried from both sides: 9223372036854775807 is INT64_MAX and is kept,
  // while 9223372036854775808 is one more and gives 0 instead of wrapping or being clamped to the
  // limit.
  const std::pair<std::string, std::int64_t> cases[] = {
      {"42", 42}, {"-7", -7}, {"+5", 5}, {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"", 0}, {"+", 0}, {"-", 0}, {"abc", 0}, {"12a", 0}, {" 12", 0}, {"12 ", 0}, {"+-1", 0},
      {"12345678901234567890", 0}, {"9223372036854775808", 0}, {"1.0", 0}};
  for (const auto& [text, id] : cases) EXPECT_EQ(manifest_user_id(text), id) << text;
}

// The text is compared byte for byte, so the order of keys and the blank lines are part of what is
// checked. With no accounts the file says "accounts = []"; with some, that line is left out, since
// TOML does not let the same key also be opened as [[accounts]] tables.
TEST(Manifest, LayoutWithoutAndWithAccounts) {
  EXPECT_EQ(manifest_text(53211, "ab", "1.6.86", {}).value(),
            "port = 53211\ntoken = \"ab\"\ndesktop_version = \"1.6.86\"\naccounts = []\n");
  // The second account has a quote and a backslash in both key and username, which must be
  // escaped, as well as a negative id and a server URL whose trailing slash has to be kept.
  const std::vector<ManifestAccount> two = {{"srv.example_8443|ann", "ann", 42, "https://srv.example:8443"},
                                            {"h_1|b\"o\\b", "b\"o\\b", -1, "https://h:1/"}};
  const std::string text = manifest_text(1, "t", "1.6.86", two).value();
  EXPECT_EQ(text,
            "port = 1\ntoken = \"t\"\ndesktop_version = \"1.6.86\"\n"
            "\n[[accounts]]\nkey = \"srv.example_8443|ann\"\nusername = \"ann\"\nuser_id = 42\n"
            "server_url = \"https://srv.example:8443\"\n"
            "\n[[accounts]]\nkey = \"h_1|b\\\"o\\\\b\"\nusername = \"b\\\"o\\\\b\"\nuser_id = -1\n"
            "server_url = \"https://h:1/\"\n");
  // A TOML reader gets the same values back, quotes and backslashes included.
  const toml::table parsed = toml::parse(text);
  EXPECT_EQ(parsed["accounts"][1]["username"].value<std::string>(), "b\"o\\b");
  EXPECT_EQ(parsed["accounts"][0]["user_id"].value<std::int64_t>(), 42);
  // The byte 0xff cannot occur in UTF-8, which TOML requires. The result is an error and not a
  // text that a reader would reject. Only the start of the message is compared, because the rest
  // is detail.
  EXPECT_THAT(manifest_text(1, "t", "v", {{"k", "\xff", 0, "u"}}).error().detail, StartsWith("toml serialise: "));
}

// The folders do not exist beforehand, so the modes checked are those the writer gives, both to
// the manifest's folder and to the .config folder above it. The umask of 022 would let through
// 0644 for the file and 0755 for the folders if the writer asked for nothing stricter.
TEST(Manifest, WrittenPrivateFromItsCreationIntoAPrivateNewFolder) {
  testing::TempDir home;
  const auto dirs = state::UserDirs::with_home(home.path());
  const fs::path dir = home.path() / ".config" / "com.quarvell.Quarvell";
  const LocalApiEndpoint endpoint{4242, make_local_token(), "1.6.86"};
  ::umask(022);  // the usual umask: files 0644 unless the writer says otherwise
  const auto written = write_local_api_manifest(dirs, endpoint, {{"k|u", "u", 3, "https://h:1"}});
  ASSERT_TRUE(written) << error_message(written.error());
  EXPECT_EQ(*written, dir / "local-api.toml");
  EXPECT_EQ(mode_of(*written), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir.parent_path()), 0700u);
  // The write succeeded, so the manifest must be the only entry in its folder.
  EXPECT_TRUE(leftovers(dir).empty());
  const toml::table parsed = toml::parse_file(written->string());
  EXPECT_EQ(parsed["port"].value<std::int64_t>(), 4242);
  EXPECT_EQ(parsed["token"].value<std::string>(), endpoint.token);

  // A manifest the user loosened is replaced by a private one.
  fs::permissions(*written, fs::perms::all);
  ASSERT_TRUE(write_local_api_manifest(dirs, endpoint, {}));
  // The mode was 0777 just before. A writer that only overwrote the bytes of the existing file
  // would leave it so.
  EXPECT_EQ(mode_of(*written), 0600u);

  // A default UserDirs names no home, so there is no folder to write to; the writer reports this
  // as an error instead of picking another place.
  EXPECT_EQ(write_local_api_manifest(state::UserDirs{}, endpoint, {}).error().detail, "could not locate user config dir");
}

// Each writer ties all its values to its number w, so that any mixture shows. Writer 3, for
// example, writes port 1003, a token of 64 times 'd' and three accounts. Which writer comes last
// is open; the file only has to be wholly one writer's.
TEST(Manifest, ConcurrentWritersNeverLeaveAMixedOrTemporaryFile) {
  testing::TempDir home;
  const auto dirs = state::UserDirs::with_home(home.path());
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w) {
    // w is captured by value because the loop goes on changing it while the threads run. The rest
    // is captured by reference, which holds because every thread is joined before dirs goes out of
    // scope.
    writers.emplace_back([&, w] {
      const LocalApiEndpoint endpoint{static_cast<std::uint16_t>(1000 + w), std::string(64, 'a' + w), "1.6.86"};
      // Writer 0 has no accounts, so the two layouts of the manifest, with and without account
      // tables, also replace one another in the race.
      std::vector<ManifestAccount> accounts(static_cast<std::size_t>(w), {"k|u", "u", w, "https://h:1"});
      for (int i = 0; i < 20; ++i) EXPECT_TRUE(write_local_api_manifest(dirs, endpoint, accounts));
    });
  }
  // The folder is looked at only after all writers have ended; before that, a temporary of a write
  // still under way would be no mistake.
  for (std::thread& t : writers) t.join();
  const fs::path dir = home.path() / ".config" / "com.quarvell.Quarvell";
  EXPECT_TRUE(leftovers(dir).empty());
  const toml::table parsed = toml::parse_file((dir / "local-api.toml").string());
  // The port tells which writer's file this is, and the token and the number of accounts are then
  // checked against that one. A port of 1005 gives w = 5, so the token must be 64 times 'f' and
  // there must be five accounts.
  const auto w = parsed["port"].value<std::int64_t>().value() - 1000;
  EXPECT_EQ(parsed["token"].value<std::string>(), std::string(64, static_cast<char>('a' + w)));
  const toml::array* accounts = parsed["accounts"].as_array();
  // as_array gives null when the key is missing or is no array. The test stops here in that case,
  // because the next line dereferences the pointer.
  ASSERT_NE(accounts, nullptr);
  EXPECT_EQ(static_cast<std::int64_t>(accounts->size()), w);
}

// A client killed while it wrote the manifest leaves part of a token in a
// temporary; the next start's clearing of the configuration folder takes it.
TEST(Manifest, ATemporaryThatAKilledWriteLeftGoesAtTheNextStart) {
  // The run records must be in place before the fork, so that the child's note and the parent's
  // later clearing work on the same ones.
  const testing::ScopedRunRecords records;
  testing::TempDir home;
  const auto dirs = state::UserDirs::with_home(home.path());
  const fs::path dir = home.path() / ".config" / "com.quarvell.Quarvell";
  // A real process has to die here: a thread could not be killed in the middle of a write without
  // ending the test as well. The child leaves through _exit, so it never runs the parent's
  // remaining tests or its cleanup, such as the removal of the temporary home.
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    // The run's record is written before any temporary of it.
    note_run_place(dir);
    // The first write past a few bytes kills the process, as a kill would
    // mid-write; no core file is made of it.
    ::prctl(PR_SET_DUMPABLE, 0);
    // This is the soft limit on file size, in bytes. Writing beyond it raises SIGXFSZ, whose
    // default action ends the process. The token alone has 64 characters, so no manifest fits into
    // 16 bytes and the write cannot finish.
    const rlimit limit{16, RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    (void)write_local_api_manifest(dirs, {4242, make_local_token(), "1.6.86"}, {});
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  // Had the child reached its _exit(0), it would count as exited and not as signalled, and the
  // rest of the test would prove nothing. Checking for SIGXFSZ also rules out that the child died
  // of something else.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "the write was not cut short";
  // Exactly one temporary must be there before the clearing; otherwise the empty folder expected
  // afterwards would be no evidence that anything was removed.
  ASSERT_EQ(leftovers(dir).size(), 1U);
  state::remove_stale_temporaries(dir);
  // The message is built only when the expectation fails, so front() is not called on the empty
  // list of a passing run.
  EXPECT_TRUE(leftovers(dir).empty()) << leftovers(dir).front();
}

// The manifest tells local tools where the service listens. Without an endpoint in the state there
// is no port or token to write, so a refresh has to leave the disk alone, even with accounts
// signed in.
TEST(Manifest, RefreshWritesNothingUntilTheServiceHasItsEndpoint) {
  testing::TempDir home;
  state::AppState s;
  s.dirs = state::UserDirs::with_home(home.path());
  s.accounts["h_1|ann"] = {"https://h:1", "ann", "tok", testing::user_named("ann")};
  const fs::path file = home.path() / ".config" / "com.quarvell.Quarvell" / "local-api.toml";
  refresh_manifest_accounts(s);
  EXPECT_FALSE(fs::exists(file));
  // The endpoint is the state's own: another state's service says nothing
  // of this one.
  testing::TempDir other_home;
  // The copy is taken before s gets its endpoint, so other has the same accounts but no endpoint.
  // It also needs its own home, or the two states would share one manifest path and the check
  // below could not tell them apart.
  state::AppState other = s;
  other.dirs = state::UserDirs::with_home(other_home.path());
  s.local_api = LocalApiEndpoint{9, "tok9", "1.6.86"};
  refresh_manifest_accounts(other);
  EXPECT_FALSE(fs::exists(other_home.path() / ".config" / "com.quarvell.Quarvell" / "local-api.toml"));
  // The same call on the same state as at the start of the test; only the endpoint set in between
  // makes it write.
  refresh_manifest_accounts(s);
  const toml::table parsed = toml::parse_file(file.string());
  EXPECT_EQ(parsed["port"].value<std::int64_t>(), 9);
  EXPECT_EQ(parsed["accounts"][0]["key"].value<std::string>(), "h_1|ann");
  EXPECT_EQ(parsed["accounts"][0]["user_id"].value<std::int64_t>(), 7);
  EXPECT_EQ(parsed["accounts"][0]["server_url"].value<std::string>(), "https://h:1");
}

// ---- request checks ------------------------------------------------------------

TEST(RequestChecks, HostMustNameThisServiceOnLoopback) {
  // The whole value has to match, not just a part: 81234 begins with the right port and 812 is the
  // beginning of it, and both are refused, as is a name that merely starts with 127.0.0.1. Letter
  // case and surrounding spaces do not matter. A missing port, a missing header and the IPv6
  // loopback address are refused.
  const std::pair<std::optional<std::string_view>, bool> cases[] = {
      {"127.0.0.1:8123", true}, {"localhost:8123", true}, {"LOCALHOST:8123", true}, {" 127.0.0.1:8123 ", true},
      {"127.0.0.1:81234", false}, {"127.0.0.1:812", false}, {"127.0.0.1", false}, {"evil.test:8123", false},
      {"127.0.0.1.evil.test:8123", false}, {"[::1]:8123", false}, {"", false}, {std::nullopt, false}};
  for (const auto& [host, ok] : cases) EXPECT_EQ(host_is_this_service(host, 8123), ok) << host.value_or("(none)");
}

TEST(RequestChecks, TokenComparison) {
  const std::string token = "0123456789abcdef";
  // The wrong values include some of the token's own length that differ in one byte, at the start
  // or at the end, and some that are one byte shorter or longer. A trailing space counts as part
  // of the value: unlike the Host check, this one does not trim.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {token, true}, {std::nullopt, false}, {"", false}, {"0123456789abcdeF", false}, {"0123456789abcde", false},
      {token + " ", false}, {"\xe9" + token.substr(1), false}, {"0123456789abcde\x7f", false}};
  for (const auto& [offered, ok] : cases) {
    // The view points into offered, which lives for the whole loop step. A missing header is
    // passed on as missing and not as an empty text.
    EXPECT_EQ(check_local_token(offered ? std::optional<std::string_view>(*offered) : std::nullopt, token), ok)
        << offered.value_or("(none)");
  }
  // A value with a byte outside tab and visible ASCII counts as empty.
  EXPECT_TRUE(check_local_token("\x01", ""));
  // The tab is among the permitted bytes, so the value is compared as it stands. If it were taken
  // for empty, it would not equal the token here.
  EXPECT_TRUE(check_local_token("a\tb", "a\tb"));
}

TEST(RequestChecks, AccountHeaderMustBeUtf8) {
  // Three results have to stay distinct: no header (success without a value), an empty header
  // (success with an empty text) and a header that cannot be read (an error). Only the first lets
  // acting_account fall back to the active account.
  EXPECT_EQ(read_account_header(std::nullopt).value(), std::nullopt);
  EXPECT_EQ(read_account_header("").value(), std::optional<std::string>(""));
  EXPECT_EQ(read_account_header("h_1|zoë").value(), std::optional<std::string>("h_1|zoë"));
  // The byte 0xeb is "ë" in Latin-1, but in UTF-8 it opens a sequence of three bytes that does not
  // follow here. The header is refused and not ignored, since ignoring it would make the request
  // act as the active account.
  EXPECT_EQ(read_account_header("h_1|zo\xeb").error(), "X-Quarvell-Account header is not valid UTF-8");
}

// A route is recognised only in its exact spelling. Other spellings give no route here and are
// left to route_written_otherwise, so a change to what counts as a route has to be made with both
// tables in view.
TEST(RequestChecks, WorkspaceRoutesOnlyForAPostOfOneSegment) {
  // A commit is a route without a lock action; checkout and release carry one. That is how the two
  // kinds are told apart in a WorkspaceRoute.
  const auto commit = [](std::string id) { return std::optional(WorkspaceRoute{std::move(id), std::nullopt}); };
  const auto lock = [](std::string id, LockAction action) { return std::optional(WorkspaceRoute{std::move(id), action}); };
  // The id is handed on as written, so "r%2F1" stays encoded. It may even be empty, as in
  // "/api/files//commit": that is still a route, and is_plain_repository_id is what turns the
  // empty id down. A query is cut off before matching. Checkout exists only under files and
  // release only under locks.
  const std::tuple<std::string_view, std::string_view, std::optional<WorkspaceRoute>> cases[] = {
      {"POST", "/api/files/r1/commit", commit("r1")},
      {"POST", "/api/files/r1/commit?message=x", commit("r1")},
      {"POST", "/api/files/r%2F1/commit", commit("r%2F1")},
      {"PUT", "/api/files/r1/commit", std::nullopt},
      {"post", "/api/files/r1/commit", std::nullopt},
      {"POST", "/api/files/a/b/commit", std::nullopt},
      {"POST", "/api/files//commit", commit("")},
      {"POST", "/api/files/r1/commit/", std::nullopt},
      {"POST", "/api/files/commit", std::nullopt},
      {"POST", "/api/file/r1/commit", std::nullopt},
      {"POST", "", std::nullopt},
      {"POST", "/api/files/r1/checkout", lock("r1", LockAction::Acquire)},
      {"POST", "/api/files/r1/checkout?x=1", lock("r1", LockAction::Acquire)},
      {"GET", "/api/files/r1/checkout", std::nullopt},
      {"POST", "/api/files/a/b/checkout", std::nullopt},
      {"POST", "/api/locks/r1/release", lock("r1", LockAction::Release)},
      {"POST", "/api/locks//release", lock("", LockAction::Release)},
      {"POST", "/api/files//checkout", lock("", LockAction::Acquire)},
      {"POST", "/api/files/r1/release", std::nullopt},
      {"POST", "/api/locks/r1/checkout", std::nullopt},
      {"POST", "/api/locks/r1", std::nullopt}};
  for (const auto& [method, target, route] : cases)
    EXPECT_TRUE(workspace_route(method, target) == route) << method << " " << target;
}

// Only an id the client reads as the server does names the repository the
// client's lookup finds.
TEST(RequestChecks, RepositoryIdsArePlainDecimalNumbers) {
  // Leading zeros are allowed, and the largest id is 18446744073709551615, which is 2^64 - 1.
  for (const std::string_view id : {"1", "007", "18446744073709551615"}) EXPECT_TRUE(is_plain_repository_id(id)) << id;
  // The last value is 2^64, one more than fits. "%31" would be "1" once decoded, but ids are
  // judged undecoded, and the Arabic-Indic digit one is a digit only outside ASCII. Signs, spaces,
  // fractions and exponents are refused too, although a looser number parser would accept some of
  // them.
  for (const std::string_view id : {"", "+1", "-1", " 1", "1 ", "%31", "1a", "0x1", "1.0", "1e3", "١",
                                    "18446744073709551616"})
    EXPECT_FALSE(is_plain_repository_id(id)) << id;
}

// A route the gate reads only as written would go out ungated, with the
// account's token, to a server that reads it more loosely: refused.
TEST(RequestChecks, AWorkspaceRouteInAnotherSpellingIsToldApart) {
  // True means that the target is no route as written but becomes one under a looser reading: with
  // escapes decoded, slashes doubled or trailing, a backslash for a slash, a fragment or ";"
  // parameter dropped, or letter case ignored. "post" shows how the two functions fit together:
  // workspace_route finds no route for it, so it has to be caught here. Paths that are no route
  // under such a reading, other methods and slashes inside the query stay false.
  const std::tuple<std::string_view, std::string_view, bool> cases[] = {
      {"POST", "/api/files/1/commit", false},  // the route itself: gated, not refused
      {"POST", "/api/files/1/commi%74", true},
      {"POST", "/api/files/1/commit/", true},
      {"POST", "/api/files//1/commit", true},
      {"POST", "//api/files/1/commit", true},
      {"POST", "/api/files/1/commit#x", true},
      {"POST", "/api/files/1%2Fcheckout", true},
      {"POST", "/api/locks/1\\release", true},
      {"POST", "/api/locks/1/release/?x=1", true},
      {"post", "/api/files/1/commit", true},
      {"Post", "/api/locks/1/release", true},
      {"POST", "/api/Files/1/Commit", true},
      {"POST", "/API/locks/1/release", true},
      {"POST", "/api/files;x/1/commit", true},
      {"POST", "/api/files/1/checkout;v=2", true},
      {"GET", "/api/files/1/commit/", false},
      {"POST", "/api/files/1/commits", false},
      {"POST", "/api/files/1/history/", false},
      {"POST", "/api/repositories/", false},
      {"POST", "/api/files/1/commit?a=/x/", false},
  };
  for (const auto& [method, target, refused] : cases)
    EXPECT_EQ(route_written_otherwise(method, target), refused) << method << " " << target;
}

TEST(RequestChecks, DotSegmentsPlainOrPercentEncodedInThePathOnly) {
  // A segment counts when it is exactly "." or ".." after one round of decoding, and "/", "\" and
  // their encoded forms all separate segments. So "/api/a%2f..%2fb" holds the segments api, a, ..
  // and b and is caught. "%252e" decodes once to "%2e", which is no dot, and "..." or "a..b" are
  // ordinary names. What follows "?" or "#" is not part of the path.
  const std::pair<std::string_view, bool> cases[] = {
      {"/api/../x", true},
      {"/api/a/./b", true},
      {"/api/a/..", true},
      {"/api/a/.", true},
      {"/api/%2e%2e/x", true},
      {"/api/%2E%2e/x", true},
      {"/api/.%2e/x", true},
      {"/api/%2e/x", true},
      {"/api/a%2f..%2fb", true},
      {"/api/a%2F%2e%2e", true},
      {"/api/a\\..\\b", true},
      {"/api/a%5c..", true},
      {"/api/../x?y=1", true},
      {"/api/repositories", false},
      {"/api/...", false},
      {"/api/.x/y", false},
      {"/api/a..b/c.", false},
      {"/api/%2e%2e%2e", false},
      {"/api/%252e%252e/x", false},  // "%2e%2e" once decoded: no dots
      {"/api/a?path=../x", false},
      {"/api/a?path=%2e%2e", false},
      {"/api/a#/../x", false},
      {"/api//x", false},
  };
  for (const auto& [target, dots] : cases) EXPECT_EQ(has_dot_segment(target), dots) << target;
}

// The slashes come off the end of the server's base URL, because the target brings its own leading
// one. The base's own path is kept, and the target passes through unchanged, so "%2F" in the query
// is not decoded.
TEST(RequestChecks, ForwardUrlDropsTrailingSlashesOnly) {
  EXPECT_EQ(forward_url("https://h:1//", "/api/repositories?q=%2F"), "https://h:1/api/repositories?q=%2F");
  EXPECT_EQ(forward_url("https://h:1/base", "/api/x"), "https://h:1/base/api/x");
}

TEST(RequestChecks, ForwardedHeadersKeepOrderAndRepeatsButNothingOfThisHop) {
  // Besides the fixed names, whatever the Connection header lists must go: "close, X-Gone" takes
  // out "x-gone", matched without regard to case. Authorization and the two headers meant for this
  // service go as well, so a local tool's credentials do not reach the server.
  const api::HeaderList received = {{"Host", "127.0.0.1:1"},       {"X-A", "1"},
                                    {"Connection", "close, X-Gone"}, {"x-gone", "secret"},
                                    {"AUTHORIZATION", "Bearer mine"}, {"X-Local-Token", "t"},
                                    {"X-Quarvell-Account", "k"},      {"Transfer-Encoding", "chunked"},
                                    {"Content-Length", "5"},          {"Keep-Alive", "1"},
                                    {"TE", "trailers"},               {"Trailer", "X-T"},
                                    {"Upgrade", "h2c"},               {"Proxy-Authorization", "Basic x"},
                                    {"Proxy-Connection", "keep-alive"}, {"Expect", "100-continue"},
                                    {"X-A", "2"},                     {"Content-Type", "application/json"}};
  // ElementsAre checks order and number, so this also shows that the two X-A headers are neither
  // merged nor moved.
  EXPECT_THAT(forwarded_request_headers(received),
              ElementsAre(Pair("X-A", "1"), Pair("X-A", "2"), Pair("Content-Type", "application/json")));
  for (const std::string_view name : {"Connection", "keep-alive", "Proxy-Authenticate", "proxy-authorization", "TE",
                                      "Trailers", "Transfer-Encoding", "UPGRADE"}) {
    EXPECT_TRUE(is_hop_by_hop(name)) << name;
  }
  // Content-Length is removed from a forwarded request above, yet it is not hop-by-hop. The
  // request filter therefore drops more than is_hop_by_hop names, and the two lists cannot stand
  // in for each other.
  for (const std::string_view name : {"Set-Cookie", "Content-Length", "Location", "Content-Encoding"}) {
    EXPECT_FALSE(is_hop_by_hop(name)) << name;
  }
}

TEST(RequestChecks, CommitRevisionsTakeEachUsableElement) {
  // Elements that cannot be used are skipped one by one without failing the rest: a missing path
  // or one that is no text, a revision that is a text, a fraction, written with an exponent (1e2),
  // or beyond 64 signed bits, and an element that is no object.
  const auto pairs = commit_revisions(
      R"({"success":true,"data":{"revisions":[{"path":"A.uasset","revision_number":7},{"path":"B","revision_number":1.5},)"
      R"({"revision_number":3},{"path":"C","revision_number":4294967297},{"path":"D","revision_number":-2},)"
      R"({"path":"E","revision_number":1e2},{"path":"F","revision_number":9223372036854775808},)"
      R"({"path":7,"revision_number":1},{"path":"G","revision_number":"5"},[1],{"path":"H","revision_number":2147483648}]}})");
  ASSERT_TRUE(pairs) << pairs.error();
  // Revisions are kept in 32 bits, and larger whole numbers wrap: 4294967297 is 2^32 + 1 and
  // becomes 1, while 2147483648 is 2^31 and becomes INT32_MIN.
  EXPECT_THAT(*pairs, ElementsAre(Pair("A.uasset", 7), Pair("C", 1), Pair("D", -2), Pair("H", INT32_MIN)));
  // There are two kinds of failure: a body that is no JSON, where the parser's own words follow
  // the colon, and JSON without a list at data.revisions. Only the beginning is compared because
  // of those words.
  const std::pair<std::string_view, std::string_view> failures[] = {
      {"<html>", "local-api: commit response was not JSON, snapshots.json not refreshed: "},
      {"", "local-api: commit response was not JSON, snapshots.json not refreshed: "},
      {R"({"data":null})", "local-api: commit response had no data.revisions, snapshots.json not refreshed"},
      {R"({"data":{"revisions":{}}})", "local-api: commit response had no data.revisions, snapshots.json not refreshed"},
      {R"([1,2])", "local-api: commit response had no data.revisions, snapshots.json not refreshed"}};
  for (const auto& [body, text] : failures) EXPECT_THAT(commit_revisions(body).error(), StartsWith(std::string(text)));
  // An empty list is a success with nothing to record, unlike a list that is missing.
  EXPECT_TRUE(commit_revisions(R"({"data":{"revisions":[]}})")->empty());
}

TEST(RequestChecks, ACommitRequestNamesItsPathsItsDeletionsItsHashAndTheChunksOfEachFileItAdds) {
  const std::string h1(64, '1');
  const std::string h2(64, '2');
  // The chunks of A join up: the first covers bytes 0 to 3 and the second starts at 4 with 2
  // bytes, so the file has 6. A deletion may come with an empty chunk list, as D does, or with
  // none, as Sub/E does.
  const auto files = commit_request_files(
      R"({"message":"m","files":[{"path":"A","action":"add","chunks":[{"hash":")" + h1 + R"(","offset":0,"size":4},)"
      R"({"hash":")" + h2 + R"(","offset":4,"size":2,"compressed_size":0}]},{"path":"D","action":"delete","chunks":[]},)"
      R"({"path":"Sub/E","action":"delete"},{"path":"T","action":"add","chunks":[]}]})");
  ASSERT_TRUE(files) << files.error();
  // named holds every path whatever its action; added and deleted divide the same paths between
  // them. T is in added with no chunks, which is how an empty file looks.
  EXPECT_EQ(files->named, (std::set<std::string>{"A", "D", "Sub/E", "T"}));
  ASSERT_EQ(files->added.size(), 2U);
  EXPECT_THAT(files->added.at("A"), ElementsAre(CommitChunk{h1, 0, 4}, CommitChunk{h2, 4, 2}));
  EXPECT_TRUE(files->added.at("T").empty()) << "an empty file";
  EXPECT_EQ(files->deleted, (std::set<std::string>{"D", "Sub/E"}));
  EXPECT_EQ(files->commit_hash, "") << "none given";
  EXPECT_EQ(commit_request_files(R"({"message":"m","commit_hash":"ab12","files":[]})")->commit_hash, "ab12");
  // A commit_hash of null reads the same as one left out.
  EXPECT_EQ(commit_request_files(R"({"message":"m","commit_hash":null,"files":[]})")->commit_hash, "");
}

// A body a server may read otherwise than the client (a key twice, a value
// of another kind, a number not written in digits alone, a path named
// twice or spelled otherwise, a key the client does not read) is one the
// client cannot judge: the reason names what and where.
TEST(RequestChecks, ACommitOrLockBodyTheClientCannotReadAsTheServerDoesGivesItsReason) {
  const std::string h(64, 'a');
  // Offset and size are passed as text and put into the JSON unquoted, so a case can use spellings
  // a number type could not hold, such as "-0", "1e3" or a quoted "0".
  const auto chunk = [&](const std::string& offset, const std::string& size = "1") {
    return R"({"hash":")" + h + R"(","offset":)" + offset + R"(,"size":)" + size + "}";
  };
  const auto with = [](const std::string& files) { return R"({"message":"m","files":[)" + files + "]}"; };
  // Each body is paired with the start of its reason, which gives the place as an index path like
  // files[0].chunks[0].offset. Chunks must follow one another from byte 0: offsets 1 and 0 are
  // reported at the first chunk, and the list is not sorted. In the last case the first chunk ends
  // at 2^64 - 1, so one more byte no longer fits in 64 bits; the sum has to be refused and not
  // wrapped to 0.
  const std::pair<std::string, std::string> commits[] = {
      {"m=1", "not JSON ("},
      {"", "not JSON ("},
      {R"({"message":"m","files":[]} x)", "not JSON ("},
      {R"({"message":"m","files":{}})", "no files list"},
      {R"([{"message":"m","files":[]}])", "it is a list, not an object"},
      {R"({"message":"m"})", "no files list"},
      {R"({"files":[]})", R"(the body has no "message")"},
      {R"({"message":7,"files":[]})", "the body.message is the number 7, not a text"},
      {R"({"message":"m","files":[],"force":true})", R"(the body has the key "force", which is not read here)"},
      {R"({"message":"m","files":[],"files":[{"path":"A","action":"add"}]})", R"(the key "files" twice in one object)"},
      {with(R"({"path":"A","path":"B","action":"add"})"), R"(the key "path" twice in one object)"},
      {with(R"({"path":"A","action":"add","chunks":[{"hash":"h","hash":"i"}]})"), R"(the key "hash" twice in one object)"},
      {with(R"({"path":"A","action":"delete"},7)"), "files[1] is the number 7, not an object"},
      {with(R"({"action":"add"})"), R"(files[0] has no "path")"},
      {with(R"({"path":7,"action":"add"})"), "files[0].path is the number 7, not a text"},
      {with(R"({"path":"A"})"), R"(files[0] has no "action")"},
      {with(R"({"path":"A","action":1})"), "files[0].action is the number 1, not a text"},
      {with(R"({"path":"A","action":"modify"})"), R"(files[0].action is "modify": only "add" and "delete" are read)"},
      {with(R"({"path":"A","action":"Add","chunks":[]})"), R"(files[0].action is "Add")"},
      {with(R"({"path":"A","action":"add","mode":1,"chunks":[]})"), R"(files[0] has the key "mode")"},
      {R"({"message":"m","commit_hash":7,"files":[]})", "its commit_hash is the number 7, not a text"},
      // A path named twice, also in another case, or spelled otherwise.
      {with(R"({"path":"T","action":"add","chunks":[]},{"path":"T","action":"add","chunks":[]})"),
       R"(files[1] names "T", as files[0] does)"},
      {with(R"({"path":"T","action":"add","chunks":[]},{"path":"T","action":"delete"})"),
       R"(files[1] names "T", as files[0] does)"},
      {with(R"({"path":"a/T","action":"delete"},{"path":"A/t","action":"delete"})"),
       R"(files[1] names "A/t" and files[0] "a/T", which a server that ignores case reads as one file)"},
      {with(R"({"path":"./T","action":"delete"})"), R"(files[0] "./T" is not written as plain names)"},
      {with(R"({"path":"a//T","action":"delete"})"), R"(files[0] "a//T" is not written as plain names)"},
      {with(R"({"path":"T/","action":"delete"})"), R"(files[0] "T/" is not written as plain names)"},
      {with(R"({"path":"/T","action":"delete"})"), R"(files[0] "/T" is not written as plain names)"},
      {with(R"({"path":"a\\T","action":"delete"})"), R"(files[0] "a\T" is not written as plain names)"},
      {with(R"({"path":"","action":"delete"})"), R"(files[0] "" is not written as plain names)"},
      // What an added file is made of.
      {with(R"({"path":"C","action":"add"})"), R"(files[0] adds "C" without a "chunks" list)"},
      {with(R"({"path":"C","action":"add","chunks":null})"), "files[0].chunks is null, not a list"},
      {with(R"({"path":"D","action":"delete","chunks":[)" + chunk("0") + "]}"),
       R"(files[0] deletes "D" and lists chunks with it)"},
      {with(R"({"path":"B","action":"add","chunks":[{"hash":")" + h + R"(","offset":0}]})"),
       R"(files[0].chunks[0] has no "size")"},
      {with(R"({"path":"B","action":"add","chunks":[{"offset":0,"size":1}]})"), R"(files[0].chunks[0] has no "hash")"},
      {with(R"({"path":"B","action":"add","chunks":[7]})"), "files[0].chunks[0] is the number 7, not an object"},
      {with(R"({"path":"B","action":"add","chunks":[{"hash":"h1","offset":0,"size":1}]})"),
       R"(files[0].chunks[0].hash "h1" is not a SHA-256 digest in 64 lower-case hex digits)"},
      {with(R"({"path":"B","action":"add","chunks":[{"hash":")" + std::string(64, 'A') + R"(","offset":0,"size":1}]})"),
       "files[0].chunks[0].hash \"" + std::string(64, 'A') + "\" is not a SHA-256 digest"},
      {with(R"({"path":"E","action":"add","chunks":[)" + chunk("-1") + "]}"),
       "files[0].chunks[0].offset is the number -1, not a whole number of 0 or more written in digits"},
      {with(R"({"path":"E","action":"add","chunks":[)" + chunk("-0") + "]}"), "files[0].chunks[0].offset is the number"},
      {with(R"({"path":"E","action":"add","chunks":[)" + chunk("0.0") + "]}"), "files[0].chunks[0].offset is the number 0.0"},
      {with(R"({"path":"E","action":"add","chunks":[)" + chunk("0", "1e3") + "]}"),
       "files[0].chunks[0].size is the number 1000.0, not a whole number"},
      {with(R"({"path":"E","action":"add","chunks":[)" + chunk("0", "18446744073709551616") + "]}"),
       "files[0].chunks[0].size is the number"},
      {with(R"({"path":"E","action":"add","chunks":[)" + chunk(R"("0")") + "]}"),
       "files[0].chunks[0].offset is a text, not a whole number"},
      {with(R"({"path":"E","action":"add","chunks":[{"hash":")" + h + R"(","offset":0,"size":1,"compressed_size":-1}]})"),
       "files[0].chunks[0].compressed_size is the number -1"},
      {with(R"({"path":"E","action":"add","chunks":[{"hash":")" + h + R"(","offset":0,"size":1,"zstd":1}]})"),
       R"(files[0].chunks[0] has the key "zstd", which is not read here)"},
      {with(R"({"path":"E","action":"add","chunks":[)" + chunk("1") + "]}"),
       "files[0].chunks[0] starts at byte 1 where the chunks before it end at byte 0"},
      {with(R"({"path":"E","action":"add","chunks":[)" + chunk("1") + "," + chunk("0") + "]}"),
       "files[0].chunks[0] starts at byte 1 where the chunks before it end at byte 0"},
      {with(R"({"path":"E","action":"add","chunks":[)" + chunk("0", "18446744073709551615") + "," +
            chunk("18446744073709551615") + "]}"),
       "files[0].chunks[1] ends past the largest size a file can have"},
  };
  for (const auto& [body, reason] : commits) {
    const auto read = commit_request_files(body);
    // Stops before error() is asked of a body that was read after all; the body in the message
    // tells which case it was.
    ASSERT_FALSE(read) << body;
    EXPECT_THAT(read.error(), StartsWith(reason)) << body;
  }
  // Objects apart may use the same keys.
  EXPECT_TRUE(commit_request_files(with(R"({"path":"A","action":"delete"},{"path":"B","action":"delete"})")));

  EXPECT_EQ(lock_request_paths(R"({"paths":["A","B"]})"), (std::vector<std::string>{"A", "B"}));
  // Naming no paths is a readable request and gives an empty list, which must stay distinct from a
  // body that could not be read.
  EXPECT_EQ(lock_request_paths(R"({"paths":[]})"), std::vector<std::string>{});
  // The rules are those of the commit body: one object and nothing after it, no key twice, no
  // unknown key, and no path that is repeated, differs from another only in case, or is not
  // written as plain names.
  for (const std::string_view body :
       {"", "paths=A", R"({"paths":"A"})", R"({"paths":[7]})", R"({"paths":["A"],"paths":["B"]})", R"({})",
        R"({"paths":["A"]} {})", R"({"paths":["A","B"],"other":1})", R"([["A"]])", R"({"paths":["A","A"]})",
        R"({"paths":["A","a"]})", R"({"paths":["./A"]})", R"({"paths":["A/"]})", R"({"paths":[""]})"})
    EXPECT_FALSE(lock_request_paths(body)) << body;
}

// A file a routed commit added gets a baseline only when the client reads
// exactly the bytes of the commit's chunks there, from its first byte to
// its last.
std::string upper(std::string text) {
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, and char may be signed.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(RequestChecks, ACommittedFileIsTakenOnlyWhenItHoldsExactlyTheChunksCommitted) {
  testing::TempDir dir;
  const fs::path root = dir.path();
  std::ofstream(root / "A.uasset") << "hello world";
  std::ofstream(root / "empty.txt");
  // The file holds 11 bytes with no line end: "hello" fills bytes 0 to 4 and " world", with its
  // space, bytes 5 to 10. The cases below are built on this split.
  const std::string hello = storage::sha256_hex("hello", 5);
  const std::string world = storage::sha256_hex(" world", 6);
  struct Case {
    const char* name;
    std::string path;
    std::vector<CommitChunk> chunks;
    bool taken;
  };
  // The chunks must cover the file without gap or rest. {0, 5} alone leaves 6 of the 11 bytes
  // uncovered, and {5, 7} would end at byte 12. Digests match in either letter case here, although
  // commit_request_files accepts only lower case. A missing file is refused even with no chunks,
  // so it does not pass for an empty one, and a path that leads out of the root is refused as
  // well.
  const Case cases[] = {
      {"its chunks in order", "A.uasset", {{hello, 0, 5}, {world, 5, 6}}, true},
      {"digests in upper case", "A.uasset", {{upper(hello), 0, 5}, {world, 5, 6}}, true},
      {"an empty file, no chunks", "empty.txt", {}, true},
      {"the end missing", "A.uasset", {{hello, 0, 5}}, false},
      {"a gap", "A.uasset", {{hello, 0, 5}, {world, 6, 6}}, false},
      {"past the end", "A.uasset", {{hello, 0, 5}, {world, 5, 7}}, false},
      {"other bytes", "A.uasset", {{world, 0, 5}, {world, 5, 6}}, false},
      {"missing", "gone.uasset", {}, false},
      {"outside the workspace", "../A.uasset", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_committed_file(root, c.path, 3, c.chunks);
    ASSERT_EQ(read.has_value(), c.taken);
    if (!c.taken) continue;
    EXPECT_EQ(read->path, c.path);
    EXPECT_EQ(read->revision, 3);
    // The stamp has to be that of the file on disk, and the content hash below covers the whole
    // file, not its single chunks. Path and revision are handed through as given.
    EXPECT_EQ(read->read.stamp(), followed_stamp_of(root / c.path));
    EXPECT_EQ(read->content_hash, content_hash_of_file(root / c.path));
  }
}

// ---- workspace lookup ------------------------------------------------------------

// A local tool's request acts as one account (named, else the active one)
// on one workspace of that account: the open ones decide, then the known
// ones, then the account's own settings; a workspace's account is the one
// its record names, else the active one, on that account's server.
class WorkspaceLookupTest : public ::testing::Test {
 protected:
  // Builds a record with only the fields the lookup tests set. The root serves as workspace id as
  // well, so records with the same root stand for the same workspace.
  static state::Repository ws(std::string id, std::string key, std::string server, std::string root) {
    state::Repository r;
    // Has to come before root is moved into local_path below; after the move its content is
    // unspecified.
    r.workspace_id = root;
    r.id = std::move(id);
    r.account_key = std::move(key);
    r.server_url = std::move(server);
    r.local_path = std::move(root);
    return r;
  }
  void SetUp() override {
    s.dirs = state::UserDirs::with_home(home.path());
    // ann and cay are on one server, spelled differently: cay's URL has an upper-case host and a
    // trailing slash. The lookup has to see these as equal while still keeping the two accounts
    // apart.
    s.accounts[ann] = {"https://a.test:1", "ann", "t1", testing::user_named("ann")};
    s.accounts[bob] = {"https://b.test:2/", "bob", "t2", testing::user_named("bob")};
    s.accounts[cay] = {"https://A.test:1/", "cay", "t3", testing::user_named("cay")};
    s.active_account_key = ann;
  }
  // The roots found for `account`, and the refusal's status (0: none).
  std::pair<std::vector<std::string>, int> find(std::string_view repo, std::string_view account) {
    // The lookup has two steps. find_account_workspace searches the lists in memory; when it sets
    // scoped, the account's settings file still has to be searched, and the result is put into
    // found before one_workspace judges it.
    WorkspaceLookup lookup = find_account_workspace(s, repo, account);
    if (lookup.scoped) lookup.found = find_in_scoped_settings(s.dirs, *lookup.scoped, repo);
    std::vector<std::string> roots;
    for (const state::Repository& r : lookup.found) {
      roots.push_back(r.local_path.string());
      // An unkeyed record must come back with the account filled in; otherwise the caller would
      // act on a record that names nobody.
      EXPECT_EQ(r.account_key, account) << "the gate acts as the account whose token goes";
    }
    // one_workspace turns the list into a single record or a refusal: 404 for none and 409 for
    // more than one.
    const auto one = one_workspace(lookup, repo);
    return {roots, one ? 0 : one.error().status};
  }
  testing::TempDir home;
  state::AppState s;
  std::string ann = "a.test_1|ann";
  std::string bob = "b.test_2|bob";
  std::string cay = "a.test_1|cay";
};

TEST_F(WorkspaceLookupTest, OneWorkspaceOfTheAccountFromTheFirstTierThatHoldsAny) {
  using Roots = std::vector<std::string>;
  struct Case {
    const char* name;
    std::vector<state::Repository> open;
    std::vector<state::Repository> known;
    std::string account;
    Roots found;
    int refusal;
  };
  // The first tier with a match decides, and later ones are not mixed in: two open workspaces give
  // 409 although one is known. "7" and "07" count as one repository. A record without a folder is
  // passed over, so the known one is found. An unkeyed record on bob's server belongs to nobody:
  // it would be the active account's, and ann is on another server, so even bob gets 404.
  const Case cases[] = {
      {"open and known alike: the open one", {ws("7", ann, "https://a.test:1", "/o")},
       {ws("7", ann, "https://a.test:1", "/k")}, ann, {"/o"}, 0},
      {"none open: the known one", {ws("8", ann, "https://a.test:1", "/o")}, {ws("7", ann, "https://a.test:1", "/k")},
       ann, {"/k"}, 0},
      {"two open", {ws("7", ann, "https://a.test:1", "/o1"), ws("07", ann, "https://a.test:1", "/o2")},
       {ws("7", ann, "https://a.test:1", "/k")}, ann, {"/o1", "/o2"}, 409},
      {"two known, none open", {}, {ws("7", ann, "https://a.test:1", "/k1"), ws("7", ann, "https://a.test:1/", "/k2")},
       ann, {"/k1", "/k2"}, 409},
      {"one workspace in both lists", {ws("7", ann, "https://a.test:1", "/o")},
       {ws("7", ann, "https://a.test:1", "/o")}, ann, {"/o"}, 0},
      {"an unkeyed record is the active account's", {ws("7", "", "https://a.test:1", "/u")}, {}, ann, {"/u"}, 0},
      {"an unkeyed record is no other account's of that server", {ws("7", "", "https://a.test:1", "/u")}, {}, cay,
       {}, 404},
      {"another account's of that server is not this one's", {ws("7", cay, "https://a.test:1", "/c")},
       {ws("7", cay, "https://a.test:1", "/c2")}, ann, {}, 404},
      {"... but is its own", {ws("7", cay, "https://a.test:1", "/c"), ws("7", ann, "https://a.test:1", "/a")}, {}, cay,
       {"/c"}, 0},
      {"a record of the account on another server", {ws("7", ann, "https://b.test:2", "/b")}, {}, ann, {}, 404},
      {"an unkeyed record on another server than the active account's", {ws("7", "", "https://b.test:2", "/u")}, {},
       bob, {}, 404},
      {"a workspace with no folder", {ws("7", ann, "https://a.test:1", "")}, {ws("7", ann, "https://a.test:1", "/k")},
       ann, {"/k"}, 0},
      {"another repository", {ws("70", ann, "https://a.test:1", "/o")}, {}, ann, {}, 404},
      {"an account not signed in", {ws("7", "x|y", "https://a.test:1", "/o")}, {}, "x|y", {}, 404},
  };
  for (const Case& c : cases) {
    // Both lists are replaced for each case, so nothing carries over. No settings file exists in
    // this home, so the last tier adds nothing and a miss ends in 404.
    s.open_workspaces = c.open;
    s.known_workspaces = c.known;
    EXPECT_EQ(find("7", c.account), std::pair(c.found, c.refusal)) << c.name;
  }
}

TEST_F(WorkspaceLookupTest, TheRefusalOfMoreThanOneNamesEach) {
  s.open_workspaces = {ws("7", ann, "https://a.test:1", "/games/one"), ws("7", ann, "https://a.test:1", "/games/two")};
  const auto open = one_workspace(find_account_workspace(s, "7", ann), "7");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().status, 409);
  EXPECT_EQ(open.error().text,
            R"(repository 7 is open in more than one workspace of this account ("/games/one", "/games/two"): the )"
            "client cannot tell which one the engine runs in; close all but that one and try again");
  // The same two records are moved from open to known, in this order because clearing first would
  // leave nothing to copy. The refusal is still 409, but its advice changes: there is nothing to
  // close, so the user is told to open one.
  s.known_workspaces = s.open_workspaces;
  s.open_workspaces.clear();
  const auto known = one_workspace(find_account_workspace(s, "7", ann), "7");
  ASSERT_FALSE(known);
  EXPECT_THAT(known.error().text, ::testing::HasSubstr("and none is open: open the one the engine runs in"));
  const auto none = one_workspace(find_account_workspace(s, "8", ann), "8");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().status, 404);
  EXPECT_EQ(none.error().text, "no local workspace matches this account + repo");
}

TEST_F(WorkspaceLookupTest, TheActingAccountIsTheNamedOneElseTheActiveOne) {
  EXPECT_EQ(acting_account(s, std::nullopt), ann);
  EXPECT_EQ(acting_account(s, bob), bob);
  // A named account that is not signed in gives no account at all. Falling back to the active one
  // would run the request under an account the caller did not ask for.
  EXPECT_EQ(acting_account(s, std::string("x|y")), std::nullopt);
  s.active_account_key.reset();
  EXPECT_EQ(acting_account(s, std::nullopt), std::nullopt);
  // An active key that no longer matches a signed-in account counts as none, just like an unset
  // one.
  s.active_account_key = "gone|z";
  EXPECT_EQ(acting_account(s, std::nullopt), std::nullopt);
}

// The server reads the id in a request's path as a number: "07" is
// repository 7, so the workspace of 7 is the one it concerns.
TEST_F(WorkspaceLookupTest, RepositoryIdsAreComparedAsNumbers) {
  // One id is a number and the other is not, because the comparison has two ways: by value when
  // both are plain decimal numbers, otherwise as text. So "07" finds "7", but "x01" does not find
  // "x1".
  s.open_workspaces = {ws("7", bob, "https://b.test:2", "/seven"), ws("x1", bob, "https://b.test:2", "/text")};
  EXPECT_EQ(find("07", bob).first, std::vector<std::string>{"/seven"});
  EXPECT_EQ(find("x1", bob).first, std::vector<std::string>{"/text"});
  for (const std::string_view other : {"+7", "7 ", "70", "x01", ""})
    EXPECT_EQ(find(other, bob).second, 404) << other;
  // 2^64 - 1 still fits in 64 bits, so the leading zero is ignored. The next number does not fit,
  // and as texts the two differ by that zero.
  EXPECT_TRUE(same_repository_id("18446744073709551615", "018446744073709551615"));
  EXPECT_FALSE(same_repository_id("18446744073709551616", "018446744073709551616")) << "too large: as text";
}

TEST_F(WorkspaceLookupTest, LastTheAccountsOwnSettingsAreSearched) {
  // Neither list in memory holds "r", so the lookup only names the settings to search, in scoped,
  // and leaves reading the file to the caller.
  const auto lookup = find_account_workspace(s, "r", bob);
  ASSERT_TRUE(lookup.found.empty());
  ASSERT_TRUE(lookup.scoped);
  EXPECT_EQ(lookup.tier, WorkspaceTier::Settings);
  EXPECT_TRUE(find_in_scoped_settings(s.dirs, *lookup.scoped, "r").empty());  // no file: no match
  // The file is saved for bob's server without the trailing slash his account's URL has, and the
  // lookup must find it all the same.
  state::AppConfig scoped = state::default_config(s.dirs);
  scoped.default_server_url = "https://b.test:2";
  scoped.default_username = "bob";
  // Of the three records only the last is bob's: the first is on another server and the second
  // names ann. An unkeyed record in this file goes to the account the file belongs to, although
  // ann is the active one; in the open and known lists it would be hers.
  scoped.recent_repositories = {ws("r", "", "https://elsewhere:9", "/wrong-server"),
                                ws("r", ann, "https://b.test:2", "/another-accounts"),
                                ws("r", "", "https://b.test:2", "/scoped")};
  ASSERT_TRUE(state::save_config(s.dirs, scoped));
  EXPECT_EQ(find("r", bob), std::pair(std::vector<std::string>{"/scoped"}, 0));
  // A second match in the settings, this time keyed and with a trailing slash in its URL, makes
  // the choice ambiguous, so this tier too answers with 409 instead of taking the first.
  scoped.recent_repositories.push_back(ws("r", bob, "https://b.test:2/", "/scoped-too"));
  ASSERT_TRUE(state::save_config(s.dirs, scoped));
  EXPECT_EQ(find("r", bob), std::pair(std::vector<std::string>{"/scoped", "/scoped-too"}, 409));
}

}  // namespace
}  // namespace quarvell::local_api
