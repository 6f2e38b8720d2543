/*
 * Pins down the exact text the settings code writes and what it accepts back. The SettingsFormat
 * tests build an `AppConfig`, compare the written TOML byte for byte or by fragment, and parse
 * text with a second config that fills in keys the text leaves out. The TomlTree tests do the same
 * for generic `TomlValue` trees with no fixed set of fields. Failures come back as values: the
 * tree reader's error becomes an `AppError` through `toml_config_error`, while the config
 * functions return an `AppError` directly. The tests share two helper builders but no state, so
 * they can run in any order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "state/settings_format.h"

namespace quarvell::state {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sets just the repository path and leaves every other field as `AppConfig` initialises it. The
// fixed path keeps the expected texts independent of the machine's real home folder.
AppConfig defaults() {
  AppConfig c;
  c.default_repos_path = "/home/ann/Quarvell";
  return c;
}

// Leaves `last_synced` and `last_synced_revision` untouched, so a test can show how a repository
// that was never synced is written: no `last_synced` line at all, but `last_synced_revision = 0`.
Repository repo(std::string workspace_id, std::string id) {
  Repository r;
  r.workspace_id = std::move(workspace_id);
  r.account_key = "10.0.0.5_8443|ann";
  r.workspace_name = "Game";
  r.id = std::move(id);
  r.name = "game";
  r.server_url = "https://10.0.0.5:8443";
  r.local_path = "/home/ann/Quarvell/Game";
  return r;
}

// The order of keys is part of the format. Plain values come first and table sections last,
// because in TOML a key that follows a table header belongs to that table. So
// `recent_repositories` moves below `active_account` when it has entries, while the empty
// `global_open_tabs` stays among the plain values as `[]`.
TEST(SettingsFormat, WritesAFullConfigInTheFileLayout) {
  AppConfig c = defaults();
  c.default_server_url = "https://10.0.0.5:8443";
  c.default_username = "ann";
  c.theme = "light";
  c.show_hidden_files = true;
  c.auto_sync_interval = 300;
  c.recent_repositories = {repo("w1", "7"), repo("w2", "8")};
  // Seconds since the Unix epoch, then nanoseconds: 1700000000 is 2023-11-14T22:13:20 UTC, and
  // 120000000 ns is written as `.120`, with three digits.
  c.recent_repositories[0].last_synced = records::DateTime{1700000000, 120000000};
  c.recent_repositories[0].last_synced_revision = 42;
  c.parallel_uploads = 8;
  // Three entries make the writer put one on each line with a trailing comma. The quote inside the
  // last id checks that it is escaped on writing and restored by the read below.
  c.open_tab_ids = {"w1", "w2", "w\"3"};
  c.active_tab_id = "w1";
  c.auth_token = "tok";
  c.pinned_fingerprints = {{"10.0.0.5", "aa:bb"}, {"srv", "cc:dd"}};
  c.accounts = {AccountEntry{"https://10.0.0.5:8443", "ann", "Ann A", false}};
  c.active_account = "10.0.0.5_8443|ann";

  const std::string expected =
      "default_server_url = \"https://10.0.0.5:8443\"\n"
      "default_username = \"ann\"\n"
      "theme = \"light\"\n"
      "show_hidden_files = true\n"
      "auto_sync_interval = 300\n"
      "default_repos_path = \"/home/ann/Quarvell\"\n"
      "parallel_uploads = 8\n"
      "open_tab_ids = [\n"
      "    \"w1\",\n"
      "    \"w2\",\n"
      "    \"w\\\"3\",\n"
      "]\n"
      "active_tab_id = \"w1\"\n"
      "auth_token = \"tok\"\n"
      "global_open_tabs = []\n"
      "active_account = \"10.0.0.5_8443|ann\"\n"
      "\n"
      "[[recent_repositories]]\n"
      "workspace_id = \"w1\"\n"
      "account_key = \"10.0.0.5_8443|ann\"\n"
      "workspace_name = \"Game\"\n"
      "id = \"7\"\n"
      "name = \"game\"\n"
      "server_url = \"https://10.0.0.5:8443\"\n"
      "local_path = \"/home/ann/Quarvell/Game\"\n"
      "last_synced = \"2023-11-14T22:13:20.120Z\"\n"
      "last_synced_revision = 42\n"
      "\n"
      "[[recent_repositories]]\n"
      "workspace_id = \"w2\"\n"
      "account_key = \"10.0.0.5_8443|ann\"\n"
      "workspace_name = \"Game\"\n"
      "id = \"8\"\n"
      "name = \"game\"\n"
      "server_url = \"https://10.0.0.5:8443\"\n"
      "local_path = \"/home/ann/Quarvell/Game\"\n"
      "last_synced_revision = 0\n"
      "\n"
      "[pinned_fingerprints]\n"
      "\"10.0.0.5\" = \"aa:bb\"\n"
      "srv = \"cc:dd\"\n"
      "\n"
      "[[accounts]]\n"
      "server_url = \"https://10.0.0.5:8443\"\n"
      "username = \"ann\"\n"
      "display_name = \"Ann A\"\n"
      "signed_in = false\n";
  auto text = write_app_config(c);
  ASSERT_TRUE(text) << error_message(text.error());
  EXPECT_EQ(*text, expected);

  // The round trip compares whole configs, so a field that is written but not read back, or the
  // reverse, fails here if its value differs from the default.
  auto again = parse_app_config(*text, defaults());
  ASSERT_TRUE(again) << error_message(again.error());
  EXPECT_EQ(*again, c);
}

// Unset optional values (`active_tab_id`, `auth_token`, `active_account`) get no line, whereas
// empty strings and empty lists are written out. `[pinned_fingerprints]` keeps its header even
// with no entries, and it has to come after every `= []` line or those keys would land inside it.
TEST(SettingsFormat, WritesTheDefaultsWithEmptyListsBeforeTheTables) {
  const std::string expected =
      "default_server_url = \"\"\n"
      "default_username = \"\"\n"
      "theme = \"dark\"\n"
      "show_hidden_files = false\n"
      "auto_sync_interval = 0\n"
      "recent_repositories = []\n"
      "default_repos_path = \"/home/ann/Quarvell\"\n"
      "parallel_uploads = 16\n"
      "open_tab_ids = []\n"
      "accounts = []\n"
      "global_open_tabs = []\n"
      "\n"
      "[pinned_fingerprints]\n";
  EXPECT_EQ(write_app_config(defaults()).value(), expected);

  AppConfig one_tab = defaults();
  // A list of one stays on a single line, unlike the three-entry list in the full config.
  one_tab.open_tab_ids = {"only"};
  // With one entry, `global_open_tabs` changes from a `[]` line among the plain values to a
  // `[[global_open_tabs]]` section after the fingerprints. The empty `account_key` is still
  // written, as the reader rejects a tab without one.
  one_tab.global_open_tabs = {GlobalTabEntry{"only", ""}};
  const std::string text = write_app_config(one_tab).value();
  EXPECT_THAT(text, HasSubstr("open_tab_ids = [\"only\"]\n"));
  EXPECT_THAT(text, HasSubstr("[pinned_fingerprints]\n\n[[global_open_tabs]]\nworkspace_id = \"only\"\naccount_key = \"\"\n"));
}

TEST(SettingsFormat, TrustedServersFileHasTheHeaderFirst) {
  EXPECT_EQ(write_pinned_fingerprints({}), "[pinned_fingerprints]\n");
  // A hyphen is allowed in a bare key, so `host-1` needs no quotes, but the dots in the address
  // do.
  EXPECT_EQ(write_pinned_fingerprints({{"127.0.0.1", "aa:bb"}, {"host-1", "cc"}}),
            "[pinned_fingerprints]\n\"127.0.0.1\" = \"aa:bb\"\nhost-1 = \"cc\"\n");

  // Tables other than `[pinned_fingerprints]` are skipped, not treated as errors.
  auto read = parse_trusted_servers("[pinned_fingerprints]\n\"127.0.0.1\" = \"aa:bb\"\n[other]\nx = 1\n");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->pinned_fingerprints, (std::map<std::string, std::string>{{"127.0.0.1", "aa:bb"}}));
  EXPECT_TRUE(parse_trusted_servers("")->pinned_fingerprints.empty());
  EXPECT_TRUE(parse_trusted_servers(write_pinned_fingerprints({}))->pinned_fingerprints.empty());

  // A fingerprint must be a string. The number fails the whole read instead of dropping that one
  // host.
  auto bad = parse_trusted_servers("[pinned_fingerprints]\nhost = 5\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::ConfigError);
}

TEST(SettingsFormat, ReadsMissingKeysAsDefaults) {
  auto empty = parse_app_config("", defaults());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, defaults());

  auto theme_only = parse_app_config("theme = \"light\"\n", defaults()).value();
  AppConfig expected = defaults();
  expected.theme = "light";
  EXPECT_EQ(theme_only, expected);

  // An account that names no `display_name` or `signed_in` reads as an empty name and signed in.
  auto account = parse_app_config("[[accounts]]\nserver_url = \"s\"\nusername = \"u\"\n", defaults()).value();
  EXPECT_EQ(account.accounts, (std::vector<AccountEntry>{{"s", "u", "", true}}));

  // Entries without the workspace keys still load, with an empty `workspace_id`, so code that uses
  // the id must cope with that.
  auto old_repo = parse_app_config(
                      "[[recent_repositories]]\nid = \"7\"\nname = \"n\"\nserver_url = \"s\"\nlocal_path = \"/p\"\n",
                      defaults())
                      .value();
  ASSERT_EQ(old_repo.recent_repositories.size(), 1u);
  EXPECT_EQ(old_repo.recent_repositories[0].workspace_id, "");
  EXPECT_EQ(old_repo.recent_repositories[0].last_synced_revision, 0);
  EXPECT_FALSE(old_repo.recent_repositories[0].last_synced);
}

// One record can be written as a table, an inline table or a plain array. The array form matches
// values to fields by position, so reordering the fields of the record would change what such an
// array means. Here it stops after `local_path`, and the two sync fields take their defaults.
TEST(SettingsFormat, AcceptsInlineAndPositionalRecordForms) {
  const std::string tables =
      "[[recent_repositories]]\nworkspace_id = \"w\"\naccount_key = \"\"\nworkspace_name = \"W\"\n"
      "id = \"1\"\nname = \"n\"\nserver_url = \"s\"\nlocal_path = \"/p\"\n";
  const std::string inline_form =
      "recent_repositories = [{workspace_id = \"w\", account_key = \"\", workspace_name = \"W\", id = \"1\", "
      "name = \"n\", server_url = \"s\", local_path = \"/p\"}]\n";
  const std::string positional = "recent_repositories = [[\"w\", \"\", \"W\", \"1\", \"n\", \"s\", \"/p\"]]\n";
  const auto a = parse_app_config(tables, defaults()).value();
  EXPECT_EQ(parse_app_config(inline_form, defaults()).value(), a);
  EXPECT_EQ(parse_app_config(positional, defaults()).value(), a);

  // The array form is stricter than the table form about missing values: one element is too few
  // for `AccountEntry`, and the message gives the expected count. Elements beyond the last field,
  // as in the tab below, are accepted.
  auto short_array = parse_app_config("accounts = [[\"s\"]]\n", defaults());
  ASSERT_FALSE(short_array);
  EXPECT_THAT(error_message(short_array.error()), HasSubstr("struct AccountEntry with 4 elements"));
  EXPECT_TRUE(parse_app_config("global_open_tabs = [[\"w\", \"k\", \"extra\"]]\n", defaults()));
}

TEST(SettingsFormat, SkipsUnknownKeysWithNestedValues) {
  auto c = parse_app_config(
      "theme = \"x\"\nfuture = [{a = 1}, {b = [2]}]\n[other]\nz = 1\n[other.deep]\nq = \"r\"\n", defaults());
  ASSERT_TRUE(c) << error_message(c.error());
  EXPECT_EQ(c->theme, "x");
  // Unknown keys are not carried along, so reading a file and writing it back loses them.
  EXPECT_THAT(write_app_config(*c).value(), ::testing::Not(HasSubstr("future")));
}

TEST(SettingsFormat, LastSyncedIsAQuotedDateTimeWithOffset) {
  const std::string head =
      "[[recent_repositories]]\nid = \"1\"\nname = \"n\"\nserver_url = \"s\"\nlocal_path = \"/p\"\nlast_synced = ";
  auto c = parse_app_config(head + "\"2024-05-01T12:00:00+02:00\"\n", defaults());
  ASSERT_TRUE(c);
  // The time is normalised to UTC: 12:00 at +02:00 is written as 10:00Z, and the original offset
  // is not kept.
  EXPECT_THAT(write_app_config(*c).value(), HasSubstr("last_synced = \"2024-05-01T10:00:00Z\"\n"));
  // Refused in turn: a native TOML date-time without quotes, a quoted time with no offset, a date
  // alone, and text that is no date.
  for (const char* bad : {"2024-05-01T12:00:00+02:00", "\"2024-05-01T12:00:00\"", "\"2024-05-01\"", "\"soon\""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_app_config(head + bad + "\n", defaults()));
  }
}

TEST(SettingsFormat, ChecksValueTypesAndRangesExactly) {
  struct Row {
    const char* name;
    const char* text;
    bool ok;
  };
  // Nothing is converted between types: 1 is no boolean, 1.0 no integer and "5" no number. The
  // limits are tested at the edge, with 4294967295 (2^32 - 1) accepted and 4294967296 refused for
  // u32, and 2147483648 (2^31) refused for i32.
  const Row rows[] = {
      {"u32 zero", "parallel_uploads = 0", true},
      {"u32 max", "auto_sync_interval = 4294967295", true},
      {"u32 above max", "parallel_uploads = 4294967296", false},
      {"u32 negative", "parallel_uploads = -1", false},
      {"quoted number", "auto_sync_interval = \"5\"", false},
      {"number for a boolean", "show_hidden_files = 1", false},
      {"float for an integer", "parallel_uploads = 1.0", false},
      {"i32 above max", "[[recent_repositories]]\nid=\"1\"\nname=\"n\"\nserver_url=\"s\"\nlocal_path=\"/p\"\n"
                        "last_synced_revision = 2147483648", false},
      {"account without username", "[[accounts]]\nserver_url = \"s\"", false},
      {"tab without account key", "[[global_open_tabs]]\nworkspace_id = \"w\"", false},
      {"repository without local_path", "[[recent_repositories]]\nid=\"1\"\nname=\"n\"\nserver_url=\"s\"", false},
      {"key defined twice", "theme = \"a\"\ntheme = \"b\"", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto c = parse_app_config(row.text, defaults());
    EXPECT_EQ(c.has_value(), row.ok);
    if (!c) {
      EXPECT_EQ(c.error().kind, ErrorKind::ConfigError);
    }
  }
}

TEST(SettingsFormat, ReportsTheErrorWithACaretUnderTheColumn) {
  auto syntax = parse_app_config("theme = \"dark\"\nshow_hidden_files = tru\n", defaults());
  ASSERT_FALSE(syntax);
  const std::string report = syntax.error().detail;
  std::vector<std::string> lines;
  // Collects just the lines that end in a newline. A report without its final newline would yield
  // four lines and fail the size check.
  for (std::size_t start = 0, nl; (nl = report.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(report.substr(start, nl - start));
  }
  ASSERT_EQ(lines.size(), 5u) << report;
  EXPECT_THAT(lines[0], StartsWith("TOML parse error at line 2, column "));
  EXPECT_EQ(lines[1], "  |");
  EXPECT_EQ(lines[2], "2 | show_hidden_files = tru");
  // The caret sits under the column the first line names.
  const int column = std::stoi(lines[0].substr(lines[0].rfind(' ') + 1));
  // Columns count from 1 and the gutter `2 | ` takes four characters, so column 9 puts the caret
  // at index 4 + 9 - 1 = 12.
  EXPECT_EQ(lines[3].find('^'), std::string("2 | ").size() + static_cast<std::size_t>(column) - 1) << report;
  EXPECT_THAT(error_message(syntax.error()), StartsWith("Configuration error: TOML parse error at line 2"));

  // Comment lines count towards the line number, and for a wrong type the column is where the
  // value starts: `theme = ` fills columns 1 to 8, so the 7 is at column 9.
  auto typed = parse_app_config("# settings\ntheme = 7\n", defaults());
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().detail,
            "TOML parse error at line 2, column 9\n"
            "  |\n"
            "2 | theme = 7\n"
            "  |         ^\n"
            "invalid type: integer `7`, expected a string\n");
}

TEST(SettingsFormat, ReportCountsColumnsInCharactersAndStaysOnTheLine) {
  // `é` takes two bytes in UTF-8 but one column, so x is at column 5; counting bytes would shift
  // the carets. The 40 reaches far past the end of the text, yet just three carets appear, under
  // `xyz`. The gutter widens to fit the two digits of 12.
  TomlReadError e{"bad", 12, 5, 40, "é = xyz", ""};
  EXPECT_EQ(toml_error_report(e),
            "TOML parse error at line 12, column 5\n"
            "   |\n"
            "12 | é = xyz\n"
            "   |     ^^^\n"
            "bad\n");
  // With no line number, the position and the excerpt are left out, and the key path tells the
  // reader where to look.
  EXPECT_EQ(toml_error_report(TomlReadError{"no place", std::nullopt, 0, 0, "", "accounts.username"}),
            "no place\nin `accounts.username`\n");
}

TEST(SettingsFormat, RefusesToWriteAPathThatIsNotUtf8) {
  AppConfig c = defaults();
  c.recent_repositories = {repo("w", "1")};
  // The byte 0xFF never occurs in valid UTF-8, and TOML text must be UTF-8. The write fails as a
  // whole instead of storing an altered path.
  c.recent_repositories[0].local_path = std::filesystem::path("/home/\xff");
  auto text = write_app_config(c);
  ASSERT_FALSE(text);
  EXPECT_EQ(error_message(text.error()), "Configuration error: path contains invalid UTF-8 characters");
}

TEST(SettingsFormat, KeysAreBareOnlyForPlainCharacters) {
  EXPECT_EQ(toml_key("a-b_C9"), "a-b_C9");
  EXPECT_EQ(toml_key("a.b"), "\"a.b\"");
  // An empty key has to be quoted, because TOML has no bare form for it.
  EXPECT_EQ(toml_key(""), "\"\"");
  EXPECT_EQ(toml_string("a\"\\\n\x01"), "\"a\\\"\\\\\\n\\u0001\"");
}

// The tables are given as workspace, repository and come out sorted by key. The explicit
// `std::int64_t` makes the number an integer value of the exact type the tree holds.
TEST(TomlTree, WritesTablesAfterPlainValuesInKeyOrder) {
  const TomlValue::Table tree{{"workspace", TomlValue::Table{{"name", "w"}, {"id", std::int64_t{3}}}},
                              {"repository", TomlValue::Table{{"id", "42"}}}};
  EXPECT_EQ(toml_table_to_string(tree).value(), "[repository]\nid = \"42\"\n\n[workspace]\nid = 3\nname = \"w\"\n");
  EXPECT_EQ(toml_table_to_string(TomlValue::Table{}).value(), "");
  // A document is always a table at the top, so a lone integer cannot be written as one.
  EXPECT_EQ(toml_table_to_string(TomlValue(std::int64_t{1})).error().kind, ErrorKind::ConfigError);
}

// Layout rules for trees: an array made up of tables becomes `[[hooks]]` sections, but one mixed
// with other values stays inline. `[[hooks]]` comes before `[empty]` although `empty` sorts first,
// so arrays of tables precede single tables. `outer` gets no header of its own because it holds
// nothing but `inner`, while `[empty]` keeps its header or it would vanish. `2.0` keeps its
// fraction so that it reads back as a float.
TEST(TomlTree, ReadsAndWritesBackEveryKindOfValue) {
  const std::string text =
      "# comments are not kept\n"
      "title = \"x\"\n"
      "list = [1, 2]\n"
      "one = [\"a\"]\n"
      "mixed = [{ a = 1 }, 2]\n"
      "[[hooks]]\n"
      "name = \"h\"\n"
      "[[hooks]]\n"
      "name = \"i\"\n"
      "[outer.inner]\n"
      "v = 1.5\n"
      "whole = 2.0\n"
      "when = 1979-05-27T07:32:00Z\n"
      "[empty]\n";
  auto tree = parse_toml_tree(text);
  ASSERT_TRUE(tree) << toml_error_report(tree.error());
  const std::string expected =
      "list = [\n"
      "    1,\n"
      "    2,\n"
      "]\n"
      "mixed = [\n"
      "    { a = 1 },\n"
      "    2,\n"
      "]\n"
      "one = [\"a\"]\n"
      "title = \"x\"\n"
      "\n"
      "[[hooks]]\n"
      "name = \"h\"\n"
      "\n"
      "[[hooks]]\n"
      "name = \"i\"\n"
      "\n"
      "[empty]\n"
      "\n"
      "[outer.inner]\n"
      "v = 1.5\n"
      "when = 1979-05-27T07:32:00Z\n"
      "whole = 2.0\n";
  const std::string written = toml_table_to_string(*tree).value();
  EXPECT_EQ(written, expected);
  auto again = parse_toml_tree(written);
  ASSERT_TRUE(again) << toml_error_report(again.error());
  // Compares trees, not texts, since the comment and the original key order are lost in the first
  // write.
  EXPECT_EQ(*again, *tree);
}

TEST(TomlTree, ValueTextGivesStringsWithoutQuotes) {
  const TomlValue::Table tree = parse_toml_tree("a = \"42\"\nb = 42\nc = true\nd = [1, \"x\"]\n").value();
  // The string "42" and the integer 42 give the same text, so the result does not tell the type.
  // Only the outer string loses its quotes; strings inside an array keep them, as `d` shows.
  EXPECT_EQ(toml_value_text(&tree.at("a")), "42");
  EXPECT_EQ(toml_value_text(&tree.at("b")), "42");
  EXPECT_EQ(toml_value_text(&tree.at("c")), "true");
  EXPECT_EQ(toml_value_text(&tree.at("d")), "[1, \"x\"]");
  // A null pointer stands for a missing key and gives no text, which differs from an empty string.
  EXPECT_EQ(toml_value_text(nullptr), std::nullopt);
}

TEST(TomlTree, SyntaxErrorsGiveTheReport) {
  auto bad = parse_toml_tree("[repository]\nid = \n");
  ASSERT_FALSE(bad);
  // The tree reader returns the raw position and message; this step adds the error kind and the
  // formatted report.
  const AppError error = toml_config_error(bad.error());
  EXPECT_EQ(error.kind, ErrorKind::ConfigError);
  EXPECT_THAT(error_message(error), StartsWith("Configuration error: TOML parse error at line 2, column "));
  // Defining the same table twice is an error, not a merge.
  EXPECT_FALSE(parse_toml_tree("[a]\n[a]\n"));
}

}  // namespace
}  // namespace quarvell::state
