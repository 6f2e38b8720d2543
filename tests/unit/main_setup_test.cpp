// The command-line link and the profile lines of the set-up hook.
#include <gtest/gtest.h>

#include <unistd.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "main/desktop_setup.h"
#include "support/temp_dir.h"

namespace {

using namespace quarvell;
using namespace quarvell::app;
namespace fs = std::filesystem;

// Runs the set-up step on real files: a program in a resource folder is linked into a home folder,
// and its PATH lines go into that home's .zprofile. The CliLink fixture builds both folders under
// a temporary root, and its tests then look at the link, the profile or the captured log. Two
// helpers, for the profile text and for HOME, are checked without the step. The HOME test and the
// log capture change state of the whole process, so each saves the old value first and puts it
// back.
constexpr std::string_view kAdded =
    "\n# Added by Quarvell so the `quarvell` CLI is on PATH\nexport PATH=\"$HOME/.local/bin:$PATH\"\n";

TEST(Profile, AppendsThePathLinesByteExactlyUnlessLocalBinIsMentioned) {
  EXPECT_EQ(profile_with_path_lines(""), std::string(kAdded));
  // Text without a final newline gets one first, so the added lines never run on from the user's
  // last line. The newline that opens kAdded then makes the blank line between them.
  EXPECT_EQ(profile_with_path_lines("alias x=y"), "alias x=y\n" + std::string(kAdded));
  EXPECT_EQ(profile_with_path_lines("alias x=y\n"), "alias x=y\n" + std::string(kAdded));
  EXPECT_EQ(profile_with_path_lines("# my ~/.local/bin is elsewhere\n"), std::nullopt);
  // The mention is found as plain text: ".local/bin" also sits inside ".local/binaries", and in a
  // comment in the case above. nullopt means there is nothing to write.
  EXPECT_EQ(profile_with_path_lines("PATH=/opt/x/.local/binaries"), std::nullopt);
  // The comment is 52 characters, so with a newline on each side it takes 54; the export line is
  // 36 and takes 37 with its own.
  EXPECT_EQ(1 + kProfileComment.size() + 1, 54u);  // the blank line, the comment
  EXPECT_EQ(kProfileExport.size() + 1, 37u);
}

TEST(Home, UnsetEmptyOrNotTextMeansNoHome) {
  const char* saved = std::getenv("HOME");
  // Copied into a string, because the pointer from getenv may no longer hold once setenv or
  // unsetenv runs.
  const std::optional<std::string> before = saved != nullptr ? std::optional<std::string>(saved) : std::nullopt;
  struct Case {
    const char* value;  // null: unset
    std::optional<fs::path> home;
  };
  // The bytes ff and fe cannot occur in UTF-8, while c3 ab is a valid two-byte character, so a
  // home outside ASCII is still accepted.
  for (const Case& c : {Case{nullptr, std::nullopt}, Case{"", std::nullopt}, Case{"/home/\xff\xfe", std::nullopt},
                        Case{"/home/zo\xc3\xab", fs::path("/home/zo\xc3\xab")}}) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    if (c.value != nullptr) {
      ::setenv("HOME", c.value, 1);
    } else {
      ::unsetenv("HOME");
    }
    EXPECT_EQ(home_from_environment(), c.home);
  }
  if (before) {
    ::setenv("HOME", before->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

class CliLink : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "res");
    fs::create_directories(root_ / "home");
    std::ofstream(root_ / "res/quarvell") << "#!/bin/sh\n";
    // Starts at 0600, so the 0755 expected later can only come from the step itself.
    fs::permissions(root_ / "res/quarvell", fs::perms::owner_read | fs::perms::owner_write);
  }
  fs::path link() const { return root_ / "home/.local/bin/quarvell"; }
  std::string profile() const {
    std::ifstream in(root_ / "home/.zprofile");
    // A missing profile reads as empty text, because the stream fails to open.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void run() { link_cli_program(root_ / "res", root_ / "home"); }
  // Runs the step with the log captured.
  std::string run_logged() {
    std::ostringstream out;
    auto before = spdlog::default_logger();
    auto capture = std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_st>(out));
    // Only level and text, with no time or logger name, so tests can compare whole lines.
    capture->set_pattern("%l %v");
    spdlog::set_default_logger(capture);
    run();
    spdlog::set_default_logger(before);
    return out.str();
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  quarvell::testing::TempDir temp_{"quarvell-link"};
  fs::path root_ = temp_.path();
};

TEST_F(CliLink, LinksTheProgramMakesItExecutableAndAddsTheProfileLinesOnce) {
  run();
  ASSERT_TRUE(fs::is_symlink(link()));
  EXPECT_EQ(fs::read_symlink(link()), root_ / "res/quarvell");
  EXPECT_EQ(fs::status(root_ / "res/quarvell").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_EQ(profile(), kAdded);
  run();  // already in place: nothing changes
  // The lines from the first run mention .local/bin themselves, which is what makes
  // profile_with_path_lines add nothing.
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
  // symlink_status does not follow links, so a link to a folder would not pass here.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(link())));
  EXPECT_FALSE(fs::exists(root_ / "home/.zprofile"));
}

// In turn: a resource folder without the program, no home, and an error in place of the resource
// folder. Not even .local may be created.
TEST_F(CliLink, NoProgramOrNoHomeChangesNothing) {
  link_cli_program(root_ / "elsewhere", root_ / "home");
  EXPECT_FALSE(fs::exists(root_ / "home/.local"));
  link_cli_program(root_ / "res", std::nullopt);
  EXPECT_FALSE(fs::exists(root_ / "home/.local"));
  link_cli_program(std::unexpected(internal_error("no folder")), root_ / "home");
  EXPECT_FALSE(fs::exists(root_ / "home/.local"));
}

TEST_F(CliLink, WithoutTheCommandLineProgramItSaysSoOnceWithoutAWarning) {
  fs::remove(root_ / "res/quarvell");
  const std::string log = run_logged();
  // The whole log is compared, so a second line or another level would fail.
  EXPECT_EQ(log, "info quarvell CLI link: no command-line program ships with this build (" +
                     (root_ / "res/quarvell").string() + "), so none is linked\n");
  EXPECT_FALSE(fs::exists(root_ / "home/.local"));
}

TEST_F(CliLink, AProfileThatCannotBeReadIsLeftAsItIsWithTheWarning) {
  struct Case {
    const char* what;
    bool folder;  // else a file without read permission
  };
  for (const Case& c : {Case{"a folder", true}, Case{"no permission", false}}) {
    SCOPED_TRACE(c.what);
    const fs::path profile = root_ / "home/.zprofile";
    // Clears the folder left by the first round. The program's link stays, so the second round
    // starts with it in place.
    fs::remove_all(profile);
    if (c.folder) {
      fs::create_directories(profile);
    } else {
      if (::geteuid() == 0) continue;  // root reads it anyway
      std::ofstream(profile) << "export A=1\n";
      fs::permissions(profile, fs::perms::none);
    }
    const std::string log = run_logged();
    EXPECT_TRUE(fs::is_symlink(link()));
    EXPECT_NE(log.find("warning quarvell CLI link: cannot update ~/.zprofile: "), std::string::npos) << log;
    if (c.folder) {
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(profile)));
    } else {
      // The test could not read the file back either without this.
      fs::permissions(profile, fs::perms::owner_read | fs::perms::owner_write);
      EXPECT_EQ(read(profile), "export A=1\n");
    }
  }
}

TEST_F(CliLink, AChainOfProfileLinksStaysAndOnlyTheLastFileIsReplaced) {
  fs::create_directories(root_ / "dots/inner");
  struct Case {
    const char* what;
    bool final_exists;
  };
  for (const Case& c : {Case{"existing file", true}, Case{"dangling last link", false}}) {
    SCOPED_TRACE(c.what);
    // remove acts on a link itself and not on its target, and a path that is not there is no
    // error, so the first round passes too.
    for (const char* name : {"home/.zprofile", "dots/zprofile", "dots/inner/zprofile"}) fs::remove(root_ / name);
    if (c.final_exists) std::ofstream(root_ / "dots/inner/zprofile") << "export A=1";
    // .zprofile -> ../dots/zprofile (relative) -> <root>/dots/inner/zprofile (absolute)
    fs::create_symlink("../dots/zprofile", root_ / "home/.zprofile");
    // The relative link above resolves from home/, the folder that holds it, and so reaches this
    // one.
    fs::create_symlink(root_ / "dots/inner/zprofile", root_ / "dots/zprofile");
    run();
    EXPECT_TRUE(fs::is_symlink(root_ / "home/.zprofile"));
    EXPECT_TRUE(fs::is_symlink(root_ / "dots/zprofile"));
    EXPECT_FALSE(fs::is_symlink(root_ / "dots/inner/zprofile"));
    // The dangling case has no old text, so the file is created with the added lines alone.
    EXPECT_EQ(read(root_ / "dots/inner/zprofile"), (c.final_exists ? "export A=1\n" : "") + std::string(kAdded));
  }
}

TEST_F(CliLink, AProfileThatIsALinkKeepsItsLinkAndItsContent) {
  std::ofstream(root_ / "dotfile") << "export A=1";
  fs::create_symlink(root_ / "dotfile", root_ / "home/.zprofile");
  run();
  EXPECT_TRUE(fs::is_symlink(root_ / "home/.zprofile"));
  EXPECT_EQ(profile(), "export A=1\n" + std::string(kAdded));
}

}  // namespace
