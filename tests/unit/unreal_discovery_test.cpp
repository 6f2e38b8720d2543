// Reading the engine's and the launcher's files: the version of an engine
// folder, the engines registered in Install.ini, a project file with a
// byte-order mark, and where each host row looks for Install.ini.
#include <gtest/gtest.h>

#include "core/read_file.h"
#include "support/temp_dir.h"
#include "unreal/engine_layout.h"
#include "unreal/project.h"

namespace quarvell::unreal {
namespace {

// Each case writes its text as the Build.version of a fresh engine folder and reads it back
// through read_engine_version. A version comes out only when both numbers are JSON integers.
// PatchVersion plays no part in the result.
TEST(EngineVersion, OnlyTwoIntegersMakeAVersion) {
  struct Case {
    std::string text;
    std::optional<std::string> version;
  };
  // The minor number is joined as an integer, so 10 gives "5.10" and not "5.1". 3.0 is a
  // floating-point number in JSON and "5" a string, so both are refused. 9223372036854775808 is
  // one more than a signed 64-bit integer holds, while -1 fits and passes.
  const std::vector<Case> cases{
      {R"({"MajorVersion":5,"MinorVersion":3,"PatchVersion":2})", "5.3"},
      {"\xEF\xBB\xBF{\"MajorVersion\":5,\"MinorVersion\":10}", "5.10"},
      {R"({"MajorVersion":5,"MinorVersion":3.0})", std::nullopt},
      {R"({"MajorVersion":"5","MinorVersion":3})", std::nullopt},
      {R"({"MajorVersion":5})", std::nullopt},
      {R"({"MajorVersion":9223372036854775808,"MinorVersion":1})", std::nullopt},
      {R"({"MajorVersion":-1,"MinorVersion":0})", "-1.0"},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testing::TempDir dir;
    testing::write_text(dir.path() / "Engine/Build/Build.version", c.text);
    EXPECT_EQ(read_engine_version(dir.path()), c.version);
  }
  // A folder without the file gives the same empty result as a file that can't be used.
  testing::TempDir empty;
  EXPECT_EQ(read_engine_version(empty.path()), std::nullopt);
}

TEST(InstallIni, TheFirstNonEmptyEntryOfTheInstallationsSectionCounts) {
  const std::string key = "{A-1}";
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> engine;
  };
  // Blanks and the CR around key and value are trimmed, and the value starts after the first '=',
  // so "/e/a=b" stays whole. In the empty-value case the search passes over "{A-1}=" and then
  // "noequals" before it takes "/e/three".
  const std::vector<Case> cases{
      {"CRLF lines and blanks", "[Installations]\r\n  {A-1} = /e/one \r\n", "/e/one"},
      {"another section first", "[Other]\n{A-1}=/x\n[Installations]\n{A-1}=/e/two\n", "/e/two"},
      {"the section closes", "[Installations]\n[Later]\n{A-1}=/x\n", std::nullopt},
      {"an empty value lets the search go on", "[Installations]\n{A-1}=\nnoequals\n{A-1}=/e/three\n", "/e/three"},
      {"the value may hold '='", "[Installations]\n{A-1}=/e/a=b\n", "/e/a=b"},
      {"keys match case and all", "[Installations]\n{a-1}=/x\n", std::nullopt},
      {"a blank line keeps the section open", "[Installations]\n\n{A-1}=/e/four", "/e/four"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(installation_of(c.text, key), c.engine);
  }
}

TEST(ProjectFile, AByteOrderMarkIsSkippedAndOnlyAStringAssociationCounts) {
  testing::TempDir dir;
  const auto path = dir.path() / "Game.uproject";
  // The hex escape of the mark's last byte ends at '{' because that is no hex digit; a digit or a
  // letter from a to f there would be read into the escape.
  testing::write_text(path, "\xEF\xBB\xBF{\"EngineAssociation\":\"5.3\",\"Modules\":[{\"Name\":\"Game\"}]}");
  auto info = read_uproject_info(path, "/e");
  ASSERT_TRUE(info.has_value());
  // The whole struct is compared: one entry in Modules makes the project C++, and the engine
  // folder passed in comes back as the last field.
  EXPECT_EQ(*info, (UnrealProjectInfo{"Game", path.string(), true, "5.3", "/e"}));

  // A number as the association doesn't fail the read; the association is just left empty.
  testing::write_text(path, "{\"EngineAssociation\":5.3,\"Modules\":[]}");
  info = read_uproject_info(path, "");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->engine_association, "");
  EXPECT_FALSE(info->is_cpp);

  // Cut-off JSON and a missing file must give different error kinds.
  testing::write_text(path, "{\"EngineAssociation\":");
  auto broken = read_uproject_info(path, "");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, ErrorKind::InvalidResponse);
  auto missing = read_uproject_info(dir.path() / "None.uproject", "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ErrorKind::FileError);
}

// A project file is a small descriptor: one beyond the bound is refused
// unread with its reason, one at the bound is still read.
TEST(ProjectFile, OneLargerThanADescriptorIsRefusedUnread) {
  testing::TempDir dir;
  const auto path = dir.path() / "Game.uproject";
  const std::string json = R"({"EngineAssociation":"5.3","Modules":[{"Name":"Game"}]})";
  for (const std::size_t size : {kMaxDescriptorBytes, kMaxDescriptorBytes + 1}) {
    SCOPED_TRACE(size);
    // Spaces after the closing brace are valid JSON, so only the size differs between the two
    // rounds. The subtraction is unsigned and needs a bound no smaller than the JSON text.
    testing::write_text(path, json + std::string(size - json.size(), ' '));
    auto info = read_uproject_info(path, "");
    auto document = read_uproject_json(path);
    if (size <= kMaxDescriptorBytes) {
      ASSERT_TRUE(info.has_value());
      EXPECT_TRUE(info->is_cpp);
      EXPECT_TRUE(document.has_value());
      continue;
    }
    const AppError refused = file_error_text(path.string() + " is larger than 4 MiB: not read as a project file");
    // The full error is compared, so a changed message text fails here.
    EXPECT_EQ(info, std::unexpected(refused));
    ASSERT_FALSE(document.has_value());
    EXPECT_EQ(document.error().error, refused);
    EXPECT_TRUE(document.error().too_large);
  }
}

TEST(EngineLayouts, EachHostLooksForInstallIniInItsOwnPlace) {
  const HostEnvironment env{"/home/u", std::nullopt};
  EXPECT_EQ(install_ini_path(kMacEngineLayout, env),
            std::filesystem::path("/home/u/Library/Application Support/Epic/UnrealEngine/Install.ini"));
  EXPECT_EQ(install_ini_path(kLinuxEngineLayout, env),
            std::filesystem::path("/home/u/.config/Epic/UnrealEngine/Install.ini"));
  EXPECT_EQ(install_ini_path(kLinuxEngineLayout, {"/home/u", "/cfg"}),
            std::filesystem::path("/cfg/Epic/UnrealEngine/Install.ini"));
  // A relative config folder is ignored, and the path falls back to .config under the home folder.
  EXPECT_EQ(install_ini_path(kLinuxEngineLayout, {"/home/u", "relative"}),
            std::filesystem::path("/home/u/.config/Epic/UnrealEngine/Install.ini"));
  // With neither a home nor a config folder there is no path to build.
  EXPECT_EQ(install_ini_path(kLinuxEngineLayout, {std::nullopt, std::nullopt}), std::nullopt);
  EXPECT_EQ(default_install_folder(kMacEngineLayout, "5.3"), std::filesystem::path("/Users/Shared/Epic Games/UE_5.3"));
  EXPECT_EQ(default_install_folder(kLinuxEngineLayout, "5.3"), std::nullopt);
  // Addresses are compared, so the function must return the Linux row itself and not a copy; this
  // holds only in a build for Linux.
  EXPECT_EQ(&host_engine_layout(), &kLinuxEngineLayout);
}

}  // namespace
}  // namespace quarvell::unreal
