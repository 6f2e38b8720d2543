// The pure parts of packaged builds: which manifest entry is the game's
// executable on each host, the manifest as the publish request writes it,
// the file digest, the build records' wire form, and the packaged
// configurations a workspace holds.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands/builds.h"
#include "commands/unreal.h"
#include "records/build_records.h"
#include "records/record.h"
#include "storage/file_hash.h"
#include "support/named_pipe.h"
#include "support/temp_dir.h"

namespace quarvell {
namespace {

namespace fs = std::filesystem;
using records::ManifestFile;

// Every entry gets the same hash and size, so the choice can depend on the paths alone.
std::vector<ManifestFile> manifest(std::initializer_list<std::string> paths) {
  std::vector<ManifestFile> out;
  for (const auto& p : paths) out.push_back({p, "h", 1});
  return out;
}

// A candidate must lie in the host's own binaries folder, Contents/MacOS or Binaries/Linux, with
// nothing under Engine or Plugins above it. No candidate gives an empty result, not an error.
TEST(PackagedExecutable, IsTheShortestCandidateOutsideEngineAndPlugins) {
  struct Case {
    const unreal::EngineLayout* layout;
    std::vector<ManifestFile> files;
    std::optional<std::string> chosen;
  };
  const auto& mac = unreal::kMacEngineLayout;
  const auto& linux = unreal::kLinuxEngineLayout;
  // "Game" beats "GameServer" by length. Ab and Ba are equally long, and Ab wins, being first both
  // in the list and in the alphabet. The path with backslashes is recognised and comes back
  // unchanged. In the last case the library is ruled out by Plugins, and Game.sh lies outside
  // Binaries/Linux.
  const std::vector<Case> cases = {
      {&mac, manifest({"Game.app/Contents/MacOS/GameServer", "Game.app/Contents/MacOS/Game"}),
       "Game.app/Contents/MacOS/Game"},
      {&mac, manifest({"Game.app/Contents/MacOS/Ab", "Game.app/Contents/MacOS/Ba"}), "Game.app/Contents/MacOS/Ab"},
      {&mac, manifest({"Game.app/Contents/UE/Engine/Tool.app/Contents/MacOS/T", "Game.app/Contents/Resources/x"}),
       std::nullopt},
      {&mac, manifest({"Game.app/Contents/UE/Game/Plugins/P.app/Contents/MacOS/P"}), std::nullopt},
      {&mac, manifest({"Game.app\\Contents\\MacOS\\Game"}), "Game.app\\Contents\\MacOS\\Game"},
      {&mac, manifest({"Game/Binaries/Linux/Game"}), std::nullopt},
      {&linux, manifest({"Engine/Binaries/Linux/CrashReport", "Game/Binaries/Linux/Game"}), "Game/Binaries/Linux/Game"},
      {&linux, manifest({"Game/Plugins/Tool/Binaries/Linux/libTool.so", "Game.sh"}), std::nullopt},
  };
  // The failure message reads the first path, so each case needs at least one file.
  for (const Case& c : cases)
    EXPECT_EQ(commands::find_packaged_executable(c.files, *c.layout), c.chosen) << c.files.front().path;
}

// The keys come out as hash, path, size, although the struct is filled as path, hash, size. The
// files keep their given order, quotes in a path are escaped, and zero or negative sizes are
// written as they are.
TEST(ManifestJson, WritesEachFileWithItsKeysInSortedOrder) {
  EXPECT_EQ(commands::manifest_files_json({{"a \"b\".pak", "00ff", 0}, {"c", "11", -5}}),
            R"([{"hash":"00ff","path":"a \"b\".pak","size":0},{"hash":"11","path":"c","size":-5}])");
  EXPECT_EQ(commands::manifest_files_json({}), "[]");
}

TEST(HashFile, GivesTheDigestAndLengthOrTheOpenError) {
  testing::TempDir dir;
  { std::ofstream(dir.path() / "abc") << "abc"; }
  { std::ofstream(dir.path() / "empty"); }
  // The streams above are temporaries, flushed and closed at the end of their statements, so the
  // content is on disk before it is hashed.
  auto abc = storage::hash_file(dir.path() / "abc");
  ASSERT_TRUE(abc.has_value());
  // The published SHA-256 test value for "abc"; the one further down is the digest of empty input,
  // which counts as a valid file of length 0.
  EXPECT_EQ(abc->first, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(abc->second, 3u);
  auto empty = storage::hash_file(dir.path() / "empty");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->first, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto missing = storage::hash_file(dir.path() / "none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(error_message(missing.error()),
            "File error: open " + (dir.path() / "none").string() + ": No such file or directory (os error 2)");
  // On Linux a read-only open of a folder succeeds, so opening alone would not produce this error;
  // the folder has to be recognised as one.
  auto folder = storage::hash_file(dir.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(error_message(folder.error()),
            "File error: open " + dir.path().string() + ": Is a directory (os error 21)");
}

// A named pipe put where a collected file was is refused at once, not
// waited on until some program writes to it.
TEST(HashFile, RefusesANamedPipeWithoutWaiting) {
  testing::TempDir dir;
  const testing::NamedPipe pipe(dir.path() / "Game.pak");
  Result<std::pair<std::string, std::uint64_t>> hashed;
  // Opening a pipe for reading normally blocks until a writer appears, and here none does. The
  // time limit turns such a hang into a test failure.
  EXPECT_TRUE(pipe.finishes_alone([&] { hashed = storage::hash_file(pipe.path()); }, std::chrono::seconds(10)));
  ASSERT_FALSE(hashed.has_value());
  EXPECT_EQ(error_message(hashed.error()), "File error: open " + pipe.path().string() +
                                               ": not a regular file (a named pipe, socket or device)");
}

TEST(BuildRecords, ReadTheirEdgeValuesAndWriteInDeclarationOrder) {
  // Unknown keys such as "mode" are ignored and a negative size is accepted, but a fraction is not
  // an integer and is refused.
  EXPECT_TRUE(records::read_json<ManifestFile>(R"({"path":"a","hash":"h","size":-5,"mode":1})").has_value());
  EXPECT_FALSE(records::read_json<ManifestFile>(R"({"path":"a","hash":"h","size":1.5})").has_value());
  // The pending count may not be negative, and a list given as null is refused, not read as empty.
  EXPECT_FALSE(records::read_json<records::DistributionStatusInfo>(R"({"total_pending":-1,"pending_files":[]})"));
  EXPECT_FALSE(records::read_json<records::DistributionStatusInfo>(R"({"pending_files":null,"total_pending":0})"));
  EXPECT_TRUE(records::read_json<records::DistributionStatusInfo>(R"({"total_pending":0,"pending_files":[]})"));
  // 2147483648 is one more than a signed 32-bit integer can hold, so the record is refused, not
  // wrapped to a negative count.
  EXPECT_FALSE(records::read_json<records::DistHistoryEntry>(
      R"({"id":1,"commit_hash":"c","files_updated":2147483648,"files_skipped":0,"published_by":"p","created_at":"t"})"));
  // A record may also arrive as an array whose values fill the fields by position, so reordering
  // the fields of the struct would change what such input means.
  auto from_array = records::read_json<records::PublishDistResult>(R"([1,2,3,4,"c"])");
  ASSERT_TRUE(from_array.has_value());
  EXPECT_EQ(records::to_json(*from_array),
            R"({"source_files_found":1,"files_updated":2,"files_skipped_locked":3,"files_unchanged":4,"commit_hash":"c"})");
  // Ten values for eleven fields: an array that is too short is an error, and its missing tail is
  // not filled with defaults.
  auto short_array = records::read_json<records::BuildInfo>(R"([1,"v","c","p",9,2,null,null,"u",true])");
  ASSERT_FALSE(short_array.has_value());
  EXPECT_NE(short_array.error().message.find("struct BuildInfo with 11 elements"), std::string::npos)
      << short_array.error().message;
  // The keys follow the declaration order here, unlike the sorted ones of the manifest. An absent
  // time is written as null and an empty list as [], so no key is left out.
  records::DistributionLinkInfo link{1, 2, "src", 3, "dst", {}, true, "ann", "t0", "t1", std::nullopt};
  EXPECT_EQ(records::to_json(link),
            R"({"id":1,"source_repo_id":2,"source_repo_name":"src","target_repo_id":3,"target_repo_name":"dst",)"
            R"("path_patterns":[],"is_active":true,"created_by":"ann","created_at":"t0","updated_at":"t1",)"
            R"("last_publish_at":null})");
}

TEST(PackagedConfigs, ListsTheConfigurationFoldersThatHoldAnything) {
  testing::TempDir dir;
  state::AppState s;
  s.current_repo = records::Repository{};
  s.current_repo->local_path = dir.path();
  state::SharedAppState shared(std::move(s));
  auto none = commands::list_packaged_configs(shared);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty()) << "no Packages folder";
  // Development stays empty and is therefore not listed. DebugGame holds just a subfolder, which
  // is enough, and shipping-notes.txt is left out because it is a file.
  fs::create_directories(dir.path() / "Packages/Development");
  fs::create_directories(dir.path() / "Packages/Shipping");
  fs::create_directories(dir.path() / "Packages/DebugGame/Sub");
  std::ofstream(dir.path() / "Packages/Shipping/Game.sh") << "x";
  std::ofstream(dir.path() / "Packages/shipping-notes.txt") << "x";
  auto listed = commands::list_packaged_configs(shared);
  ASSERT_TRUE(listed.has_value());
  // Shipping was created before DebugGame, so the expected order is alphabetical and not the order
  // of creation.
  EXPECT_EQ(*listed, (std::vector<std::string>{"DebugGame", "Shipping"}));
  // With no repository open the call fails, whereas an open repository without a Packages folder
  // gave an empty list above.
  state::SharedAppState closed{state::AppState{}};
  auto no_repo = commands::list_packaged_configs(closed);
  ASSERT_FALSE(no_repo.has_value());
  EXPECT_EQ(error_message(no_repo.error()), "Repository not found: No repository open");
}

}  // namespace
}  // namespace quarvell
