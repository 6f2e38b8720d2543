// The TOML text form of the user settings and of the trusted-servers file.
//
// Reading goes through toml++ (only settings_format.cpp includes it) and is
// all or nothing: a key that names no field is skipped with whatever value
// it holds, a known key must carry a value of its type (integers exactly:
// 1.0 is not an integer, 4294967296 is not a u32), and one bad value
// anywhere fails the whole record. Writing is ours, because the layout of
// the files is fixed: plain `key = value` lines in field order, then the
// tables and arrays of tables in field order, one empty line before each
// header, multi-line arrays of two or more plain values, a final line break.
//
//   auto config = parse_app_config(text, default_config(dirs));   // Result<AppConfig>
//   if (!config) log(error_message(config.error())); // the 5-line report
//   std::string again = MUST(write_app_config(*config));
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"
#include "records/repository_records.h"

namespace quarvell::state {

using records::Repository;

// One account known to the client.
struct AccountEntry {
  std::string server_url;
  std::string username;
  std::string display_name;
  bool signed_in = true;  // an entry without the key counts as signed in
  bool operator==(const AccountEntry&) const = default;
};

// One open workspace tab of any account; an empty key means the active one.
struct GlobalTabEntry {
  std::string workspace_id;
  std::string account_key;
  bool operator==(const GlobalTabEntry&) const = default;
};

// Host to certificate fingerprint ("aa:bb:..."). Kept sorted so that two
// writes of the same pins give the same text.
using PinTable = std::map<std::string, std::string>;

// The settings record of `config.toml` and of the per-account files.
// Member initialisers are the defaults, except `default_repos_path`, whose
// default depends on the home folder (see `default_config`).
struct AppConfig {
  std::string default_server_url;
  std::string default_username;
  std::string theme = "dark";
  bool show_hidden_files = false;
  std::uint32_t auto_sync_interval = 0;
  std::vector<Repository> recent_repositories;
  std::filesystem::path default_repos_path;
  std::uint32_t parallel_uploads = 16;
  std::vector<std::string> open_tab_ids;
  std::optional<std::string> active_tab_id;
  std::optional<std::string> auth_token;
  std::optional<std::string> auth_username;
  PinTable pinned_fingerprints;
  std::vector<AccountEntry> accounts;
  std::vector<GlobalTabEntry> global_open_tabs;
  std::optional<std::string> global_active_tab;
  std::optional<std::string> active_account;
  bool operator==(const AppConfig&) const = default;
};

// The content of `trusted_servers.toml`.
struct TrustedServersFile {
  std::map<std::string, std::string> pinned_fingerprints;
  bool operator==(const TrustedServersFile&) const = default;
};

// A TOML reading failure. `line`/`column` (from 1, column in characters) are
// set when the failure has a place in the text; `end_column` is one past
// the last character of the offending span on that line.
struct TomlReadError {
  std::string message;
  std::optional<std::uint32_t> line;
  std::uint32_t column = 0;
  std::uint32_t end_column = 0;
  std::string line_text;  // the whole text of `line`, without its line break
  std::string key_path;   // "recent_repositories.local_path" when known
  bool operator==(const TomlReadError&) const = default;
};

// The report of a reading failure. With a place, five lines:
//   TOML parse error at line 3, column 7
//     |
//   3 | theme = 7
//     |         ^
//   invalid type: integer, expected a string
// Without one, the message and, when known, "in `key.path`".
std::string toml_error_report(const TomlReadError& error);

// ConfigError whose detail is the report above.
AppError toml_config_error(const TomlReadError& error);

// Reads settings; keys left out take the defaults of `defaults`
// (normally `default_config(dirs)`). Failures are ConfigError with the report.
Result<AppConfig> parse_app_config(std::string_view toml_text, const AppConfig& defaults);

// The text of a settings record. Fails with ConfigError "path contains
// invalid UTF-8 characters" when a folder path is not valid UTF-8.
Result<std::string> write_app_config(const AppConfig& config);

// `trusted_servers.toml`.
Result<TrustedServersFile> parse_trusted_servers(std::string_view toml_text);
// "[pinned_fingerprints]\n" then one `host = "fingerprint"` line per pin.
std::string write_pinned_fingerprints(const std::map<std::string, std::string>& pins);

// A TOML document as a plain value tree, for files that are read, changed
// and written back whole (the workspace's own `.quarvell/config.toml`).
// Tables keep their keys in ascending byte order; comments and the layout
// of the text that was read are not kept. Date and time values keep their
// TOML text (offset date-times, local date-times, dates and times alike).
struct TomlDateTimeText {
  std::string text;
  bool operator==(const TomlDateTimeText&) const = default;
};

struct TomlValue {
  using Array = std::vector<TomlValue>;
  using Table = std::map<std::string, TomlValue>;
  std::variant<std::string, std::int64_t, double, bool, TomlDateTimeText, Array, Table> data;

  TomlValue() : data(Table{}) {}
  template <class V>
    requires std::is_constructible_v<decltype(data), V&&> && (!std::is_same_v<std::remove_cvref_t<V>, TomlValue>)
  TomlValue(V&& v) : data(std::forward<V>(v)) {}  // implicit, so trees can be written as literals
  TomlValue(const char* text) : data(std::string(text)) {}

  const Table* table() const { return std::get_if<Table>(&data); }
  Table* table() { return std::get_if<Table>(&data); }
  bool operator==(const TomlValue&) const = default;
};

// The whole text as a tree whose top is a table; a syntax error, a key or a
// table defined twice fail with the place of the fault.
std::expected<TomlValue::Table, TomlReadError> parse_toml_tree(std::string_view toml_text);

// The text of a tree whose top is a table: in each table, in ascending key
// order, first the plain values and the arrays without tables, then the
// arrays of tables, then the tables; a table that holds only tables gets no
// header of its own, its tables carry dotted headers. Fails (ConfigError)
// only when the top is not a table.
Result<std::string> toml_table_to_string(const TomlValue& tree);

// The text of one value: a string without its quotes, an integer in
// decimal, anything else in its TOML form; none for no value. A repository
// id stored as "42" or as 42 gives the same text.
std::optional<std::string> toml_value_text(const TomlValue* value);

// A bare key when it is made only of ASCII letters, digits, "-" and "_",
// else a quoted one.
std::string toml_key(std::string_view key);
// A basic TOML string with the escapes TOML requires.
std::string toml_string(std::string_view text);

}  // namespace quarvell::state
