// The pure stages of restoring the previous run's sessions: which accounts
// are tried, and which restored account becomes the active one.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commands/auth.h"
#include "state/account_key.h"

namespace {

using namespace quarvell;
using commands::restore::Candidate;

// Joins server and user into one text per candidate, in the order found, so that a row can list
// its expected accounts as plain strings and order is compared too.
std::vector<std::string> names(const std::vector<Candidate>& found) {
  std::vector<std::string> out;
  for (const Candidate& c : found) out.push_back(c.server_url + "|" + c.username);
  return out;
}

TEST(RestoreStages, CandidatesAreTheSignedInAccountsElseAnUnlistedDefault) {
  struct Row {
    const char* name;
    std::vector<state::AccountEntry> accounts;
    std::string default_server;
    std::string default_user;
    std::vector<std::string> expected;
  };
  // The last field of an account entry is whether it is signed in. In the first row the default is
  // also in the list and must come out once, not twice. In the fourth it is listed but signed out,
  // so the fallback to the default must not bring it back.
  const std::vector<Row> rows{
      {"signed-in accounts only, in list order",
       {{"https://a", "ann", "", true}, {"https://b", "bob", "", false}, {"https://c", "cy", "", true}},
       "https://a",
       "ann",
       {"https://a|ann", "https://c|cy"}},
      {"entries without an address or a name are skipped",
       {{"", "ann", "", true}, {"https://b", "", "", true}},
       "",
       "",
       {}},
      {"no list: the default account of older settings", {}, "https://d", "dee", {"https://d|dee"}},
      {"the default is listed but signed out: nobody", {{"https://d", "dee", "", false}}, "https://d", "dee", {}},
      {"no default and no list: nobody", {}, "", "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new configuration for each row, so nothing set by an earlier row remains.
    state::AppConfig config;
    config.accounts = row.accounts;
    config.default_server_url = row.default_server;
    config.default_username = row.default_user;
    EXPECT_EQ(names(commands::restore::candidates(config)), row.expected);
  }
}

TEST(RestoreStages, TheActiveAccountIsChosenByItsOrderOfPreference) {
  const std::string ann = state::account_key("https://a", "ann");
  const std::string bob = state::account_key("https://b", "bob");
  const std::string cy = state::account_key("https://c", "cy");
  // The sessions are left empty because the choice depends only on which keys are present.
  std::map<std::string, state::AccountSession> sessions{{ann, {}}, {bob, {}}, {cy, {}}};
  struct Row {
    const char* name;
    std::optional<std::string> active;
    std::optional<std::string> active_tab_account;
    std::string default_user;  // on https://b when set
    std::string expected;
  };
  // Rows also set choices of lower rank that name other accounts, so the result shows which one
  // won: the first expects cy although the tab says ann and the default bob. "gone" is the key of
  // no restored session. The last row expects the map's first key in sorted order.
  const std::vector<Row> rows{
      {"the settings' active account", cy, ann, "bob", cy},
      {"an active account that was not restored gives way to the tab's", "gone", ann, "bob", ann},
      {"the active tab's account", std::nullopt, cy, "bob", cy},
      {"a tab of an account not restored gives way to the default", std::nullopt, "gone", "bob", bob},
      {"the default account", std::nullopt, std::nullopt, "bob", bob},
      {"else the first restored account", std::nullopt, std::nullopt, "", sessions.begin()->first},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    state::AppConfig config;
    config.active_account = row.active;
    if (row.active_tab_account) {
      // Ann's tab stands first but is not the active one, so taking the first tab would give ann
      // where the third row expects cy.
      config.global_open_tabs = {{"ws-other", ann}, {"ws-1", *row.active_tab_account}};
      config.global_active_tab = "ws-1";
    }
    if (!row.default_user.empty()) {
      config.default_server_url = "https://b";
      config.default_username = row.default_user;
    }
    EXPECT_EQ(commands::restore::choose_active_account(config, sessions), row.expected);
  }
}

}  // namespace
