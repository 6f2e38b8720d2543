// The engine plug-in kept current: `ensure_ue_plugin` through its decision
// table against a vendor double on loopback HTTPS (reached through the test
// variables, trusted through its certificate alone), the archive checked
// before anything is written, hostile archive entries, and the folder swap
// mended after a run that was killed half-way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/plugin_updater.h"
#include "core/state_folder.h"
#include "core/text.h"
#include "fake_server/collab.h"
#include "fake_server/fake_server.h"
#include "main/dispatch.h"
#include "state/app_state.h"
#include "storage/chunk_file.h"
#include "integration/vendor_double.h"
#include "support/temp_dir.h"
#include "unreal/engine_layout.h"

namespace quarvell::testing {
namespace {

namespace fs = std::filesystem;
using commands::PluginAction;

// The tests fill this by position, so the order of the fields matters: `{"../secret", "s", false,
// true}` is an encrypted entry, while `{"Quarvell/Link", "/etc/passwd", true}` is a link.
struct Entry {
  std::string name;
  std::string content;
  bool link = false;  // a symbolic-link entry whose target is `content`
  bool encrypted = false;
};

// A ZIP archive made with libzip, entries in the given order ("x/" names a
// folder).
std::string make_zip(const std::vector<Entry>& entries) {
  // libzip is given a path to write to, so the archive is built as a scratch file and its bytes
  // are read back before `dir` goes out of scope.
  TempDir dir("quarvell-zip");
  const fs::path file = dir.path() / "a.zip";
  int error = 0;
  zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(archive, nullptr);
  for (const Entry& e : entries) {
    // For a folder entry the name alone counts: the loop moves on before `content`, `encrypted` or
    // `link` are looked at.
    if (e.name.ends_with('/')) {
      EXPECT_GE(zip_dir_add(archive, e.name.c_str(), ZIP_FL_ENC_UTF_8), 0);
      continue;
    }
    // The 0 tells libzip not to free the buffer. It does not copy the bytes either and reads them
    // only in `zip_close`, so `entries` must stay alive and unchanged until then; the caller's
    // vector does.
    zip_source_t* source = zip_source_buffer(archive, e.content.data(), e.content.size(), 0);
    const zip_int64_t index = zip_file_add(archive, e.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    EXPECT_GE(index, 0) << e.name;
    // Encryption is set per entry, so one archive can mix plain and encrypted entries. The
    // password goes no further than this call, so the unpacker has no way to read such an entry.
    if (e.encrypted) {
      EXPECT_EQ(zip_file_set_encryption(archive, static_cast<zip_uint64_t>(index), ZIP_EM_AES_256, "pw"), 0);
    }
    // With the Unix system code, the upper 16 bits of the external attributes hold the file mode.
    // `S_IFLNK | 0777` is 0xA1FF, stored as 0xA1FF0000; without it the entry would be an ordinary
    // file that contains the target's path.
    if (e.link)
      zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
  }
  // The archive is really written here, so the file must not be read any earlier, and a failure in
  // any source shows up in this result.
  EXPECT_EQ(zip_close(archive), 0);
  return read_text(file);
}

// The version stands in both the descriptor and the source file, so a test can tell from the disk
// which release was installed: "1.1" gives a descriptor of `{"VersionName":"1.1"}`.
std::string plugin_zip(const std::string& version) {
  return make_zip({{"Quarvell/", ""},
                   {"Quarvell/Quarvell.uplugin", "{\"VersionName\":\"" + version + "\"}"},
                   {"Quarvell/Source/Quarvell.cpp", "// " + version}});
}

// Used to give a checksum in the other letter case. The cast to unsigned char is needed because
// `toupper` is undefined for negative values; digits and the white space around the checksum pass
// through unchanged.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Every file below `root` with its content (links as "-> target").
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  // The error-code forms make a missing or unreadable root end the loop instead of throwing, so
  // `tree` of a folder that does not exist is an empty map.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).string();
    // Links are tested first because `is_regular_file` follows them: a link to a file would
    // otherwise be recorded with its target's content and look like a plain file. Whatever is
    // neither link nor file gets a trailing "/", so even an empty folder makes two trees differ.
    if (it->is_symlink())
      files[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file())
      files[rel] = read_text(it->path());
    else
      files[rel + "/"] = "";
  }
  return files;
}

// Gives each test its own scratch folder, vendor double and application state, so that no
// manifest, request log or installed plug-in carries over. `publish` sets what the vendor offers,
// `install_old_plugin` and `install_marker` set what the project already has, and `ensure` runs
// the updater between the two.
class PluginUpdater : public ::testing::Test {
 protected:
  // The order counts: the double must be running before `use_vendor_double` can point the state at
  // it, and the state is set up fully before it moves into the shared handle that the updater
  // reads.
  void SetUp() override {
    auto started = fake_server::FakeServer::start({});
    ASSERT_TRUE(started.has_value()) << started.error();
    vendor = std::move(*started);
    state::AppState initial;
    ASSERT_TRUE(use_vendor_double(initial, *vendor, scratch.path()).has_value());
    handle = std::make_shared<state::SharedAppState>(std::move(initial));
    // The updater refuses a path that names no project file, so this file has to exist. The
    // association inside it is not what decides: the command test passes a null association and
    // gets "unknown", although this file says 5.4.
    write_text(uproject(), R"({"EngineAssociation":"5.4"})");
  }
  // One test stops the double itself to make it unreachable, so `stop` is called a second time
  // there.
  void TearDown() override { vendor->stop(); }

  fs::path project() const { return scratch.path() / "Game"; }
  fs::path uproject() const { return project() / "Game.uproject"; }
  fs::path plugin() const { return project() / "Plugins" / "Quarvell"; }

  // Publishes `archive` as the release `version` for UE 5.4 on this host,
  // listed at its own size unless `size` says otherwise (an empty text: no
  // size at all). Returns the sha256 as the manifest gives it (with white
  // space around).
  std::string publish(const std::string& version, const std::string& archive,
                      std::string sha256 = {}, const std::string& ue = "5.4",
                      std::optional<std::string> size = std::nullopt) {
    // An absent `size` and an empty one differ: absent lists the archive's true length, empty
    // leaves the member out of the manifest altogether. Any other text is put in unquoted, as a
    // JSON number.
    if (!size) size = std::to_string(archive.size());
    const std::string size_member = size->empty() ? "" : R"(,"size":)" + *size;
    // By default the checksum matches the archive, so even a broken archive passes that check and
    // fails only in unpacking. A test that wants a mismatch passes its own value.
    if (sha256.empty()) sha256 = storage::sha256_hex(archive.data(), archive.size());
    // The spaces stay in the returned value, because the tests expect the marker and the mismatch
    // message to carry the checksum exactly as the manifest gave it, while the comparison must
    // still succeed despite them.
    sha256 = " " + sha256 + " ";
    const std::string url = vendor->base_url() + "/downloads/plugin-ue/Quarvell-" + version + ".zip";
    fake_server::set_vendor_file(vendor->state(), "/downloads/plugin-ue/Quarvell-" + version + ".zip", archive);
    // A build is chosen by engine version and platform together, so the manifest names the
    // platform of the machine running the test; a fixed name would give "unavailable" elsewhere.
    const std::string platform(unreal::host_engine_layout().platform);
    fake_server::set_vendor_file(
        vendor->state(), "/downloads/plugin-ue/latest.json",
        R"({"plugin_version":")" + version + R"(","notes":"n","builds":[{"ue_version":")" + ue +
            R"(","platform":")" + platform + R"(","zip":"Quarvell.zip","url":")" + url + R"(","sha256":")" +
            sha256 + "\"" + size_member + "}]}");
    return sha256;
  }

  // With the defaults the association alone settles the engine version as 5.4, so most tests need
  // to choose only `apply`. Note that the association comes before the engine path here but after
  // it in the request.
  Result<commands::PluginCheckResult> ensure(bool apply, std::string association = "5.4",
                                            std::string engine = {}) {
    return commands::ensure_ue_plugin(*handle, {uproject().string(), std::move(engine), std::move(association), apply});
  }

  // Counts archive downloads apart from manifest requests, since a check that finds nothing to
  // install still has to fetch the manifest.
  std::size_t archive_requests() {
    std::size_t n = 0;
    for (const auto& r : vendor->requests())
      if (r.target.ends_with(".zip")) ++n;
    return n;
  }

  // The marker this client writes in this project, or in `folder`.
  void install_marker(const std::string& plugin_version, const std::string& ue, const std::string& sha256,
                      std::optional<fs::path> folder = std::nullopt) {
    // The `project` member ties the marker to one folder; passing another `folder` imitates a
    // plug-in copied along with its project. The owner text goes through the JSON library so that
    // it is quoted and escaped, while the other members are inserted as they are.
    write_text(commands::plugin_marker_path(project()),
               R"({"plugin_version":")" + plugin_version + R"(","ue_version":")" + ue + R"(","sha256":")" + sha256 +
                   R"(","installed_at":"1","project":)" +
                   nlohmann::json(state_owner_text(folder.value_or(project()))).dump() + "}");
  }
  // The descriptor is needed for the plug-in to count as installed. `Old.txt` has no counterpart
  // in the new archives, so its absence afterwards shows that the folder was replaced and not
  // merely written over.
  void install_old_plugin() {
    write_text(plugin() / "Quarvell.uplugin", "old");
    write_text(plugin() / "Old.txt", "old file");
  }

  // Declared first and therefore destroyed last, after the server and the state that were set up
  // with its path.
  TempDir scratch{"quarvell-plugin"};
  std::unique_ptr<fake_server::FakeServer> vendor;
  std::shared_ptr<state::SharedAppState> handle;
};

// ---------------------------------------------------------------------------
// The decision table

enum class Installed { None, Older, Same, SameUpperCaseSha, OtherEngine, SameWithoutDescriptor, SameElsewhere };

// One row of the table: what is on disk, whether the user asked to apply, and the answer expected.
// `name` becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct DecisionCase {
  const char* name;
  Installed installed;
  bool apply;
  PluginAction action;
  // Besides the expected number of archive requests, this picks the second half of the test: false
  // means the project must be unchanged byte for byte, true means the new folder and marker are
  // checked.
  bool downloads;
  const char* message;
};

class Decision : public PluginUpdater, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(Decision, AnswersAndInstallsAsTheInstalledMarkerSays) {
  const DecisionCase& c = GetParam();
  const std::string archive = plugin_zip("1.1");
  const std::string sha = publish("1.1", archive);
  // This comes before the switch because the markers are written into a plug-in that exists, and
  // one case then takes the descriptor away again.
  if (c.installed != Installed::None) install_old_plugin();
  switch (c.installed) {
    case Installed::None: break;
    case Installed::Older: install_marker("1.0", "5.4", sha); break;
    case Installed::Same: install_marker("1.1", "5.4", sha); break;
    // The checksum is hexadecimal text, so a marker in capitals must still count as the same build
    // and cause no download.
    case Installed::SameUpperCaseSha: install_marker("1.1", "5.4", upper(sha)); break;
    // Version and checksum both match here; the engine version alone must be enough to call for a
    // reinstall.
    case Installed::OtherEngine: install_marker("1.1", "5.3", sha); break;
    case Installed::SameWithoutDescriptor:
      install_marker("1.1", "5.4", sha);
      // A matching marker without its descriptor is a broken installation, so it is treated like
      // an absent one and is installed even when only checking.
      fs::remove(plugin() / "Quarvell.uplugin");
      break;
    case Installed::SameElsewhere:
      // A project copied or unpacked with its plug-in folder.
      install_marker("1.1", "5.4", sha, scratch.path());
      break;
  }
  // Taken after the marker and the old files are in place, so that any difference later comes from
  // the updater alone.
  const auto before = tree(project());

  auto reply = ensure(c.apply);
  ASSERT_TRUE(reply.has_value()) << error_message(reply.error());
  EXPECT_EQ(reply->action, c.action);
  EXPECT_EQ(reply->ue_version, "5.4");
  EXPECT_EQ(reply->plugin_version, "1.1");
  EXPECT_EQ(reply->message, c.message);
  EXPECT_EQ(archive_requests(), c.downloads ? 1u : 0u);
  if (!c.downloads) {
    EXPECT_EQ(tree(project()), before) << "nothing on disk changes";
    return;
  }
  // The archive's folder replaced the old one whole; the marker came last.
  EXPECT_EQ(read_text(plugin() / "Quarvell.uplugin"), R"({"VersionName":"1.1"})");
  EXPECT_FALSE(fs::exists(plugin() / "Old.txt"));
  EXPECT_FALSE(fs::exists(project() / "Plugins" / ".Quarvell.new"));
  EXPECT_FALSE(fs::exists(project() / "Plugins" / ".Quarvell.old"));
  const std::string marker = read_text(commands::plugin_marker_path(project()));
  // The marker is compared as text, which fixes the order of its members and its two-space
  // indentation as well as the values. The checksum appears with the manifest's surrounding
  // spaces.
  const std::string prefix = "{\n  \"plugin_version\": \"1.1\",\n  \"ue_version\": \"5.4\",\n  \"sha256\": \"" + sha +
                             "\",\n  \"installed_at\": \"";
  ASSERT_TRUE(marker.starts_with(prefix)) << marker;
  // `stoll` reads the digits after the prefix and stops at the closing quote. The time is in Unix
  // seconds, and a minute's tolerance covers a slow run.
  const long long at = std::stoll(marker.substr(prefix.size()));
  EXPECT_NEAR(static_cast<double>(at), static_cast<double>(std::time(nullptr)), 60.0);
}

// A plug-in that is absent, lacks its descriptor or bears another folder's marker is installed
// even with `apply` false. An older release or a build for another engine is only reported until
// `apply` is true. An identical one is not downloaded either way.
INSTANTIATE_TEST_SUITE_P(
    Cases, Decision,
    ::testing::Values(
        DecisionCase{"AbsentCheckOnly", Installed::None, false, PluginAction::Installed, true,
                     "Installed Quarvell plugin 1.1 for UE 5.4."},
        DecisionCase{"AbsentApply", Installed::None, true, PluginAction::Installed, true,
                     "Installed Quarvell plugin 1.1 for UE 5.4."},
        DecisionCase{"OlderCheckOnly", Installed::Older, false, PluginAction::UpdateAvailable, false,
                     "A newer Quarvell plugin (1.1) is available for UE 5.4. Click to install (close Unreal first)."},
        DecisionCase{"OlderApply", Installed::Older, true, PluginAction::Updated, true,
                     "Updated Quarvell plugin 1.1 for UE 5.4."},
        DecisionCase{"SameCheckOnly", Installed::Same, false, PluginAction::UpToDate, false,
                     "Quarvell plugin 1.1 is up to date for UE 5.4."},
        DecisionCase{"SameApply", Installed::Same, true, PluginAction::UpToDate, false,
                     "Quarvell plugin 1.1 is up to date for UE 5.4."},
        DecisionCase{"SameShaInOtherCase", Installed::SameUpperCaseSha, true, PluginAction::UpToDate, false,
                     "Quarvell plugin 1.1 is up to date for UE 5.4."},
        DecisionCase{"OtherEngineCheckOnly", Installed::OtherEngine, false, PluginAction::UpgradeUeAvailable, false,
                     "A Quarvell plugin build for the new UE version (1.1) is available for UE 5.4. Click to install "
                     "(close Unreal first)."},
        DecisionCase{"OtherEngineApply", Installed::OtherEngine, true, PluginAction::UpgradedUe, true,
                     "Reinstalled (new UE version) Quarvell plugin 1.1 for UE 5.4."},
        DecisionCase{"DescriptorMissingCheckOnly", Installed::SameWithoutDescriptor, false, PluginAction::Installed,
                     true, "Installed Quarvell plugin 1.1 for UE 5.4."},
        DecisionCase{"MarkerOfAnotherFolderCheckOnly", Installed::SameElsewhere, false, PluginAction::Installed, true,
                     "Installed Quarvell plugin 1.1 for UE 5.4."}),
    [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------
// Engine version and manifest

TEST_F(PluginUpdater, WithoutAnEngineVersionAsksForTheEngineAndFetchesNothing) {
  // A matching build is on offer, so the empty request log at the end shows that the updater
  // stopped for want of an engine version, not for want of a release.
  publish("1.1", plugin_zip("1.1"));
  vendor->clear_requests();
  const fs::path engine = scratch.path() / "Engine54";
  write_text(engine / "Engine/Build/Build.version", R"({"MajorVersion":5,"MinorVersion":4.0})");

  // The GUID has spaces around it and must still be recognised as one. It names no version, so the
  // engine folder is consulted, and its minor version of 4.0 is not an integer.
  auto guid = ensure(true, " {1A2B-3C} ", engine.string());
  ASSERT_TRUE(guid.has_value());
  EXPECT_EQ(*guid, (commands::PluginCheckResult{
                       PluginAction::NeedsEnginePath, "", std::nullopt,
                       "The project uses a source-built engine (GUID EngineAssociation): locate your Unreal Engine "
                       "installation so the matching plugin version can be installed."}))
      << "a fractional minor version gives no version";
  // An association of blanks counts as none at all, which gives a different message from the
  // GUID's.
  auto none = ensure(true, "  ", "");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->action, PluginAction::NeedsEnginePath);
  EXPECT_TRUE(none->message.starts_with("The project's Unreal Engine version is unknown (no EngineAssociation)"));
  EXPECT_TRUE(vendor->requests().empty());
  EXPECT_FALSE(fs::exists(project() / "Plugins"));
}

// The plug-in goes only beside a project file: a path that names no
// `.uproject` file fails before anything is fetched or made.
TEST_F(PluginUpdater, APathThatNamesNoProjectFileGetsNoPlugin) {
  publish("1.1", plugin_zip("1.1"));
  vendor->clear_requests();
  const fs::path folder = scratch.path() / "Elsewhere";
  write_text(folder / "notes.txt", "a file, not a project");
  fs::create_directories(folder / "Dir.uproject");
  // Each path fails on a different point: the file does not exist, the extension is wrong, the
  // extension is right but it is a folder, and a plain folder.
  for (const fs::path& path : {folder / "Missing.uproject", folder / "notes.txt", folder / "Dir.uproject", folder}) {
    SCOPED_TRACE(path.string());
    auto reply = commands::ensure_ue_plugin(*handle, {path.string(), "", "5.4", true});
    EXPECT_EQ(reply, std::unexpected(invalid_path("uproject is not a project file: " + path.string())));
  }
  EXPECT_TRUE(vendor->requests().empty());
  // Both places are checked because the plug-in would go beside the path given: for the first
  // three paths that is `folder`, and for `folder` itself it is the scratch folder.
  EXPECT_FALSE(fs::exists(folder / "Plugins"));
  EXPECT_FALSE(fs::exists(scratch.path() / "Plugins"));
}

TEST_F(PluginUpdater, TheAssociationWinsOverTheEnginesBuildVersion) {
  publish("1.1", plugin_zip("1.1"), {}, "5.4");
  const fs::path engine = scratch.path() / "Engine54";
  write_text(engine / "Engine/Build/Build.version", R"({"MajorVersion":5,"MinorVersion":4})");
  // The only build on offer is for 5.4, which the engine folder also reports. "5.3.2" is cut to
  // 5.3 and finds no build, so `Unavailable` proves that the association was used; had the engine
  // won, the plug-in would have been installed.
  auto pinned = ensure(false, "5.3.2", engine.string());
  ASSERT_TRUE(pinned.has_value());
  EXPECT_EQ(pinned->action, PluginAction::Unavailable);
  EXPECT_EQ(pinned->message, "No Quarvell plugin build published for UE 5.3 (" +
                                 std::string(unreal::host_engine_layout().platform) + ") yet.");
  // A GUID holds no version, so here the answer comes from `Build.version`: major 5 and minor 4
  // make "5.4", which is published.
  auto from_engine = ensure(false, "{GUID}", engine.string());
  ASSERT_TRUE(from_engine.has_value());
  EXPECT_EQ(from_engine->action, PluginAction::Installed);
}

TEST_F(PluginUpdater, AManifestThatCannotBeHadFailsTheCommand) {
  // None published: 404.
  auto missing = ensure(false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), server_error("plugin manifest HTTP 404 Not Found"));

  // Valid JSON, but without the `plugin_version` and `notes` members that `publish` writes, so the
  // download succeeds and the failure lies in reading the record.
  fake_server::set_vendor_file(vendor->state(), "/downloads/plugin-ue/latest.json", R"({"builds":[]})");
  auto unparsable = ensure(false);
  ASSERT_FALSE(unparsable.has_value());
  EXPECT_EQ(unparsable.error().kind, ErrorKind::InvalidResponse);
  EXPECT_TRUE(unparsable.error().detail.starts_with("parse plugin manifest: ")) << unparsable.error().detail;

  // This case has to come last, since the two before it need a server that answers.
  vendor->stop();
  auto unreachable = ensure(false);
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().kind, ErrorKind::NetworkError);
  EXPECT_TRUE(unreachable.error().detail.starts_with("fetch plugin manifest: ")) << unreachable.error().detail;
  EXPECT_FALSE(fs::exists(project() / "Plugins"));
}

TEST_F(PluginUpdater, WithoutTheTestCertificateTheVendorDoubleIsNotTrusted) {
  publish("1.1", plugin_zip("1.1"));
  // Only the extra root is taken away; the host and the published release stay as they were. The
  // same set-up installs the plug-in in the decision table, so the network error comes from the
  // certificate.
  handle->write()->release_host_extra_roots.clear();
  auto reply = ensure(false);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, ErrorKind::NetworkError);
  EXPECT_FALSE(fs::exists(project() / "Plugins"));
}

TEST_F(PluginUpdater, TheTestVariablesAreIgnoredWhenUnset) {
  state::AppState plain;
  const std::string host = plain.release_host;
  // The fixture has already set up its own state by now, so this also shows that doing so left no
  // test variables behind in the process.
  ASSERT_TRUE(state::apply_test_vendor_host(plain).has_value());
  EXPECT_EQ(plain.release_host, host);
  EXPECT_TRUE(plain.release_host_extra_roots.empty());
  ::setenv("QUARVELL_TEST_VENDOR_CA", (scratch.path() / "no-such.pem").c_str(), 1);
  // The variable belongs to the whole process and must be removed before other tests run. An
  // expectation rather than an assertion lets the test go on to that step even if this check
  // fails.
  EXPECT_FALSE(state::apply_test_vendor_host(plain).has_value()) << "an unreadable CA file is an error";
  ::unsetenv("QUARVELL_TEST_VENDOR_CA");
}

// ---------------------------------------------------------------------------
// The archive

TEST_F(PluginUpdater, AChecksumMismatchFailsBeforeAnythingIsWritten) {
  const std::string archive = plugin_zip("1.2");
  // A well-formed checksum of other content, so the failure comes from the comparison and not from
  // malformed text.
  const std::string wrong = storage::sha256_hex("other", 5);
  const std::string given = publish("1.2", archive, wrong);
  install_old_plugin();
  install_marker("1.0", "5.4", "aa");
  const auto before = tree(project());
  // The mismatch is returned as an error. That differs from an archive that passes its checksum
  // but cannot be installed, which gives a successful reply with `NeedsUeClosed`.
  auto reply = ensure(true);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), invalid_response("plugin zip SHA-256 mismatch (expected " + given + ", got " +
                                            storage::sha256_hex(archive.data(), archive.size()) + ")"));
  EXPECT_EQ(tree(project()), before);
}

TEST_F(PluginUpdater, ABadArchiveKeepsTheOldPluginAndItsMarker) {
  struct Bad {
    const char* name;
    std::string archive;
    // Only the start of the message is held to, as the rest can carry library text or a path of
    // this run's scratch folder.
    const char* says;
  };
  const std::vector<Bad> cases{
      {"not a zip", "PK\x03\x04 this is not an archive", "Invalid response: open plugin zip: "},
      {"no top-level folder", make_zip({{"Other/Quarvell.uplugin", "x"}}),
       "Invalid response: plugin zip did not contain a top-level Quarvell/ folder"},
      {"a file where a folder must go", make_zip({{"Quarvell/a", "x"}, {"Quarvell/a/b", "y"}}),
       "File error: mkdir "},
      {"an encrypted entry, even one that would be skipped",
       make_zip({{"Quarvell/Quarvell.uplugin", "{}"}, {"../secret", "s", false, true}}),
       "Invalid response: read zip entry 1: Password required to decrypt file"},
  };
  install_old_plugin();
  install_marker("1.0", "5.4", "aa");
  const auto before = tree(project());
  for (const Bad& bad : cases) {
    SCOPED_TRACE(bad.name);
    publish("1.3", bad.archive);
    auto reply = ensure(true);
    // A failed installation is an ordinary reply and not an error: the action asks the user to
    // close the editor and try again, and the message carries the cause.
    ASSERT_TRUE(reply.has_value()) << error_message(reply.error());
    EXPECT_EQ(reply->action, PluginAction::NeedsUeClosed);
    EXPECT_EQ(reply->plugin_version, "1.3");
    EXPECT_TRUE(reply->message.starts_with(std::string("Could not install the plugin (close Unreal Editor and retry). ") +
                                           bad.says))
        << reply->message;
    // The whole project is compared, so this also shows that no staging folder was left in
    // `Plugins`. The marker still says 1.0, which keeps the update due.
    EXPECT_EQ(tree(project()), before);
  }
}

// The archive is held to the size the manifest lists for it: one byte more
// is refused before it is checked or unpacked; a manifest without a size
// still installs.
TEST_F(PluginUpdater, TheArchiveIsHeldToTheSizeTheManifestLists) {
  const std::string archive = plugin_zip("1.4");
  struct Case {
    const char* name;
    std::string size;  // as the manifest gives it; empty: none
    bool installs;
  };
  const std::vector<Case> cases{
      {"its own size", std::to_string(archive.size()), true},
      {"no size", "", true},
      {"one byte less than it has", std::to_string(archive.size() - 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must start without a plug-in, because only then does `ensure(false)` install. Left
    // in place, the first case's plug-in would make the second answer that it is up to date.
    fs::remove_all(project() / "Plugins");
    publish("1.4", archive, {}, "5.4", c.size);
    auto reply = ensure(false);
    if (c.installs) {
      ASSERT_TRUE(reply.has_value()) << error_message(reply.error());
      EXPECT_EQ(reply->action, PluginAction::Installed);
      continue;
    }
    // The listed size is used as the limit for the download. An archive of 600 bytes listed as 599
    // would fail while its body is read, and the message ends with the 599.
    ASSERT_FALSE(reply.has_value());
    const std::string text = error_message(reply.error());
    EXPECT_TRUE(text.starts_with("Network error: read plugin zip body: ")) << text;
    EXPECT_TRUE(text.ends_with("reply body exceeds " + c.size + " bytes")) << text;
    EXPECT_FALSE(fs::exists(project() / "Plugins"));
  }
}

// Sets the size that the named entry's local and central headers declare
// for its content (a zip whose entries lie about what they unpack to).
std::string declare_size(std::string archive, const std::string& name, std::uint32_t size) {
  // ZIP stores its numbers with the low byte first. The casts through unsigned char keep a byte
  // above 127 from turning negative and spoiling the length.
  const auto u16 = [&](std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(archive[at])) |
           static_cast<std::size_t>(static_cast<unsigned char>(archive[at + 1])) << 8;
  };
  // Writes the size low byte first: 1024 becomes 00 04 00 00, and 0x80000000 becomes 00 00 00 80.
  const auto put32 = [&](std::size_t at) {
    for (int k = 0; k < 4; ++k) archive[at + k] = static_cast<char>((size >> (8 * k)) & 0xFF);
  };
  int patched = 0;
  // The fixed part of a central header is 46 bytes, so this bound keeps every read below inside
  // the archive. It misses no local header, since the central directory comes after them all.
  for (std::size_t at = 0; at + 46 <= archive.size(); ++at) {
    // In a local header the name's length is at 26, the name at 30 and the unpacked size at 22; in
    // a central header they are at 28, 46 and 24. Comparing the name as well leaves the other
    // entries as they are.
    if (archive.compare(at, 4, "PK\x03\x04") == 0 && archive.compare(at + 30, u16(at + 26), name) == 0) {
      put32(at + 22);
      ++patched;
    } else if (archive.compare(at, 4, "PK\x01\x02") == 0 && archive.compare(at + 46, u16(at + 28), name) == 0) {
      put32(at + 24);
      ++patched;
    }
  }
  // One local and one central header must have matched. Any other count means that the name was
  // not found or that content happened to look like a header, and the test would then prove
  // nothing.
  EXPECT_EQ(patched, 2) << name;
  return archive;
}

// What the entries unpack to is bounded: an archive that declares more than
// the bound (a bomb of a few kilobytes declaring 2 GiB) is refused before
// anything is written, and one whose entries bring more than they declare
// stops at the bound. The previous plug-in stays.
TEST_F(PluginUpdater, AnArchiveThatUnpacksBeyondTheBoundIsRefused) {
  // Two MiB of zeros compress to very little, so the archives stay small while what they unpack to
  // is large.
  const std::string zeros(std::size_t{2} << 20, '\0');
  const std::string bomb = declare_size(
      make_zip({{"Quarvell/Quarvell.uplugin", "{}"}, {"Quarvell/Bomb.bin", zeros}}), "Quarvell/Bomb.bin", 0x80000000U);
  // The declared sizes add up to 1026 bytes, which passes a check made beforehand against 1 MiB.
  // Only counting the bytes as they are unpacked can stop this one.
  const std::string liar = declare_size(
      make_zip({{"Quarvell/Quarvell.uplugin", "{}"}, {"Quarvell/Liar.bin", zeros}}), "Quarvell/Liar.bin", 1024);
  struct Case {
    const char* name;
    std::string archive;
    std::uint64_t bound;
  };
  // In the second case each file of 2 MiB fits the bound of 3 MiB and only their sum of 4 MiB
  // exceeds it, so the sizes must be added up across entries.
  const std::vector<Case> cases{
      {"declares 2 GiB", bomb, commands::kMaxPluginUnpackedBytes},
      {"declares more than the bound", make_zip({{"Quarvell/A.bin", zeros}, {"Quarvell/B.bin", zeros}}),
       std::uint64_t{3} << 20},
      {"brings more than it declares", liar, std::uint64_t{1} << 20},
  };
  install_old_plugin();
  const auto before = tree(project());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(commands::install_plugin_zip(project(), c.archive, c.bound),
              std::unexpected(invalid_response("plugin zip unpacks to more than " + std::to_string(c.bound) +
                                               " bytes")));
    EXPECT_EQ(tree(project()), before);
  }
  // The same bomb goes through the whole command, which uses its own bound of 1073741824 bytes,
  // that is 1 GiB. There is no marker, so the updater does try to install it.
  publish("1.5", bomb);
  auto reply = ensure(true);
  ASSERT_TRUE(reply.has_value()) << error_message(reply.error());
  EXPECT_EQ(reply->action, PluginAction::NeedsUeClosed);
  EXPECT_EQ(reply->message, "Could not install the plugin (close Unreal Editor and retry). Invalid response: plugin "
                            "zip unpacks to more than 1073741824 bytes");
  EXPECT_EQ(tree(project()), before);
}

TEST_F(PluginUpdater, HostileEntriesNeverLandOutsideTheStagingFolder) {
  // Names that climb with ".." are dropped whole, and not even `Sub` is created for them. A
  // leading "/" or "./" is removed and backslashes separate folders. `Beside.txt` is outside the
  // top-level folder, and a marker from the archive would let it claim a version of its own.
  const std::string archive = make_zip({
      {"../escape.txt", "1"},
      {"Quarvell/../../escape2.txt", "2"},
      {"Quarvell/Sub/../../../escape3.txt", "3"},
      {"/Quarvell/Abs.txt", "absolute"},
      {"./Quarvell/Dot.txt", "dot"},
      {"Quarvell\\Win\\Back.txt", "backslash"},
      {"Quarvell/Quarvell.uplugin", "{}"},
      {"Quarvell/Link", "/etc/passwd", true},
      {"Quarvell/.quarvell-plugin.json", R"({"plugin_version":"9","ue_version":"5.4","sha256":"x"})"},
      {"Beside.txt", "dropped"},
  });
  // The installer is called directly, so no marker is expected in the result: writing it is left
  // to `ensure_ue_plugin` once the folder is in place.
  ASSERT_TRUE(commands::install_plugin_zip(project(), archive).has_value());
  EXPECT_EQ(tree(plugin()), (std::map<std::string, std::string>{{"Abs.txt", "absolute"},
                                                                {"Dot.txt", "dot"},
                                                                {"Link", "/etc/passwd"},
                                                                {"Quarvell.uplugin", "{}"},
                                                                {"Win/", ""},
                                                                {"Win/Back.txt", "backslash"}}))
      << "a link entry is a plain file, and the archive brings no marker";
  // The search starts at the scratch folder, two levels above `Plugins`, so a file that climbed
  // into `Plugins`, the project or the scratch folder itself would be found.
  for (const auto& [path, content] : tree(scratch.path()))
    EXPECT_EQ(path.find("escape"), std::string::npos) << path;
  // The one extra entry is the `Quarvell/` folder itself: six entries inside it make seven here. A
  // leftover staging folder would raise the count.
  EXPECT_EQ(tree(project() / "Plugins").size(), tree(plugin()).size() + 1) << "only Quarvell/ remains in Plugins";
}

// ---------------------------------------------------------------------------
// The swap

TEST_F(PluginUpdater, ARunKilledBetweenTheRenamesIsMendedByTheNextRun) {
  const std::string sha = publish("1.1", plugin_zip("1.1"));
  // The old plug-in moved aside and the new one not yet in place, with a
  // half-unpacked staging folder.
  write_text(project() / "Plugins" / ".Quarvell.old" / "Quarvell.uplugin", "current");
  // The marker matches the published release, so once the folder is moved back nothing remains to
  // be done. Without the mending the plug-in would count as absent and be downloaded.
  write_text(project() / "Plugins" / ".Quarvell.old" / ".quarvell-plugin.json",
             R"({"plugin_version":"1.1","ue_version":"5.4","sha256":")" + sha + R"(","project":)" +
                 nlohmann::json(state_owner_text(project())).dump() + "}");
  write_text(project() / "Plugins" / ".Quarvell.new" / "Quarvell" / "Stale.txt", "half");

  auto reply = ensure(false);
  ASSERT_TRUE(reply.has_value()) << error_message(reply.error());
  EXPECT_EQ(reply->action, PluginAction::UpToDate) << "the old plug-in is back in place";
  // The published descriptor would read `{"VersionName":"1.1"}`, so this text shows that the old
  // folder itself came back.
  EXPECT_EQ(read_text(plugin() / "Quarvell.uplugin"), "current");
  EXPECT_FALSE(fs::exists(project() / "Plugins" / ".Quarvell.old"));
  EXPECT_FALSE(fs::exists(project() / "Plugins" / ".Quarvell.new"));
  EXPECT_EQ(archive_requests(), 0u);
}

TEST_F(PluginUpdater, LeftoversAreClearedBeforeUnpacking) {
  // With a plug-in in place, `.Quarvell.old` is a leftover to delete and not a copy to restore,
  // unlike in the test before. None of `Old.txt`, `Older.txt` or `Stale.txt` may turn up in the
  // result.
  install_old_plugin();
  write_text(project() / "Plugins" / ".Quarvell.new" / "Quarvell" / "Stale.txt", "half");
  write_text(project() / "Plugins" / ".Quarvell.old" / "Older.txt", "older");
  ASSERT_TRUE(commands::install_plugin_zip(project(), plugin_zip("2.0")).has_value());
  EXPECT_EQ(tree(project() / "Plugins"),
            (std::map<std::string, std::string>{{"Quarvell/", ""},
                                                {"Quarvell/Quarvell.uplugin", R"({"VersionName":"2.0"})"},
                                                {"Quarvell/Source/", ""},
                                                {"Quarvell/Source/Quarvell.cpp", "// 2.0"}}));
}

// A `Plugins` that is a link leads into another project: nothing there is
// mended, cleared or installed, by the command or by the unpacking itself.
TEST_F(PluginUpdater, APluginsFolderThatIsALinkIsRefusedAndWhatItNamesIsLeftAlone) {
  publish("1.1", plugin_zip("1.1"));
  const fs::path other = scratch.path() / "Other" / "Plugins";
  // This is the state that the updater would mend in a real folder: `.Quarvell.old` without a
  // `Quarvell`. Had the link been followed, the rename or the clearing would change the tree of
  // the other project.
  write_text(other / ".Quarvell.old" / "Quarvell.uplugin", "the other project's cut-short swap");
  write_text(other / ".Quarvell.new" / "Quarvell" / "Half.txt", "half");
  write_text(other / "Theirs" / "Theirs.uplugin", "{}");
  fs::create_directory_symlink(other, project() / "Plugins");
  const auto before = tree(other);

  auto reply = ensure(true);
  ASSERT_FALSE(reply.has_value()) << "refused, not an editor to close";
  EXPECT_EQ(reply.error().kind, ErrorKind::FileError);
  EXPECT_THAT(error_message(reply.error()), ::testing::HasSubstr("Plugins is a symbolic link, not a folder"));
  EXPECT_EQ(archive_requests(), 0u);
  EXPECT_EQ(tree(other), before);

  // The installer has to refuse the link by itself too, since it can be called without the
  // command's earlier check.
  auto unpacked = commands::install_plugin_zip(project(), plugin_zip("1.1"));
  ASSERT_FALSE(unpacked.has_value());
  EXPECT_THAT(error_message(unpacked.error()), ::testing::HasSubstr("Plugins is a symbolic link, not a folder"));
  EXPECT_EQ(tree(other), before);
  EXPECT_TRUE(fs::is_symlink(project() / "Plugins"));
}

// ---------------------------------------------------------------------------
// The release manifest

// The archive's size is a byte count: unsigned, 0 when left out.
TEST(PluginManifestRecord, ABuildsSizeIsAnUnsigned64BitCount) {
  struct Row {
    const char* build;
    const char* message;  // empty: reads
    std::uint64_t size;
  };
  // A build can be read from an object or from an array in field order, and only the last member,
  // the size, may be left out: four elements are too few. The largest 64-bit value must come back
  // exactly, which rules out a detour through floating point. A null is not the same as leaving it
  // out and is refused.
  const Row rows[] = {
      {R"({"ue_version":"5.4","platform":"Linux","zip":"z","url":"u","sha256":"s"})", "", 0},
      {R"(["5.4","Linux","z","u","s"])", "", 0},
      {R"(["5.4","Linux","z","u","s",18446744073709551615])", "", 18446744073709551615ULL},
      {R"({"ue_version":"5.4","platform":"Linux","zip":"z","url":"u","sha256":"s","size":-1})",
       "invalid value: integer `-1`, expected u64", 0},
      {R"({"ue_version":"5.4","platform":"Linux","zip":"z","url":"u","sha256":"s","size":null})", "invalid type", 0},
      {R"(["5.4","Linux","z","u"])", "invalid length 4, expected struct PluginBuild with 6 elements", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.build);
    auto build = records::read_json<commands::PluginBuild>(row.build);
    // An empty message marks a row that must be read; in the other rows `size` is not looked at.
    if (*row.message == '\0') {
      ASSERT_TRUE(build) << build.error().message;
      EXPECT_EQ(build->size, row.size);
    } else {
      ASSERT_FALSE(build);
      EXPECT_NE(build.error().message.find(row.message), std::string::npos) << build.error().message;
    }
  }
}

// ---------------------------------------------------------------------------
// The command

TEST_F(PluginUpdater, TheCommandRepliesWithTheResultRecord) {
  // Goes through the command table and the argument reader as a call from outside would, so the
  // registered name and the argument names are tested along with the function.
  const auto* entry = app::find_command("ensure_ue_plugin");
  ASSERT_NE(entry, nullptr);
  ASSERT_NE(entry->fn, nullptr);
  app::CommandContext context;
  context.state = handle;
  auto args = app::read_call_arguments(
      "ensure_ue_plugin",
      R"({"uprojectPath":")" + uproject().string() + R"(","enginePath":null,"engineAssociation":null,"apply":false})");
  ASSERT_TRUE(args.has_value());
  auto reply = entry->fn(context, *args);
  ASSERT_TRUE(reply.has_value());
  // The reply is compared as text, which fixes the order of the members, the action's spelling in
  // snake case, and that a missing plug-in version is written as null and not left out.
  EXPECT_EQ(*reply,
            R"({"action":"needs_engine_path","ue_version":"","plugin_version":null,"message":"The project's Unreal )"
            R"(Engine version is unknown (no EngineAssociation): locate your Unreal Engine installation so the )"
            R"(matching plugin version can be installed."})");
}

}  // namespace
}  // namespace quarvell::testing
