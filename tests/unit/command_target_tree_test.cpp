// A workspace command acts on one target, resolved once when it starts
// (commands/workspace_session.h): the workspace, the account it belongs to,
// and the workspace's own run state. This test keeps every command file
// below src/commands from reaching past that target: from reading the
// active account's token or user, the current tab, or a transfer flag that
// is the whole program's, or from renewing a token itself (the resolver
// renews the token of the target's own account), except the files listed
// below, each for a stated reason: they resolve the target, or their
// commands are not a workspace's.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <type_traits>

#include "commands/workspace_session.h"

namespace {

namespace fs = std::filesystem;

const fs::path kSourceDir = QUARVELL_SOURCE_DIR;

// The resolved target carries the workspace's own account and run state.
static_assert(std::is_same_v<decltype(quarvell::commands::WorkspaceSession::account), quarvell::state::AccountSession>);
static_assert(std::is_same_v<decltype(quarvell::commands::WorkspaceSession::upload_cancels),
                             std::shared_ptr<quarvell::state::WorkspaceCancels>>);
static_assert(std::is_same_v<decltype(quarvell::commands::WorkspaceSession::checkins),
                             std::shared_ptr<quarvell::state::WorkspaceClaims>>);

struct Reach {
  std::string what;
  std::regex pattern;
};

// A line without any of these words reaches for none of the below: the
// regular expressions are asked only about the others.
bool may_reach(const std::string& code) {
  for (const char* word : {"token", "user", "active_account_key", "current_repo", "_cancel", "_busy", "refresh"})
    if (code.find(word) != std::string::npos) return true;
  return false;
}

// What a command must not read once its target is resolved. The state under
// its lock is named `s` (or `state`) in every command.
const std::map<std::string, Reach>& reaches() {
  static const std::map<std::string, Reach> table{
      {"active session", {"the active account's token or user", std::regex(R"(\b(s|state)\s*(->|\.)\s*(token|user)\b)")}},
      {"active account", {"the active account's key", std::regex(R"((->|\.)\s*active_account_key\b)")}},
      {"active token",
       {"the active account's token for a server",
        std::regex(R"(\b(token_for_server|token_owner_server)\s*\()")}},
      {"current tab", {"the current tab", std::regex(R"((->|\.)\s*current_repo\b)")}},
      {"token renewal",
       {"a token renewal of its own, for whichever account it names",
        std::regex(R"(\b(proactive_refresh\w*|persist_renewed_token)\s*\()")}},
      {"program-wide flag",
       {"a transfer flag of the whole program",
        std::regex(R"((->|\.)\s*(upload_cancel|publish_cancel|build_download_cancel|build_download_busy|binaries_install_busy)\b)")}},
  };
  return table;
}

struct Allowance {
  std::set<std::string> reaches;
  std::string why;
};

// The files (below src/) that may, what, and why.
const std::map<std::string, Allowance>& allowed() {
  static const std::map<std::string, Allowance> table{
      {"commands/helpers.cpp",
       {{"active session", "active account", "active token", "current tab", "token renewal"},
        "the resolver: a workspace's own account, and the active one for a call on no workspace, whose token it "
        "renews"}},
      {"commands/helpers.h",
       {{"active token", "token renewal"},
        "declares the active account's token for calls on no workspace, and the renewal of the target's account's"}},
      {"commands/workspace_session.cpp",
       {{"active session", "token renewal"},
        "the resolver: it renews the token of the workspace's account, and tells whether an expired token is the "
        "active account's, asked to sign in"}},
      {"commands/auth.cpp",
       {{"active session", "active account", "active token", "current tab", "token renewal"},
        "sign-in, sign-out, the current user and the renewal asked for: the active account itself"}},
      {"commands/accounts.cpp",
       {{"active session", "active account", "current tab"},
        "the account list and the switch of the active account, with its tabs"}},
      {"commands/repos.cpp",
       {{"active session", "active account", "active token", "current tab"},
        "the tabs (which is current, and whose), and the repository list and opening of a folder by the active "
        "account"}},
      {"commands/clone.cpp",
       {{"active session", "active account", "active token", "current tab"},
        "a clone or a new repository makes a workspace of the active account and opens it as the current tab"}},
      {"commands/settings.cpp",
       {{"active session", "active account"},
        "whether an account is signed in at all: its default server and user are then the signed-in account's"}},
      {"commands/builds.cpp",
       {{"program-wide flag"}, "a build download: one for the program, into a folder of the user's choice"}},
      {"commands/editor_binaries.cpp",
       {{"program-wide flag"}, "one editor-binaries install at a time: a second is refused, none is cancelled"}},
  };
  return table;
}

TEST(CommandTarget, NoCommandReadsTheActiveAccountTheCurrentTabOrAProgramWideFlagPastItsTarget) {
  std::size_t scanned = 0;
  for (const auto& entry : fs::recursive_directory_iterator(kSourceDir / "commands")) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
    ++scanned;
    const std::string relative = entry.path().lexically_relative(kSourceDir).generic_string();
    const auto allowance = allowed().find(relative);
    std::ifstream in(entry.path());
    std::size_t number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      const std::string code = line.substr(0, line.find("//"));
      if (!may_reach(code)) continue;
      for (const auto& [name, reach] : reaches()) {
        if (allowance != allowed().end() && allowance->second.reaches.contains(name)) continue;
        EXPECT_FALSE(std::regex_search(code, reach.pattern))
            << "src/" << relative << ":" << number << " reads " << reach.what
            << "; a workspace command takes its account, its tab and its runs from its resolved target "
            << "(commands/workspace_session.h):\n  " << line;
      }
    }
  }
  ASSERT_GT(scanned, 0U) << kSourceDir;
}

// Each allowance is still needed: a file that no longer reaches for what it
// is allowed is dropped from the list, so the list stays the true one.
TEST(CommandTarget, EveryAllowanceIsStillUsed) {
  for (const auto& [file, allowance] : allowed()) {
    std::ifstream in(kSourceDir / file);
    ASSERT_TRUE(in.good()) << "src/" << file << " (" << allowance.why << ") is gone: drop it from the list";
    std::set<std::string> used;
    for (std::string line; std::getline(in, line);) {
      const std::string code = line.substr(0, line.find("//"));
      if (!may_reach(code)) continue;
      for (const auto& [name, reach] : reaches())
        if (std::regex_search(code, reach.pattern)) used.insert(name);
    }
    for (const std::string& name : allowance.reaches)
      EXPECT_TRUE(used.contains(name)) << "src/" << file << " no longer reads " << reaches().at(name).what
                                       << ": drop it from its allowance";
  }
}

// A check-in that ended before it finished its commit released its files'
// locks while their check-outs still stand: a command that read or changed
// a check-out list, or held the account's ledger of locks, before that was
// finished would act on check-outs that no longer exist. So below
// src/commands the check-out lists and the ledger's hold (through which
// alone a lock's record changes: files/owned_checkouts.h) are reached
// through a settled target (commands/settled_workspace.h), except in the
// files listed here, each for a stated reason.
TEST(CommandTarget, OnlyASettledTargetReachesTheCheckOutLists) {
  const std::regex raw(
      R"(\bfiles::(FolderCheckouts::load|load_checkouts|read_checkouts|load_all_checkouts|save_checkouts|paths_at_risk|)"
      R"(load_asked_checkouts|LockStateHold::acquire)\s*\()");
  const std::map<std::string, std::string> allowed{
      {"commands/settled_workspace.cpp", "the settled target itself"},
      {"commands/checkin.cpp", "the check-in finishes an earlier commit itself, under its claim, before it reads"},
      {"commands/checkin_commit.cpp", "the check-in's own commit, after its lock step"},
      {"commands/checkin_record.cpp", "the finishing of an earlier commit, under the check-in's claim"},
      {"commands/checkin_forwarded.cpp", "the plug-in's commit, held to the check-in's rules: it finishes an earlier "
                                         "commit first, under the check-in's claim"},
      {"commands/repos.cpp", "a deleted workspace finishes its commit record first, then gives back the locks the "
                             "ledger says it holds"},
      {"commands/changelists.cpp", "reads only to leave out of the changelists what no check-out list names"},
      {"commands/editor_binaries.cpp", "reads only to refuse while code files are checked out (the publish counts "
                                       "the pending sync first, which settles)"},
  };
  std::set<std::string> used;
  for (const auto& entry : fs::recursive_directory_iterator(kSourceDir / "commands")) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
    const std::string relative = entry.path().lexically_relative(kSourceDir).generic_string();
    std::ifstream in(entry.path());
    std::size_t number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      const std::string code = line.substr(0, line.find("//"));
      if (!std::regex_search(code, raw)) continue;
      if (allowed.contains(relative)) {
        used.insert(relative);
        continue;
      }
      ADD_FAILURE() << "src/" << relative << ":" << number
                    << " reaches a check-out list past the settled target (commands/settled_workspace.h):\n  "
                    << line;
    }
  }
  for (const auto& [file, why] : allowed)
    EXPECT_TRUE(used.contains(file)) << "src/" << file << " (" << why << ") no longer reaches a check-out list: "
                                     << "drop it from the list";
}

}  // namespace
