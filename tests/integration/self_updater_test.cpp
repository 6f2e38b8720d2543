// The client's own updater against a vendor double on loopback HTTPS
// (reached through the test variables): the feed, the download with its
// progress, the minisign signature checked with key pairs made here, and the
// executable replaced only by a verified program; every failure leaves the
// program's folder as it was.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fake_server/collab.h"
#include "fake_server/fake_server.h"
#include "main/app_context.h"
#include "main/minisign.h"
#include "main/page_router.h"
#include "main/self_updater.h"
#include "main/task_pool.h"
#include "state/app_state.h"
#include "integration/vendor_double.h"
#include "core/leftovers.h"
#include "support/minisign_signer.h"
#include "support/run_records.h"
#include "support/stub_shell.h"
#include "support/temp_dir.h"
#include "support/wait_on.h"

namespace quarvell::testing {
namespace {

namespace fs = std::filesystem;
using app::UpdateProgress;

// ---------------------------------------------------------------------------
// Signatures

TEST(MinisignSignature, OnlyTheTrustedKeysSignatureOfTheWholeFileIsAccepted) {
  const SigningKey trusted("KEY-0001");
  const SigningKey other("KEY-0002");
  // Shares its id with `trusted` but is a key pair of its own, so comparing ids cannot tell the
  // two apart and only the signature check itself can refuse it.
  const SigningKey same_id_other_key("KEY-0001");
  const auto key = app::read_minisign_public_key(trusted.public_key_file_base64());
  ASSERT_TRUE(key.has_value()) << error_message(key.error());
  const std::string file = "the new program";

  // Signs properly, then changes nothing but the trusted comment. The signature over the file
  // still holds, so the refusal has to come from the check that covers the comment. Both
  // timestamps are 20 characters long (10 for `timestamp:`, 10 digits), so the rest of the text
  // keeps its place; if the signer's timestamp were not found, `replace` would throw on `npos`.
  const auto with_comment_swapped = [&](bool prehashed) {
    std::string sig = trusted.sign_file(file, prehashed);
    const std::size_t at = sig.find("timestamp:1700000000");
    sig.replace(at, 20, "timestamp:1900000000");
    return sig;
  };
  // One signature text checked against one file content. `error` is a part of the expected
  // message, looked up with `find`, so a case need not spell out the whole detail.
  struct Case {
    const char* name;
    std::string signature;
    std::string data;
    const char* error;  // empty: accepted
  };
  const std::vector<Case> cases{
      {"over the file", trusted.sign_file(file, false), file, ""},
      {"over its BLAKE2b-512 hash", trusted.sign_file(file, true), file, ""},
      {"with Windows line ends", [&] {
         std::string crlf;
         // Each `\n` becomes `\r\n` and every other character is copied as it is; both arms build
         // a std::string so that the conditional has one type.
         for (char c : trusted.sign_file(file, true)) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return crlf;
       }(), file, ""},
      {"tampered file", trusted.sign_file(file, false), "the new programme", "the file does not match its signature"},
      {"tampered file, prehashed", trusted.sign_file(file, true), file + "\n", "the file does not match its signature"},
      {"truncated file", trusted.sign_file(file, true), file.substr(0, 7), "the file does not match its signature"},
      {"another key", other.sign_file(file, true), file, "made with the key"},
      {"another key claiming the trusted id", same_id_other_key.sign_file(file, false), file,
       "the file does not match its signature"},
      {"trusted comment changed", with_comment_swapped(true), file, "the trusted comment does not match"},
      {"not a signature file", "RWQ=\n", file, "not a minisign signature file"},
      {"empty", "", file, "not a minisign signature file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The program as the updater checks it: a file it received.
    const int fd = ::memfd_create("program", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Writing leaves the descriptor's offset at the end of the data, and it is handed on without a
    // rewind. The accepted cases therefore also require the check to read from the start of the
    // file by itself.
    ASSERT_EQ(::write(fd, c.data.data(), c.data.size()), static_cast<ssize_t>(c.data.size()));
    const Result<void> verified = app::verify_minisign_file(*key, c.signature, fd);
    ::close(fd);
    if (*c.error == '\0') {
      EXPECT_TRUE(verified.has_value()) << error_message(verified.error());
    } else {
      ASSERT_FALSE(verified.has_value());
      // `error()` is read only after the assertion above has shown there is one. The kind is the
      // same for every refused case, so the text is what tells a wrong key from a changed file or
      // comment.
      EXPECT_EQ(verified.error().kind, ErrorKind::InvalidResponse);
      EXPECT_NE(verified.error().detail.find(c.error), std::string::npos) << verified.error().detail;
    }
  }
}

TEST(MinisignSignature, TheReleaseKeyOfTheContextIsAMinisignKey) {
  const auto context = app::build_app_context({});
  ASSERT_TRUE(context.has_value());
  // 152 Base64 characters are 38 groups of four, at most 114 bytes: a whole key file with its
  // comment line, not the bare key.
  EXPECT_EQ(context->updater.pubkey.size(), 152u);
  const auto key = app::read_minisign_public_key(context->updater.pubkey);
  ASSERT_TRUE(key.has_value()) << error_message(key.error());
  EXPECT_EQ(app::minisign_key_id_text(key->key_id), "644A3F1B682DA8CE") << "the id its comment line names";
  EXPECT_FALSE(app::read_minisign_public_key("not base64!").has_value());
  // Both Base64 layers decode here and the inner text starts with the right `Ed` tag, but it holds
  // 5 bytes where a minisign public key has 42 (2 for the algorithm, 8 for the id, 32 for the
  // key). The length has to be checked, not just the encoding.
  EXPECT_FALSE(app::read_minisign_public_key(base64("untrusted comment: x\n" + base64("Ed123") + "\n")).has_value());
}

TEST(UpdateVersions, ComparedAsSemanticVersions) {
  // `order` is the sign of `a` against `b`: -1 older, 0 equal, 1 newer. It is `nullopt` when there
  // is no order because `a` is not a full version.
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> order;
  };
  // The rows separate number order from text order: 1.6.9 is older than 1.6.86 because 9 < 86,
  // though as text it would sort later, and beta.11 follows beta.2 likewise. A pre-release comes
  // before its release, a numeric identifier before a worded one, and build data after `+` does
  // not count. A missing part, a leading zero, an empty pre-release or a plain word gives no order
  // at all.
  for (const Case& c : std::vector<Case>{{"1.6.87", "1.6.86", 1},
                                         {"1.6.86", "1.6.86", 0},
                                         {"v1.6.86", "1.6.86", 0},
                                         {"1.6.9", "1.6.86", -1},
                                         {"1.10.0", "1.9.99", 1},
                                         {"2.0.0", "1.99.99", 1},
                                         {"1.7.0-beta.2", "1.7.0", -1},
                                         {"1.7.0-beta.11", "1.7.0-beta.2", 1},
                                         {"1.7.0-beta", "1.7.0-alpha.1", 1},
                                         {"1.7.0-1", "1.7.0-rc", -1},
                                         {"1.7.0+build.5", "1.7.0", 0},
                                         {"1.7", "1.6.86", std::nullopt},
                                         {"1.07.0", "1.6.86", std::nullopt},
                                         {"1.7.0-", "1.6.86", std::nullopt},
                                         {"latest", "1.6.86", std::nullopt}}) {
    EXPECT_EQ(app::compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
  }
}

// ---------------------------------------------------------------------------
// Against the vendor double

// Every file of the folder with its content and mode.
std::map<std::string, std::string> folder(const fs::path& root) {
  // Keyed by name, so two snapshots compare equal whatever order the directory is read in.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(root)) {
    // `lstat` describes a symbolic link itself instead of its target, so replacing a link with a
    // regular file shows up as a change of mode.
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    // The mode includes the type bits: a regular file with 0755 holding `old program` is recorded
    // as `33261:old program` (32768 + 493). Folders and links get the mode alone, so a link's
    // target is not compared.
    files[entry.path().filename().string()] =
        std::to_string(st.st_mode) + ":" + (S_ISREG(st.st_mode) ? read_text(entry.path()) : std::string());
  }
  return files;
}

// Gives each test its own vendor double, temporary folder and key pair, and an updater that trusts
// that key. A test usually calls `publish`, then `check` for the offer, then `install`; `folder`
// snapshots taken around `install` show whether it left anything behind.
class SelfUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = fake_server::FakeServer::start({});
    ASSERT_TRUE(started.has_value()) << started.error();
    vendor = std::move(*started);
    state::AppState state;
    // `state` starts empty and is prepared here, before its release host and extra roots go into
    // the updater's configuration below.
    ASSERT_TRUE(use_vendor_double(state, *vendor, scratch.path()).has_value());

    auto context = app::build_app_context({});
    ASSERT_TRUE(context.has_value());
    // Replaces the built-in release key with the test's own. This has to come before
    // `updater_config` reads the context, or no signature made here would be accepted.
    context->updater.pubkey = key.public_key_file_base64();
    fs::create_directories(install_dir());
    write_text(executable(), "old program");
    // Set explicitly because the success test expects the new program to carry the same 0755.
    fs::permissions(executable(), fs::perms(0755));
    // A neighbour the updater has no business with; the folder snapshots would show it changed or
    // gone.
    write_text(install_dir() / "other-file", "kept");
    updater = std::make_unique<app::SelfUpdater>(
        app::updater_config(*context, state.release_host, state.release_host_extra_roots, executable()));
  }
  void TearDown() override { vendor->stop(); }

  fs::path install_dir() const { return scratch.path() / "opt" / "quarvell"; }
  fs::path executable() const { return install_dir() / "quarvell"; }

  // Publishes `program` as release `version`, signed with `signer`.
  void publish(const std::string& version, const std::string& program, const SigningKey& signer,
               const std::string& platform = app::host_update_platform()) {
    // Stores the program under its versioned name, then the feed that points to it. The feed's
    // `signature` is the text of the prehashed signature file, Base64-encoded once more as a
    // whole. Publishing again puts a new feed at the same address, so the last call decides what
    // `check` sees.
    fake_server::set_vendor_file(vendor->state(), "/downloads/client/quarvell-" + version, program);
    fake_server::set_vendor_file(
        vendor->state(), "/downloads/client/latest.json",
        R"({"version":")" + version + R"(","notes":"Faster sync.","pub_date":"2026-12-01T10:00:00Z","platforms":{")" +
            platform + R"(":{"url":")" + vendor->base_url() + "/downloads/client/quarvell-" + version +
            R"(","signature":")" + base64(signer.sign_file(program, true)) + R"("}}})");
  }

  // Three outcomes: an error when the feed fails, an empty optional when there is nothing to
  // offer, and an offer otherwise. Tests must look at both layers before using the offer.
  Result<std::optional<app::UpdateOffer>> check(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return updater->check(timeout);
  }

  // Appends each progress report to `steps` in the order it arrives. Nothing clears the list, so a
  // second install in the same test would add to the first one's reports.
  Result<void> install(const app::UpdateOffer& offer) {
    return updater->download_and_install(offer, [this](const UpdateProgress& step) { steps.push_back(step); });
  }

  // Members are destroyed in reverse order: the updater goes before the double it talks to, and
  // this folder goes after both.
  TempDir scratch{"quarvell-self-update"};
  SigningKey key{"RELEASE1"};
  std::unique_ptr<fake_server::FakeServer> vendor;
  std::unique_ptr<app::SelfUpdater> updater;
  std::vector<UpdateProgress> steps;
};

TEST_F(SelfUpdaterTest, TheFeedOffersOnlyANewerReleaseForThisPlatform) {
  auto none = check();
  ASSERT_TRUE(none.has_value()) << error_message(none.error());
  EXPECT_FALSE(none->has_value()) << "a feed without a release (204) offers nothing";
  EXPECT_EQ(vendor->requests().back().target, "/downloads/client/latest.json");

  // The same version the client reports as its own, so there is nothing to update to.
  publish("1.6.86", "same", key);
  auto same = check();
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(same->has_value());

  // The version is newer, but the feed's `platforms` names only linux-sparc. A release without an
  // entry for the host counts as no offer, not as an error.
  publish("1.7.0", "other platform", key, "linux-sparc");
  auto elsewhere = check();
  ASSERT_TRUE(elsewhere.has_value());
  EXPECT_FALSE(elsewhere->has_value());

  publish("1.7.0", "newer", key);
  auto newer = check();
  ASSERT_TRUE(newer.has_value()) << error_message(newer.error());
  ASSERT_TRUE(newer->has_value());
  EXPECT_EQ((*newer)->current_version, "1.6.86");
  EXPECT_EQ((*newer)->version, "1.7.0");
  EXPECT_EQ((*newer)->date, "2026-12-01T10:00:00Z");
  EXPECT_EQ((*newer)->body, "Faster sync.");
  EXPECT_EQ((*newer)->url, vendor->base_url() + "/downloads/client/quarvell-1.7.0");
}

TEST_F(SelfUpdaterTest, AFeedThatFailsIsTheChecksError) {
  // Valid JSON whose version cannot be compared: this must be an error, since an empty answer
  // would look like being up to date.
  fake_server::set_vendor_file(vendor->state(), "/downloads/client/latest.json", R"({"version":"soon"})");
  auto not_version = check();
  ASSERT_FALSE(not_version.has_value());
  EXPECT_EQ(not_version.error(), invalid_response("update feed: `soon` is not a version"));

  // Here the version field is missing altogether. Only the kind of error is checked, not its
  // wording.
  fake_server::set_vendor_file(vendor->state(), "/downloads/client/latest.json", R"({"platforms":{}})");
  auto unreadable = check();
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().kind, ErrorKind::InvalidResponse);

  // `times = 1` makes the fault answer a single request, so it does not reach the check that
  // follows.
  vendor->add_fault({.path_pattern = "/downloads/client/latest.json", .status = 503, .times = 1});
  auto refused = check();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), server_error("update feed HTTP 503 Service Unavailable"));

  // A feed that never answers: the page's time limit ends the check.
  vendor->add_fault({.path_pattern = "/downloads/client/latest.json", .kind = fake_server::FaultKind::Delay,
                     .delay = std::chrono::seconds(20), .times = 1});
  // The limit of 300 ms is far below the 20 s delay, so only the time limit can end this check
  // early; the message repeats the limit it was given.
  auto silent = check(std::chrono::milliseconds(300));
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error(), network_error("the update feed did not answer within 300 ms")) << error_message(silent.error());
}

TEST_F(SelfUpdaterTest, AVerifiedProgramReplacesTheExecutableAndTheOldOneIsKeptUntilTheNextStart) {
  // 307200 bytes, which the progress reports must add up to exactly below.
  const std::string program(300 * 1024, 'p');
  publish("1.7.0", program, key);
  auto offer = check();
  ASSERT_TRUE(offer.has_value() && offer->has_value());

  const Result<void> installed = install(**offer);
  ASSERT_TRUE(installed.has_value()) << error_message(installed.error());
  EXPECT_EQ(read_text(executable()), program);
  EXPECT_EQ(fs::status(executable()).permissions(), fs::perms(0755));
  EXPECT_EQ(read_text(app::update_backup_path(executable())), "old program");
  auto files = folder(install_dir());
  // The three are the new program, the backup of the old one and `other-file`; a part file left
  // behind would make four.
  EXPECT_EQ(files.size(), 3u) << "no temporary file is left";

  // Started, at least one Progress, and Finished.
  ASSERT_GE(steps.size(), 3u);
  EXPECT_EQ(steps.front().kind, UpdateProgress::Kind::Started);
  EXPECT_EQ(steps.front().content_length, program.size());
  EXPECT_EQ(steps.back().kind, UpdateProgress::Kind::Finished);
  std::uint64_t received = 0;
  // Skips the first and last reports, which were checked above: with four steps it visits 1 and 2.
  // Writing `i + 1 < size` avoids subtracting from an unsigned size.
  for (std::size_t i = 1; i + 1 < steps.size(); ++i) {
    EXPECT_EQ(steps[i].kind, UpdateProgress::Kind::Progress);
    received += steps[i].chunk_length;
  }
  EXPECT_EQ(received, program.size());

  // The part of the next start that drops the backup, called directly. It must leave the new
  // program alone.
  app::clear_update_backup(executable());
  EXPECT_FALSE(fs::exists(app::update_backup_path(executable())));
  EXPECT_EQ(read_text(executable()), program);
}

TEST_F(SelfUpdaterTest, ADownloadThatStallsWithoutALengthReportsWhatCameAndFails) {
  const std::string program = "small program";
  publish("1.7.0", program, key);
  // The offer is fetched before the fault is added. The fault's `{name}` pattern covers
  // `latest.json` as well, and with `times = 1` the feed request would use it up and the download
  // would then succeed.
  auto offer = check();
  ASSERT_TRUE(offer.has_value() && offer->has_value());
  // The double sends five bytes, holds, then closes without ending the body.
  vendor->add_fault({.path_pattern = "/downloads/client/{name}", .kind = fake_server::FaultKind::Stall,
                     .truncate_after = 5, .times = 1, .chunked = true, .hold = std::chrono::seconds(1)});
  const auto before = folder(install_dir());
  const Result<void> stalled = install(**offer);
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error().kind, ErrorKind::NetworkError) << error_message(stalled.error());
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.front().kind, UpdateProgress::Kind::Started);
  // A chunked answer carries no length, so Started has to report it as unknown rather than as
  // zero.
  EXPECT_FALSE(steps.front().content_length.has_value());
  // What came before the stall is reported at once, not held for later.
  std::uint64_t received = 0;
  for (const UpdateProgress& step : steps)
    if (step.kind == UpdateProgress::Kind::Progress) received += step.chunk_length;
  // Five of the 13 bytes of `small program` were sent before the hold, and those five must have
  // been reported although the download failed.
  EXPECT_EQ(received, 5u);
  EXPECT_EQ(folder(install_dir()), before);
}

// The faults enter at different points: WrongKey when the release is published, Tampered and
// Truncated in what the double serves after the check, and the other three in the test's copy of
// the offer.
enum class Fault { Tampered, WrongKey, Truncated, NotFound, BadSignatureText, PlainHttp };

// `name` becomes the suffix of the test's name, so it must be unique and made of letters, digits
// or underscores. `detail` is a part of the expected message, not all of it.
struct FailureCase {
  const char* name;
  Fault fault;
  ErrorKind kind;
  const char* detail;
};

class InstallFailure : public SelfUpdaterTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(InstallFailure, LeavesTheProgramsFolderAsItWas) {
  const FailureCase& c = GetParam();
  const std::string program(200 * 1024, 'n');
  const SigningKey stranger("STRANGER");
  // The wrong key has to be chosen here because the signature travels in the feed; program and
  // feed are otherwise in order.
  publish("1.7.0", program, c.fault == Fault::WrongKey ? stranger : key);
  auto offer = check();
  ASSERT_TRUE(offer.has_value() && offer->has_value());
  // A copy, so that the cases below can spoil its address or signature.
  app::UpdateOffer given = **offer;
  switch (c.fault) {
    case Fault::Tampered:
      // Only the program changes, by one byte at the end; the offer already holds the signature of
      // the original.
      fake_server::set_vendor_file(vendor->state(), "/downloads/client/quarvell-1.7.0", program + "!");
      break;
    case Fault::Truncated:
      // Added after the check for the same reason as the stall above: the pattern would match the
      // feed too. The body breaks off after 1000 of 204800 bytes, and the case expects a network
      // error, not a signature mismatch.
      vendor->add_fault({.path_pattern = "/downloads/client/{name}", .kind = fake_server::FaultKind::Truncate,
                         .truncate_after = 1000, .times = 1});
      break;
    // An address nothing was published at, so the double answers 404.
    case Fault::NotFound: given.url += "-missing"; break;
    case Fault::BadSignatureText: given.signature = "%%%"; break;
    // Swaps the first five characters, `https`, for `http`; the host, port and path stay the same.
    case Fault::PlainHttp: given.url.replace(0, 5, "http"); break;
    // Already in effect since `publish`.
    case Fault::WrongKey: break;
  }
  const auto before = folder(install_dir());

  const Result<void> installed = install(given);
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().kind, c.kind);
  // Matches a part of the message, since some cases, such as the truncated download, fix only the
  // prefix and leave the rest to the transport's own wording.
  EXPECT_NE(installed.error().detail.find(c.detail), std::string::npos) << installed.error().detail;
  EXPECT_EQ(folder(install_dir()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallFailure,
    ::testing::Values(
        FailureCase{"TamperedProgram", Fault::Tampered, ErrorKind::InvalidResponse,
                    "update signature: the file does not match its signature"},
        FailureCase{"SignedByAnotherKey", Fault::WrongKey, ErrorKind::InvalidResponse, "update signature: made with the key"},
        FailureCase{"TruncatedDownload", Fault::Truncated, ErrorKind::NetworkError, "update download: "},
        FailureCase{"MissingProgram", Fault::NotFound, ErrorKind::ServerError, "update download HTTP 404 Not Found"},
        FailureCase{"SignatureNotBase64", Fault::BadSignatureText, ErrorKind::InvalidResponse,
                    "update signature: not Base64"},
        FailureCase{"PlainHttpAddress", Fault::PlainHttp, ErrorKind::InvalidResponse, "is not an HTTPS address"}),
    [](const auto& row) { return std::string(row.param.name); });

// The download address answers with a redirect to plain HTTP, where a
// second double serves the very program, validly signed.
TEST_F(SelfUpdaterTest, ARedirectToPlainHttpIsRefusedBeforeAnythingIsFetchedThere) {
  const std::string program(100 * 1024, 'r');
  publish("1.7.0", program, key);
  auto plain = fake_server::FakeServer::start({.transport = fake_server::Transport::Http});
  ASSERT_TRUE(plain.has_value()) << plain.error();
  // The right program is waiting at the redirect's target, so following the redirect would lead to
  // a successful install. Only the rule about HTTPS can make this test fail the update.
  fake_server::set_vendor_file((*plain)->state(), "/downloads/client/quarvell-1.7.0", program);
  // This pattern names the program's exact address, so the feed request made by `check` below does
  // not use the fault up.
  vendor->add_fault({.path_pattern = "/downloads/client/quarvell-1.7.0", .status = 302,
                     .headers = {{"Location", (*plain)->base_url() + "/downloads/client/quarvell-1.7.0"}},
                     .times = 1});
  auto offer = check();
  ASSERT_TRUE(offer.has_value() && offer->has_value());
  const auto before = folder(install_dir());

  const Result<void> installed = install(**offer);
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error(), invalid_response("update download: redirected to `" + (*plain)->base_url() +
                                                "/downloads/client/quarvell-1.7.0`, which is not an HTTPS address"));
  // An error alone would not show when the redirect was refused; the empty request list shows that
  // the plain server was not contacted at all.
  EXPECT_TRUE((*plain)->requests().empty());
  EXPECT_EQ(folder(install_dir()), before);
  (*plain)->stop();
}

// A kill during an update leaves its part file beside the program; the next
// start removes those of ended runs that recorded the folder, and a link
// planted at the part file's name is never written through. A file of that
// shape with a process id, or with an id no record holds, is not ours.
TEST_F(SelfUpdaterTest, PartFilesOfUpdatesAKillCutShortGoAtTheNextStart) {
  const testing::ScopedRunRecords records;
  // The name of an update's part file, as a run of its own writes it.
  ASSERT_EQ(app::update_part_path(executable()), install_dir() / (".quarvell.update." + run_id() + ".qrtmp"));
  // Plays an update that was cut short: a run that notes the program's folder, writes a part file
  // with its own id in place of `{run}`, and ends. The id comes back so that the file can be
  // found.
  const std::string ended = testing::ended_run(testing::RunSteps().note(install_dir()).write(
      install_dir() / ".quarvell.update.{run}.qrtmp", "half a program"));
  const fs::path ended_part = install_dir() / (".quarvell.update." + ended + ".qrtmp");
  // Without this file the clean-up below would have nothing to remove and the comparison would
  // prove nothing.
  ASSERT_TRUE(fs::exists(ended_part));
  const fs::path victim = scratch.path() / "victim.txt";
  write_text(victim, "keep me");
  // Two lookalikes that must survive: one named with the id of an ended process, the other with 32
  // letters that no run record holds.
  const std::string pid = testing::ended_process_id();
  write_text(install_dir() / (".quarvell.update." + pid + ".qrtmp"), "a name alone");
  write_text(install_dir() / (".quarvell.update." + std::string(32, 'a') + ".qrtmp"), "no run of ours");
  // The link sits at the very name this run's own update will use, and points to a file outside
  // the program's folder.
  fs::create_symlink(victim, app::update_part_path(executable()));
  const auto before = folder(install_dir());

  app::clear_update_backup(executable());
  // Derived from the snapshot by taking out one entry, so the two lookalikes, the link, the
  // program and `other-file` must all still be there unchanged.
  auto expected = before;
  expected.erase(ended_part.filename().string());
  EXPECT_EQ(folder(install_dir()), expected) << "only the part file of the ended run goes";

  publish("1.7.0", "the new program", key);
  auto offer = check();
  ASSERT_TRUE(offer.has_value() && offer->has_value());
  // The link is still at the part file's name when this starts. The install has to succeed in
  // spite of it, and the victim's content checked below shows that nothing was written through it.
  EXPECT_TRUE(install(**offer).has_value());
  EXPECT_EQ(read_text(executable()), "the new program");
  EXPECT_EQ(read_text(victim), "keep me");
}

TEST_F(SelfUpdaterTest, AWriteThatFailsKeepsTheProgramAndRemovesTheBackup) {
  publish("1.7.0", "new program", key);
  auto offer = check();
  ASSERT_TRUE(offer.has_value() && offer->has_value());
  // A folder where the new program's part file would go: its writing fails
  // even for root.
  fs::create_directory(app::update_part_path(executable()));
  // Taken after the blocking folder is made, so that folder belongs to the expected state. A
  // backup left by the failed install would be an extra entry and break the comparison.
  const auto before = folder(install_dir());
  const Result<void> installed = install(**offer);
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().kind, ErrorKind::FileError);
  EXPECT_EQ(folder(install_dir()), before);
}

// ---------------------------------------------------------------------------
// The page's calls

// A shell that records the events sent to the page; nothing else is used.
class EventShell final : public testing::StubShell {
 public:
  // Held by `emit` and by the test when it reads `events`, as events may arrive from another
  // thread.
  std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::json>> events;

  void emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex);
    // Parsing at once means the test compares JSON values and not their spelling; a payload that
    // is not JSON throws here.
    events.emplace_back(std::string(event), nlohmann::json::parse(payload));
  }
};

// The router's reply to one call: result JSON when `ok`, the error text for the page otherwise.
struct Answer {
  bool ok = false;
  std::string text;
};

TEST_F(SelfUpdaterTest, ThePageChecksDownloadsWithProgressEventsAndClosesItsHandle) {
  const std::string program(64 * 1024, 'q');
  publish("1.7.0", program, key);
  EventShell shell;
  const app::AppContext context;
  std::optional<Answer> answer;
  std::mutex mutex;
  std::condition_variable answered;
  // Turns the router's reply callback into a plain return value. If no reply comes within the
  // guard time, the expectation fails under the call's name and an `Answer` with `ok` false is
  // returned, so the test does not hang.
  const auto call = [&](app::PageRouter& router, const std::string& name, const std::string& args) {
    {
      // Clears the previous answer before routing, or the wait below could be met by the reply to
      // an earlier call. The lock is released again before `route`, because the reply takes the
      // same mutex and may come while `route` is still running.
      std::lock_guard lock(mutex);
      answer.reset();
    }
    router.route({name, args, "main", true, platform::Reply([&](bool ok, std::string text) {
                    std::lock_guard lock(mutex);
                    answer = Answer{ok, std::move(text)};
                    answered.notify_all();
                  })});
    std::unique_lock lock(mutex);
    // The predicate is tested before sleeping, so a reply that arrived before the wait began is
    // not missed.
    EXPECT_TRUE(answered.wait_for(lock, testing::kHangGuard, [&] { return answer.has_value(); })) << name;
    return answer.value_or(Answer{});
  };
  // Declared after the shell, the answer, its mutex and the condition variable, so the pool and
  // the router are destroyed before the things their replies and events use.
  app::TaskPool pool;
  // The router borrows the fixture's updater, which trusts the test's key; ownership stays with
  // the fixture.
  app::PageRouter router(context, shell, app::CommandContext{}, pool, updater.get());

  const Answer found = call(router, "plugin:updater|check", R"({"timeout":30000})");
  ASSERT_TRUE(found.ok) << found.text;
  const auto handle = nlohmann::json::parse(found.text);
  EXPECT_EQ(handle["currentVersion"], "1.6.86");
  EXPECT_EQ(handle["version"], "1.7.0");
  EXPECT_EQ(handle["date"], "2026-12-01T10:00:00Z");
  EXPECT_EQ(handle["body"], "Faster sync.");
  // Kept as JSON text so that it can be spliced into later arguments exactly as the router issued
  // it, whatever its type.
  const std::string rid = handle["rid"].dump();

  // `onEvent` picks the name under which the progress events reach the page; each recorded event
  // is checked against it below.
  const Answer installed =
      call(router, "plugin:updater|download_and_install", R"({"rid":)" + rid + R"(,"onEvent":"updater-download-1"})");
  ASSERT_TRUE(installed.ok) << installed.text;
  EXPECT_EQ(read_text(executable()), program);
  {
    // The block gives the shell's mutex back before the next calls to the router, as `emit` needs
    // it too.
    std::lock_guard lock(shell.mutex);
    ASSERT_GE(shell.events.size(), 3u);
    for (const auto& [name, record] : shell.events) EXPECT_EQ(name, "updater-download-1");
    EXPECT_EQ(shell.events.front().second,
              (nlohmann::json{{"event", "Started"}, {"data", {{"contentLength", program.size()}}}}));
    // Finished carries an empty object as its data, not null and not a missing field.
    EXPECT_EQ(shell.events.back().second, (nlohmann::json{{"event", "Finished"}, {"data", nlohmann::json::object()}}));
    std::uint64_t received = 0;
    // As with the updater's own steps, the first and last events are left out and the chunk
    // lengths between them must add up to the program's 65536 bytes.
    for (std::size_t i = 1; i + 1 < shell.events.size(); ++i) {
      EXPECT_EQ(shell.events[i].second["event"], "Progress");
      received += shell.events[i].second["data"]["chunkLength"].get<std::uint64_t>();
    }
    EXPECT_EQ(received, program.size());
  }

  // Closing gives the handle up, so using the same `rid` again must be refused with advice to
  // check anew instead of starting a second install.
  EXPECT_TRUE(call(router, "plugin:resources|close", R"({"rid":)" + rid + "}").ok);
  const Answer closed = call(router, "plugin:updater|download_and_install", R"({"rid":)" + rid + "}");
  EXPECT_FALSE(closed.ok);
  EXPECT_EQ(closed.text, "no such update: check for updates again");

  vendor->add_fault({.path_pattern = "/downloads/client/latest.json", .status = 503, .times = 1});
  // No timeout is passed this time. The failure reaches the page as one line of text, with the
  // kind of error placed before the detail.
  const Answer failed = call(router, "plugin:updater|check", "{}");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.text, "Server error: update feed HTTP 503 Service Unavailable");
}

}  // namespace
}  // namespace quarvell::testing
