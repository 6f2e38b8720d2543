/*
 * Holds the decisions of a local HTTP service that passes tools' requests on to a server: whether
 * a request is meant for it, which account and workspace it concerns, what its body names and
 * which headers go along. The body readers refuse whatever two readers could take differently, and
 * hand on plain lists of paths and chunks. After a commit or sync, the file readers at the end
 * hash the local file again and give a new baseline when its bytes are the expected ones and it
 * held still. No state is kept between calls; the settings lookup and those file readers are what
 * touches the disk.
 */
#include "local_api/checks.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <initializer_list>
#include <limits>
#include <map>

#include "api/url.h"
#include "core/content_hash.h"
#include "core/read_file.h"
#include "core/safe_path.h"
#include "core/text.h"
#include "local_api/log.h"
#include "state/account_key.h"
#include "state/settings_files.h"
#include "storage/file_hash.h"

namespace quarvell::local_api {

namespace {

// Strips spaces and tabs alone, the blanks that may surround a header value.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool visible_or_tab(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

}  // namespace

std::string account_not_signed_in_text(std::string_view account) {
  return "Account '" + std::string(account) +
         "' is not signed in on the desktop client. Sign into it via the Quarvell accounts panel.";
}

bool host_is_this_service(std::optional<std::string_view> host, std::uint16_t port) {
  // A request without a Host header is refused, as is one that leaves out the port.
  if (!host) return false;
  const std::string_view value = trim(*host);
  // The colon belongs to the comparison: with port 80, "localhost:8080" must not pass because its
  // last digits happen to fit.
  const std::string suffix = ":" + std::to_string(port);
  if (!value.ends_with(suffix)) return false;
  const std::string_view name = value.substr(0, value.size() - suffix.size());
  // Any other name is refused, even one that leads to this machine.
  return name == "127.0.0.1" || iequals_ascii(name, "localhost");
}

bool has_dot_segment(std::string_view target) {
  // The query is cut off before decoding, so an encoded "%3F" stays part of the path; decoding
  // then shows "%2e%2e" as "..".
  const std::string path = percent_decode(target.substr(0, target.find_first_of("?#")));
  std::string_view rest = path;
  for (;;) {
    // A backslash separates too, since some servers read it as "/": "a\..\b" has a dot segment.
    const std::size_t end = rest.find_first_of("/\\");
    const std::string_view segment = rest.substr(0, end);
    if (segment == "." || segment == "..") return true;
    if (end == std::string_view::npos) return false;
    rest.remove_prefix(end + 1);
  }
}

bool check_local_token(std::optional<std::string_view> first_value, std::string_view token) {
  std::string_view offered = first_value.value_or(std::string_view());
  // A value with control or non-ASCII bytes is compared as if it were empty, and so is a missing
  // one.
  if (!visible_or_tab(offered)) offered = {};
  // The comparison takes constant time, so that the time of a reply does not tell how much of the
  // token was right.
  return constant_time_equal(offered, token);
}

std::expected<std::optional<std::string>, std::string_view> read_account_header(
    std::optional<std::string_view> first_value) {
  // An absent header and an empty one differ: absent lets acting_account use the active account,
  // while an empty one is looked up as the key "".
  if (!first_value) return std::optional<std::string>();
  if (!is_valid_utf8(*first_value)) return std::unexpected(kAccountNotUtf8);
  return std::optional<std::string>(std::string(*first_value));
}

namespace {

// {id} of a POST on "{prefix}{id}{suffix}", {id} one segment (empty
// included: a server may read "//" as one "/", or an empty id as its own).
std::optional<std::string> repo_segment(std::string_view path, std::string_view prefix, std::string_view suffix) {
  if (!path.starts_with(prefix)) return std::nullopt;
  // The prefix goes before the suffix is tested, so the two cannot share a slash:
  // "/api/files/commit" leaves "commit", which does not end in "/commit".
  path.remove_prefix(prefix.size());
  if (!path.ends_with(suffix)) return std::nullopt;
  path.remove_suffix(suffix.size());
  if (path.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(path);
}

}  // namespace

std::optional<WorkspaceRoute> workspace_route(std::string_view method, std::string_view target) {
  if (method != "POST") return std::nullopt;
  // Apart from the query the target is read exactly as written, with no decoding:
  // "/api/files/7/commit?x=1" gives id "7". Other spellings are left to route_written_otherwise.
  std::string_view path = target.substr(0, target.find('?'));
  if (path.empty()) path = "/";
  // A commit carries no lock action; checkout and release carry theirs, which is how a caller
  // tells the three apart.
  if (auto id = repo_segment(path, "/api/files/", "/commit")) return WorkspaceRoute{std::move(*id), std::nullopt};
  if (auto id = repo_segment(path, "/api/files/", "/checkout")) return WorkspaceRoute{std::move(*id), LockAction::Acquire};
  if (auto id = repo_segment(path, "/api/locks/", "/release")) return WorkspaceRoute{std::move(*id), LockAction::Release};
  return std::nullopt;
}

// True when the strict reading finds no route but a lenient server might find one. Method and path
// are brought to one loose form and then given to the strict reading again.
bool route_written_otherwise(std::string_view method, std::string_view target) {
  if (workspace_route(method, target)) return false;
  std::string upper(method);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  std::string loose;
  bool in_parameters = false;  // after a ";" within a segment, which some servers drop
  // For example, "/API//files/7;v=1/Commit/" becomes "/api/files/7/commit". A decoded "?" stays in
  // the text, and workspace_route cuts there, so "/commit%3Fx" is caught as well.
  for (const char c : percent_decode(target.substr(0, target.find_first_of("?#")))) {
    const char read = c == '\\' ? '/' : c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    // A slash ends the parameters before the test below, so the slash itself is kept and the next
    // segment is read.
    if (read == '/') in_parameters = false;
    if (read == ';') in_parameters = true;
    if (in_parameters || (read == '/' && !loose.empty() && loose.back() == '/')) continue;
    loose.push_back(read);
  }
  while (loose.size() > 1 && loose.back() == '/') loose.pop_back();
  return workspace_route(upper, loose).has_value();
}

namespace {

// The value of a plain decimal id, or none.
std::optional<std::uint64_t> repository_number(std::string_view text) {
  std::uint64_t value = 0;
  // from_chars would stop quietly at the first other character, so the digits are checked first; a
  // number above 64 bits fails below as out of range.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

bool is_plain_repository_id(std::string_view id) { return repository_number(id).has_value(); }

std::string odd_repository_id_text(std::string_view id) {
  return "the repository id \"" + clipped_for_message(id) + "\" in the request's path " +
         std::string(kOddRepositoryId) + ": the request is not sent";
}

bool same_repository_id(std::string_view a, std::string_view b) {
  const auto x = repository_number(a);
  const auto y = repository_number(b);
  // By value, "07" and "7" are one repository. When either is no number, or too large for one, the
  // texts must be equal.
  if (x && y) return *x == *y;
  return a == b;
}

std::optional<std::string> acting_account(const state::AppState& state, const std::optional<std::string>& header) {
  // A header that names an account not signed in gives none; it does not fall back to the active
  // account, which would act for someone the caller did not name.
  const std::optional<std::string>& key = header ? header : state.active_account_key;
  if (!key || !state.accounts.contains(*key)) return std::nullopt;
  return key;
}

namespace {

// Appends to `found` each workspace of `list` that `mine` takes and
// `found` lacks (by workspace id), its account key set to `account`.
template <class Test>
void collect(std::vector<state::Repository>& found, const std::vector<state::Repository>& list, Test mine,
             std::string_view account) {
  for (const state::Repository& r : list) {
    if (r.local_path.empty() || !mine(r)) continue;
    // What is already in the list wins, so a workspace recorded twice counts once and does not
    // look like two to one_workspace.
    if (std::any_of(found.begin(), found.end(),
                    [&](const state::Repository& f) { return f.workspace_id == r.workspace_id; }))
      continue;
    found.push_back(r);
    // The key is set on the copy; the state's own record stays as it was.
    found.back().account_key = std::string(account);
  }
}

}  // namespace

// Looks among the open workspaces, then among the known ones, and stops at the first list with a
// match, so a closed workspace does not compete with an open one. When both have none, it fills in
// `scoped`, with which find_in_scoped_settings can go on to the account's settings on disk.
WorkspaceLookup find_account_workspace(const state::AppState& state, std::string_view repo_id,
                                       std::string_view account) {
  WorkspaceLookup lookup;
  const auto session = state.accounts.find(std::string(account));
  // For an account that is not signed in the result is empty and has no `scoped`, so there is
  // nothing to look up on disk either.
  if (session == state.accounts.end()) return lookup;
  const auto origin = api::origin_of_url(session->second.server_url);
  // The account's own, as every command tells a workspace's account.
  const auto mine = [&](const state::Repository& r) {
    // Repository ids are numbers of one server, so the server must be the same too. An address
    // that gives no origin matches nothing, not even another such address.
    return same_repository_id(r.id, repo_id) && state::workspace_account_key(state, r) == account && origin &&
           api::origin_of_url(r.server_url) == origin;
  };
  collect(lookup.found, state.open_workspaces, mine, account);
  if (!lookup.found.empty()) return lookup;
  lookup.tier = WorkspaceTier::Known;
  collect(lookup.found, state.known_workspaces, mine, account);
  if (!lookup.found.empty()) return lookup;
  lookup.tier = WorkspaceTier::Settings;
  lookup.scoped = WorkspaceLookup::Scoped{session->second.server_url, session->second.username, std::string(account)};
  return lookup;
}

std::vector<state::Repository> find_in_scoped_settings(const state::UserDirs& dirs,
                                                       const WorkspaceLookup::Scoped& scoped,
                                                       std::string_view repo_id) {
  std::vector<state::Repository> found;
  const Result<state::AppConfig> config = state::load_scoped_config(dirs, scoped.server_url, scoped.username);
  // Settings that cannot be loaded count as settings without a match.
  if (!config) return found;
  const auto origin = api::origin_of_url(scoped.server_url);
  // The account's own settings name its own workspaces, but for one whose
  // record names another account.
  collect(
      found, config->recent_repositories,
      [&](const state::Repository& r) {
        // A record without an account key counts as this account's, and collect then fills the key
        // in.
        return same_repository_id(r.id, repo_id) && (r.account_key.empty() || r.account_key == scoped.account_key) &&
               origin && api::origin_of_url(r.server_url) == origin;
      },
      scoped.account_key);
  return found;
}

// Turns the matches into one answer: none is a 404, one is the workspace itself, and several are a
// 409 that lists their folders, because picking one could act on the wrong files.
std::expected<state::Repository, WorkspaceRefusal> one_workspace(const WorkspaceLookup& lookup,
                                                                 std::string_view repo_id) {
  if (lookup.found.empty()) return std::unexpected(WorkspaceRefusal{404, std::string(kNoWorkspace)});
  if (lookup.found.size() == 1) return lookup.found.front();
  std::string names;
  for (const state::Repository& r : lookup.found) {
    if (!names.empty()) names += ", ";
    names += "\"" + r.local_path.string() + "\"";
  }
  const std::string repository = "repository " + clipped_for_message(repo_id);
  std::string text;
  // The other tiers are reached when no workspace is open, which is why their text asks to open
  // one rather than to close the others.
  if (lookup.tier == WorkspaceTier::Open) {
    text = repository + " is open in more than one workspace of this account (" + names +
           "): the client cannot tell which one the engine runs in; close all but that one and try again";
  } else {
    text = repository + " has more than one workspace of this account on this machine (" + names +
           ") and none is open: open the one the engine runs in and try again";
  }
  return std::unexpected(WorkspaceRefusal{409, std::move(text)});
}

std::string unreadable_body_text(std::string_view what, std::string_view reason) {
  return "the " + std::string(what) + " request's body cannot be read, so it is not sent: " + std::string(reason);
}

// The target brings its own "/", so a server address ending in one would give "//api/..." if its
// slashes were not cut.
std::string forward_url(std::string_view server_url, std::string_view target) {
  while (server_url.ends_with('/')) server_url.remove_suffix(1);
  return std::string(server_url) + std::string(target);
}

bool is_hop_by_hop(std::string_view name) {
  static constexpr std::string_view kNames[] = {"connection", "keep-alive", "proxy-authenticate", "proxy-authorization",
                                                "te", "trailers", "transfer-encoding", "upgrade"};
  return std::any_of(std::begin(kNames), std::end(kNames), [&](std::string_view n) { return iequals_ascii(n, name); });
}

api::HeaderList forwarded_request_headers(const api::HeaderList& received) {
  // These belong to the exchange between caller and client, or are read by the client itself; an
  // "authorization" the caller sends is dropped as well and does not reach the server.
  static constexpr std::string_view kNever[] = {"host", "x-local-token", "authorization", "x-quarvell-account",
                                                "content-length", "expect", "trailer", "proxy-connection"};
  // Headers the caller names in Connection belong to this hop too.
  std::vector<std::string> listed;
  // The names are gathered in a pass of their own, because a Connection header may come after a
  // header it names. "close, X-Trace" makes X-Trace stay behind.
  for (const auto& [name, value] : received) {
    if (!iequals_ascii(name, "connection")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const std::string_view item = trim(rest.substr(0, comma));
      if (!item.empty()) listed.emplace_back(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  api::HeaderList out;
  for (const auto& header : received) {
    const std::string_view name = header.first;
    const bool dropped = is_hop_by_hop(name) ||
                         std::any_of(std::begin(kNever), std::end(kNever), [&](std::string_view n) { return iequals_ascii(n, name); }) ||
                         std::any_of(listed.begin(), listed.end(), [&](const std::string& n) { return iequals_ascii(n, name); });
    // What remains keeps its order, and repeated headers stay repeated.
    if (!dropped) out.push_back(header);
  }
  return out;
}

// Reads the path and revision pairs from the server's commit reply. A reply without the list is an
// error whose text is ready for a log; a single entry that cannot be used is skipped, so the other
// files still get their revisions.
std::expected<std::vector<std::pair<std::string, std::int32_t>>, std::string> commit_revisions(
    std::string_view reply_body) {
  nlohmann::json reply;
  try {
    reply = nlohmann::json::parse(reply_body);
  } catch (const nlohmann::json::exception& failure) {
    return std::unexpected(std::string("local-api: commit response was not JSON, snapshots.json not refreshed: ") +
                           failure.what());
  }
  const auto no_list = [] {
    return std::unexpected(std::string("local-api: commit response had no data.revisions, snapshots.json not refreshed"));
  };
  if (!reply.is_object()) return no_list();
  const auto data = reply.find("data");
  if (data == reply.end() || !data->is_object()) return no_list();
  const auto revisions = data->find("revisions");
  if (revisions == data->end() || !revisions->is_array()) return no_list();
  std::vector<std::pair<std::string, std::int32_t>> pairs;
  for (const nlohmann::json& element : *revisions) {
    if (!element.is_object()) continue;
    const auto path = element.find("path");
    const auto number = element.find("revision_number");
    if (path == element.end() || !path->is_string() || number == element.end()) continue;
    std::int64_t wide = 0;
    // nlohmann also calls unsigned numbers integers, so the signed case has to exclude them.
    // Numbers with a fraction and those above the signed 64-bit range skip the entry; 4294967297
    // is kept and wraps to 1 below.
    if (number->is_number_integer() && !number->is_number_unsigned()) {
      wide = number->get<std::int64_t>();
    } else if (number->is_number_unsigned() &&
               number->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      wide = static_cast<std::int64_t>(number->get<std::uint64_t>());
    } else {
      continue;
    }
    // The low 32 bits, as the wire's 32-bit revision numbers wrap.
    pairs.emplace_back(path->get<std::string>(), static_cast<std::int32_t>(static_cast<std::uint32_t>(wide)));
  }
  return pairs;
}

namespace {

// `text` parsed as JSON; the reason when it is not JSON ("not JSON (…)") or
// an object in it names a key twice (which of the two a server takes is its
// own guess).
std::expected<nlohmann::json, std::string> parse_unique_keys(std::string_view text) {
  // One set of keys for each object now open, the innermost last, so that the same key in an outer
  // and an inner object is no repeat.
  std::vector<std::set<std::string>> objects;
  std::optional<std::string> twice;
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text, [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
      using Event = nlohmann::json::parse_event_t;
      if (event == Event::object_start) {
        objects.emplace_back();
      } else if (event == Event::object_end && !objects.empty()) {
        objects.pop_back();
      } else if (event == Event::key && !objects.empty() && parsed.is_string() &&
                 !objects.back().insert(parsed.get<std::string>()).second && !twice) {
        twice = parsed.get<std::string>();
      }
      return true;
    });
  } catch (const nlohmann::json::exception& failure) {
    return std::unexpected("not JSON (" + std::string(failure.what()) + ")");
  }
  // Tested after the parse has ended, so text that breaks off later is reported as not JSON rather
  // than for its repeated key.
  if (twice) return std::unexpected("the key \"" + clipped_for_message(*twice) + "\" twice in one object");
  return value;
}

// A value as a refusal names it: "a text", "the number 0.0", "null".
std::string described(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return "a text";
    case nlohmann::json::value_t::object:
      return "an object";
    case nlohmann::json::value_t::array:
      return "a list";
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::null:
      return "null";
    default:
      // The number is written out, since its form is often the reason for the refusal: 1.0 shows
      // as 1.0, not as 1.
      return "the number " + clipped_for_message(value.dump());
  }
}

std::string in_quotes(std::string_view text) { return "\"" + clipped_for_message(text) + "\""; }

// The reason an object at `where` holds a key other than `known`: a key the
// client does not read may mean something to the server all the same.
std::optional<std::string> unknown_key(const nlohmann::json& object, const std::string& where,
                                       std::initializer_list<std::string_view> known) {
  // The first unknown key ends the search, and the reason lists the keys that are read, so the
  // caller can see what to leave out.
  for (const auto& [key, value] : object.items()) {
    if (std::find(known.begin(), known.end(), key) != known.end()) continue;
    std::string names;
    for (const std::string_view name : known) names += (names.empty() ? "" : ", ") + in_quotes(name);
    return where + " has the key " + in_quotes(key) + ", which is not read here (only " + names + " are)";
  }
  return std::nullopt;
}

// A count or a byte offset, read alike by every server only when written as
// digits alone: 0.0, 1e3 or -0 may be another number to a server, or none.
std::expected<std::uint64_t, std::string> digits_value(const nlohmann::json& value, const std::string& where) {
  // The parser stores a number as unsigned when it is written in digits alone and fits in 64 bits.
  // A sign makes it signed, even in -0; a point, an exponent or a larger value makes it floating.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  return std::unexpected(where + " is " + described(value) + ", not a whole number of 0 or more written in digits");
}

// Whether `path` is written as the client writes a workspace path: names
// joined by single "/", none empty or ".", and no "\". A server may read
// "./X", "a//X" or "X/" as "X" or as a name of its own, and "a\X" as "a/X":
// two entries could then be one file to it, or one entry another file than
// the client judged. (A ".." or a path into the workspace's own folder is
// the workspace's check to refuse.)
bool plainly_written(std::string_view path) {
  if (path.empty() || path.find('\\') != std::string_view::npos) return false;
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view name = path.substr(start, end - start);
    // For "X/" the second round starts at the end of the path and finds an empty name, so a
    // trailing slash is refused in the same way as "a//b" or "/a".
    if (name.empty() || name == ".") return false;
    if (end == path.size()) return true;
    start = end + 1;
  }
}

// The paths of one request, each once: the reason when `path` is written
// otherwise than plainly or names a file an earlier entry named, also in
// another case (a server that ignores case reads the two as one file).
class PathList {
 public:
  std::optional<std::string> add(const std::string& path, const std::string& where) {
    if (!plainly_written(path))
      return where + " " + in_quotes(path) +
             " is not written as plain names joined by single \"/\" (no empty name, no \".\", no \"\\\")";
    // The key is the path in ASCII lower case, and try_emplace leaves an earlier entry in place,
    // so the reason can name the first spelling: "Game/A.txt" in files[0], then "game/a.txt" in
    // files[2]. Letters outside ASCII are not folded.
    auto [earlier, fresh] = seen_.try_emplace(ascii_lowered(path), path, where);
    if (fresh) return std::nullopt;
    if (earlier->second.first == path) return where + " names " + in_quotes(path) + ", as " + earlier->second.second + " does";
    return where + " names " + in_quotes(path) + " and " + earlier->second.second + " " + in_quotes(earlier->second.first) +
           ", which a server that ignores case reads as one file";
  }

 private:
  std::map<std::string, std::pair<std::string, std::string>> seen_;  // folded: as written, and where
};

// The text at `key` of `object`, required; the reason otherwise.
std::expected<std::string, std::string> required_text(const nlohmann::json& object, const char* key,
                                                      const std::string& where) {
  // Three outcomes are kept apart, missing, not a text and found, so that the reason tells the
  // caller which one it was. An empty text counts as found.
  const auto found = object.find(key);
  if (found == object.end()) return std::unexpected(where + " has no " + in_quotes(key));
  if (!found->is_string()) return std::unexpected(where + "." + key + " is " + described(*found) + ", not a text");
  return found->get<std::string>();
}

bool lower_hex_digest(std::string_view text) {
  // Capitals are refused here, although read_committed_file later compares digests without regard
  // to case.
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The chunks of one added file, which must make its bytes from its start to
// its end in the order listed: a server that sorts them and one that takes
// them as listed would otherwise hold different files.
std::expected<std::vector<CommitChunk>, std::string> chunks_of(const nlohmann::json& chunks, const std::string& where) {
  if (!chunks.is_array()) return std::unexpected(where + " is " + described(chunks) + ", not a list");
  std::vector<CommitChunk> out;
  // The byte at which the chunks read so far end, and so the offset the next one must have. Sizes
  // 4 and 6 need offsets 0 and 4; an offset of 3 would overlap and 5 would leave a gap. An empty
  // list passes and stands for an empty file.
  std::uint64_t end = 0;
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    const nlohmann::json& chunk = chunks[k];
    const std::string at = where + "[" + std::to_string(k) + "]";
    if (!chunk.is_object()) return std::unexpected(at + " is " + described(chunk) + ", not an object");
    if (auto odd = unknown_key(chunk, at, {"hash", "offset", "size", "compressed_size"})) return std::unexpected(*odd);
    auto hash = required_text(chunk, "hash", at);
    if (!hash) return std::unexpected(std::move(hash.error()));
    if (!lower_hex_digest(*hash))
      return std::unexpected(at + ".hash " + in_quotes(*hash) + " is not a SHA-256 digest in 64 lower-case hex digits");
    std::uint64_t values[2] = {};
    // The order matches the binding of `offset, size` to `values` below; swapping one without the
    // other would exchange the two numbers.
    const char* const names[2] = {"offset", "size"};
    for (int n = 0; n < 2; ++n) {
      const auto found = chunk.find(names[n]);
      if (found == chunk.end()) return std::unexpected(at + " has no " + in_quotes(names[n]));
      auto value = digits_value(*found, at + "." + names[n]);
      if (!value) return std::unexpected(std::move(value.error()));
      values[n] = *value;
    }
    // Optional, and checked for its form alone: the value is not kept, as the local file is
    // compared by its plain bytes.
    if (const auto compressed = chunk.find("compressed_size"); compressed != chunk.end())
      if (auto value = digits_value(*compressed, at + ".compressed_size"); !value)
        return std::unexpected(std::move(value.error()));
    const auto [offset, size] = values;
    if (offset != end)
      return std::unexpected(at + " starts at byte " + std::to_string(offset) + " where the chunks before it end at byte " +
                             std::to_string(end) + ": the chunks must follow one another from the file's start, in order");
    // Written as a subtraction because end + size could itself wrap round and look small.
    if (size > std::numeric_limits<std::uint64_t>::max() - end)
      return std::unexpected(at + " ends past the largest size a file can have");
    end += size;
    out.push_back({std::move(*hash), offset, size});
  }
  return out;
}

}  // namespace

// Reads a commit body completely or not at all: the first flaw gives a reason and no partial
// result. The reasons are worded to follow the colon in unreadable_body_text.
std::expected<CommitRequestFiles, std::string> commit_request_files(std::string_view request_body) {
  auto parsed = parse_unique_keys(request_body);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const nlohmann::json& request = *parsed;
  if (!request.is_object()) return std::unexpected("it is " + described(request) + ", not an object");
  if (auto odd = unknown_key(request, "the body", {"message", "files", "commit_hash"})) return std::unexpected(*odd);
  // The message has to be there and be a text, but its content is not used here and may be empty.
  if (auto message = required_text(request, "message", "the body"); !message)
    return std::unexpected(std::move(message.error()));
  CommitRequestFiles out;
  if (const auto hash = request.find("commit_hash"); hash != request.end()) {
    // A commit_hash of null is treated like a missing one.
    if (hash->is_string()) out.commit_hash = hash->get<std::string>();
    else if (!hash->is_null()) return std::unexpected("its commit_hash is " + described(*hash) + ", not a text");
  }
  const auto files = request.find("files");
  if (files == request.end() || !files->is_array()) return std::unexpected(std::string("no files list"));
  // One list serves all entries, whatever their action, so a path that is deleted in one entry and
  // added in another is refused too.
  PathList paths;
  for (std::size_t i = 0; i < files->size(); ++i) {
    const nlohmann::json& file = (*files)[i];
    const std::string where = "files[" + std::to_string(i) + "]";
    if (!file.is_object()) return std::unexpected(where + " is " + described(file) + ", not an object");
    if (auto odd = unknown_key(file, where, {"path", "action", "chunks"})) return std::unexpected(*odd);
    auto path = required_text(file, "path", where);
    if (!path) return std::unexpected(std::move(path.error()));
    if (auto twice = paths.add(*path, where)) return std::unexpected(*twice);
    auto action = required_text(file, "action", where);
    if (!action) return std::unexpected(std::move(action.error()));
    const auto chunks = file.find("chunks");
    if (*action == "delete") {
      // A deletion sends no bytes: chunks listed with it leave the server
      // to guess whether it deletes or adds.
      if (chunks != file.end() && !(chunks->is_array() && chunks->empty()))
        return std::unexpected(where + " deletes " + in_quotes(*path) + " and lists chunks with it");
      // A path goes into `deleted` or into `added`, never both, and into `named` in either case.
      out.deleted.insert(*path);
    } else if (*action == "add") {
      // The bytes an added file is committed with are those of its chunks:
      // a file without them would be committed with bytes the client never
      // knew, and get no baseline.
      if (chunks == file.end()) return std::unexpected(where + " adds " + in_quotes(*path) + " without a \"chunks\" list");
      auto read = chunks_of(*chunks, where + ".chunks");
      if (!read) return std::unexpected(std::move(read.error()));
      out.added.emplace(*path, std::move(*read));
    } else {
      return std::unexpected(where + ".action is " + in_quotes(*action) + ": only \"add\" and \"delete\" are read");
    }
    // The path is moved away here, as the last step, since the lines above still need it for the
    // sets and the reasons.
    out.named.insert(std::move(*path));
  }
  return out;
}

// Follows the same strict rules as a commit body. The paths come back in the order sent, and an
// empty list is accepted and gives an empty result.
std::expected<std::vector<std::string>, std::string> lock_request_paths(std::string_view body) {
  auto parsed = parse_unique_keys(body);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const nlohmann::json& request = *parsed;
  if (!request.is_object()) return std::unexpected("it is " + described(request) + ", not an object");
  if (auto odd = unknown_key(request, "the body", {"paths"})) return std::unexpected(*odd);
  const auto list = request.find("paths");
  if (list == request.end()) return std::unexpected(std::string("the body has no \"paths\""));
  if (!list->is_array()) return std::unexpected("its paths is " + described(*list) + ", not a list");
  std::vector<std::string> out;
  PathList paths;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const nlohmann::json& path = (*list)[i];
    const std::string where = "paths[" + std::to_string(i) + "]";
    if (!path.is_string()) return std::unexpected(where + " is " + described(path) + ", not a text");
    if (auto twice = paths.add(path.get<std::string>(), where)) return std::unexpected(*twice);
    out.push_back(path.get<std::string>());
  }
  return out;
}

namespace {

// Reads `size` bytes at `offset` in pieces into `sha` and `content`; false
// on a read error or an early end.
bool hash_range(int fd, std::uint64_t offset, std::uint64_t size, storage::Sha256& sha, ContentHash& content) {
  // The buffer is never larger than the range, and large ranges go through it block by block. A
  // range of 0 bytes skips the loop and succeeds.
  std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(size, storage::kHashBlockBytes)), '\0');
  while (size > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, piece.size()));
    // pread takes its own offset and leaves the descriptor's position alone. It may return fewer
    // bytes than asked for, so the loop advances by what it got.
    const ssize_t got = ::pread(fd, piece.data(), want, static_cast<off_t>(offset));
    // A signal can interrupt the read before any byte arrives; that is no failure, and this test
    // has to come before the next one, which would take it for one.
    if (got < 0 && errno == EINTR) continue;
    // Zero means the file ends before the range does: it became shorter since its size was taken.
    if (got <= 0) return false;
    const std::string_view bytes(piece.data(), static_cast<std::size_t>(got));
    sha.update(bytes);
    // The caller owns both hashes, and `content` may carry on over several calls while `sha`
    // covers one range.
    content.update(bytes);
    offset += static_cast<std::uint64_t>(got);
    size -= static_cast<std::uint64_t>(got);
  }
  return true;
}

}  // namespace

namespace {

// A file a local tool reported, opened inside the workspace without
// following a link, with its stamp before the read; none (logged) when it
// cannot be: it then keeps its earlier baseline.
struct ReportedFile {
  std::filesystem::path path;
  // Nothing closes this by itself, as the type has no destructor; whoever receives the struct
  // closes it after reading.
  int fd = -1;
  struct stat status {};
  FileStamp before;
};

// Returns nullopt itself, so that both readers below can log and leave in one statement although
// their result types differ.
std::nullopt_t kept_baseline(const std::string& path, std::string_view why) {
  log().info("local-api: {} keeps its earlier baseline: {}", log_escape(path), why);
  return std::nullopt;
}

std::optional<ReportedFile> open_reported_file(const std::filesystem::path& root, const std::string& path) {
  // The path comes from a request, so it is joined to the root through SafeJoiner; a path that
  // this refuses is logged and skipped.
  auto file = SafeJoiner(root).content(path);
  if (!file) {
    log().warn("local-api: skipping unsafe path {}: {}", log_escape(path), log_escape(error_message(file.error())));
    return std::nullopt;
  }
  ReportedFile opened{std::move(*file), -1, {}, {}};
  const auto fd = open_regular_file(opened.path, opened.status);
  if (!fd) return kept_baseline(path, "it cannot be read");
  opened.fd = *fd;
  // Taken from the open file before any byte is read, so that a write during the read shows up
  // against the later stamp.
  opened.before = stamp_from(opened.status);
  return opened;
}

}  // namespace

// Gives a new baseline for a file just committed, provided the disk still holds what was sent.
// Each chunk is hashed and compared with the digest from the request, while one content hash runs
// over the whole file.
std::optional<UploadedContent> read_committed_file(const std::filesystem::path& root, const std::string& path,
                                                   std::int32_t revision, const std::vector<CommitChunk>& chunks) {
  const auto opened = open_reported_file(root, path);
  if (!opened) return std::nullopt;
  const auto kept = [&](std::string_view why) { return kept_baseline(path, why); };
  const auto& [file, fd, status, before] = *opened;
  ContentHash content;
  // The bytes confirmed so far. They must reach the file's size in the end: if chunks of 4 and 6
  // bytes match but the file has grown to 12, 10 is not 12 and the old baseline stays.
  std::uint64_t end = 0;
  bool same = true;
  for (const CommitChunk& chunk : chunks) {
    storage::Sha256 sha;
    // The order of the tests matters: `end` never exceeds the file's size, so the subtraction
    // cannot wrap, and no byte is read for a chunk that does not fit.
    same = chunk.offset == end && chunk.size <= static_cast<std::uint64_t>(status.st_size) - end &&
           hash_range(fd, chunk.offset, chunk.size, sha, content) && iequals_ascii(sha.hex(), chunk.hash);
    if (!same) break;
    end += chunk.size;
  }
  ::close(fd);
  if (!same || end != static_cast<std::uint64_t>(status.st_size))
    return kept("it no longer holds the bytes committed");
  // The second stamp is asked for by path, not through the descriptor, so it describes whatever
  // file now has that name.
  auto read = ReadStamp::held_still(before, followed_stamp_of(file));
  if (!read) return kept("it changed while it was read");
  return UploadedContent{path, revision, *read, content.hex()};
}

// The counterpart for a file received from the server: there is no chunk list, so the whole file
// is hashed in one go and compared with the server's digest of that revision.
std::optional<ServerMatchedContent> read_synced_file(const std::filesystem::path& root, const std::string& path,
                                                     std::int32_t revision, std::string_view server_sha256) {
  const auto opened = open_reported_file(root, path);
  if (!opened) return std::nullopt;
  const auto kept = [&](std::string_view why) { return kept_baseline(path, why); };
  const auto& [file, fd, status, before] = *opened;
  storage::Sha256 sha;
  ContentHash content;
  // Covers the size found at opening; bytes added to the file later are not read, and the stamps
  // compared below are there to notice such a change.
  const bool read = hash_range(fd, 0, static_cast<std::uint64_t>(status.st_size), sha, content);
  ::close(fd);
  if (!read) return kept("it cannot be read");
  auto still = ReadStamp::held_still(before, followed_stamp_of(file));
  if (!still) return kept("it changed while it was read");
  // The content hash becomes the baseline, while the SHA-256 serves to show that these are the
  // server's bytes. Both come from the same read, so they describe the same content.
  auto matched = ServerMatchedContent::matching(path, revision, *still, content.hex(), sha.hex(), server_sha256);
  if (!matched) return kept("it does not hold the server's bytes of that revision");
  return matched;
}

}  // namespace quarvell::local_api
