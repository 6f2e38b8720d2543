// The command-line link and the profile lines of the set-up hook.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "main/desktop_setup.h"

namespace {

using namespace quarvell;
using namespace quarvell::app;
namespace fs = std::filesystem;

constexpr std::string_view kAdded =
    "\n# Added by Quarvell so the `quarvell` CLI is on PATH\nexport PATH=\"$HOME/.local/bin:$PATH\"\n";

TEST(Profile, AppendsThePathLinesByteExactlyUnlessLocalBinIsMentioned) {
  EXPECT_EQ(profile_with_path_lines(""), std::string(kAdded));
  EXPECT_EQ(profile_with_path_lines("alias x=y"), "alias x=y\n" + std::string(kAdded));
  EXPECT_EQ(profile_with_path_lines("alias x=y\n"), "alias x=y\n" + std::string(kAdded));
  EXPECT_EQ(profile_with_path_lines("# my ~/.local/bin is elsewhere\n"), std::nullopt);
  EXPECT_EQ(profile_with_path_lines("PATH=/opt/x/.local/binaries"), std::nullopt);
  EXPECT_EQ(1 + kProfileComment.size() + 1, 54u);  // the blank line, the comment
  EXPECT_EQ(kProfileExport.size() + 1, 37u);
}

class CliLink : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("quarvell-link-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "res");
    fs::create_directories(root_ / "home");
    std::ofstream(root_ / "res/quarvell") << "#!/bin/sh\n";
    fs::permissions(root_ / "res/quarvell", fs::perms::owner_read | fs::perms::owner_write);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path link() const { return root_ / "home/.local/bin/quarvell"; }
  std::string profile() const {
    std::ifstream in(root_ / "home/.zprofile");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void run() { link_cli_program(root_ / "res", root_ / "home"); }
  fs::path root_;
};

TEST_F(CliLink, LinksTheProgramMakesItExecutableAndAddsTheProfileLinesOnce) {
  run();
  ASSERT_TRUE(fs::is_symlink(link()));
  EXPECT_EQ(fs::read_symlink(link()), root_ / "res/quarvell");
  EXPECT_EQ(fs::status(root_ / "res/quarvell").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_EQ(profile(), kAdded);
  run();  // already in place: nothing changes
  EXPECT_EQ(profile(), kAdded);
}

TEST_F(CliLink, ARegularFileAtTheLinkPathIsReplaced) {
  fs::create_directories(link().parent_path());
  std::ofstream(link()) << "old";
  run();
  EXPECT_TRUE(fs::is_symlink(link()));
}

TEST_F(CliLink, AFolderAtTheLinkPathStopsTheStepBeforeTheProfile) {
  fs::create_directories(link());
  run();
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(link())));
  EXPECT_FALSE(fs::exists(root_ / "home/.zprofile"));
}

TEST_F(CliLink, NoProgramOrNoHomeChangesNothing) {
  link_cli_program(root_ / "elsewhere", root_ / "home");
  EXPECT_FALSE(fs::exists(root_ / "home/.local"));
  link_cli_program(root_ / "res", std::nullopt);
  EXPECT_FALSE(fs::exists(root_ / "home/.local"));
  link_cli_program(std::unexpected(internal_error("no folder")), root_ / "home");
  EXPECT_FALSE(fs::exists(root_ / "home/.local"));
}

TEST_F(CliLink, AProfileThatIsALinkKeepsItsLinkAndItsContent) {
  std::ofstream(root_ / "dotfile") << "export A=1";
  fs::create_symlink(root_ / "dotfile", root_ / "home/.zprofile");
  run();
  EXPECT_TRUE(fs::is_symlink(root_ / "home/.zprofile"));
  EXPECT_EQ(profile(), "export A=1\n" + std::string(kAdded));
}

}  // namespace
