#include "local_api/checks.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

#include "core/content_hash.h"
#include "core/read_file.h"
#include "core/safe_path.h"
#include "core/text.h"
#include "local_api/log.h"
#include "storage/file_hash.h"
#include "state/account_key.h"
#include "state/settings_files.h"

namespace quarvell::local_api {

namespace {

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

template <class Workspaces, class Test>
const state::Repository* first_of(const Workspaces& list, Test test) {
  const auto it = std::find_if(list.begin(), list.end(), test);
  return it == list.end() ? nullptr : &*it;
}

}  // namespace

std::string account_not_signed_in_text(std::string_view account) {
  return "Account '" + std::string(account) +
         "' is not signed in on the desktop client. Sign into it via the Quarvell accounts panel.";
}

bool host_is_this_service(std::optional<std::string_view> host, std::uint16_t port) {
  if (!host) return false;
  const std::string_view value = trim(*host);
  const std::string suffix = ":" + std::to_string(port);
  if (!value.ends_with(suffix)) return false;
  const std::string_view name = value.substr(0, value.size() - suffix.size());
  return name == "127.0.0.1" || iequals_ascii(name, "localhost");
}

bool has_dot_segment(std::string_view target) {
  const std::string path = percent_decode(target.substr(0, target.find_first_of("?#")));
  std::string_view rest = path;
  for (;;) {
    const std::size_t end = rest.find_first_of("/\\");
    const std::string_view segment = rest.substr(0, end);
    if (segment == "." || segment == "..") return true;
    if (end == std::string_view::npos) return false;
    rest.remove_prefix(end + 1);
  }
}

bool check_local_token(std::optional<std::string_view> first_value, std::string_view token) {
  std::string_view offered = first_value.value_or(std::string_view());
  if (!visible_or_tab(offered)) offered = {};
  return constant_time_equal(offered, token);
}

std::expected<std::optional<std::string>, std::string_view> read_account_header(
    std::optional<std::string_view> first_value) {
  if (!first_value) return std::optional<std::string>();
  if (!is_valid_utf8(*first_value)) return std::unexpected(kAccountNotUtf8);
  return std::optional<std::string>(std::string(*first_value));
}

namespace {

// {id} of a POST on "{prefix}{id}{suffix}", {id} one non-empty segment.
std::optional<std::string> repo_segment(std::string_view path, std::string_view prefix, std::string_view suffix) {
  if (!path.starts_with(prefix)) return std::nullopt;
  path.remove_prefix(prefix.size());
  if (!path.ends_with(suffix)) return std::nullopt;
  path.remove_suffix(suffix.size());
  if (path.empty() || path.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(path);
}

}  // namespace

std::optional<WorkspaceRoute> workspace_route(std::string_view method, std::string_view target) {
  if (method != "POST") return std::nullopt;
  std::string_view path = target.substr(0, target.find('?'));
  if (path.empty()) path = "/";
  if (auto id = repo_segment(path, "/api/files/", "/commit")) return WorkspaceRoute{std::move(*id), std::nullopt};
  if (auto id = repo_segment(path, "/api/files/", "/checkout")) return WorkspaceRoute{std::move(*id), LockAction::Acquire};
  if (auto id = repo_segment(path, "/api/locks/", "/release")) return WorkspaceRoute{std::move(*id), LockAction::Release};
  return std::nullopt;
}

bool same_repository_id(std::string_view a, std::string_view b) {
  const auto number = [](std::string_view text) -> std::optional<std::uint64_t> {
    std::uint64_t value = 0;
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
  };
  const auto x = number(a);
  const auto y = number(b);
  if (x && y) return *x == *y;
  return a == b;
}

WorkspaceLookup find_account_workspace(const state::AppState& state, std::string_view repo_id,
                                       const std::optional<std::string>& account, std::string_view server_url) {
  WorkspaceLookup found;
  const auto pick = [&](const state::Repository* repository) {
    if (repository != nullptr) found.workspace = *repository;
    return repository != nullptr;
  };
  if (!account) {
    const std::string slug = state::server_slug(server_url);
    const auto same = [&](const state::Repository& r) {
      return same_repository_id(r.id, repo_id) && state::server_slug(r.server_url) == slug;
    };
    if (!pick(first_of(state.open_workspaces, same))) pick(first_of(state.known_workspaces, same));
    return found;
  }
  const auto session = state.accounts.find(*account);
  if (session == state.accounts.end()) return found;
  const auto by_key = [&](const state::Repository& r) {
    return same_repository_id(r.id, repo_id) && r.account_key == *account;
  };
  if (pick(first_of(state.open_workspaces, by_key)) || pick(first_of(state.known_workspaces, by_key))) return found;
  const std::string slug = state::server_slug(session->second.server_url);
  const auto unkeyed = [&](const state::Repository& r) {
    return same_repository_id(r.id, repo_id) && r.account_key.empty() && state::server_slug(r.server_url) == slug;
  };
  if (pick(first_of(state.open_workspaces, unkeyed)) || pick(first_of(state.known_workspaces, unkeyed))) {
    // Found for this account: its workspace, whichever account is active.
    found.workspace->account_key = *account;
    return found;
  }
  found.scoped = WorkspaceLookup::Scoped{session->second.server_url, session->second.username, *account};
  return found;
}

std::optional<state::Repository> find_in_scoped_settings(const state::UserDirs& dirs,
                                                         const WorkspaceLookup::Scoped& scoped,
                                                         std::string_view repo_id) {
  const Result<state::AppConfig> config = state::load_scoped_config(dirs, scoped.server_url, scoped.username);
  if (!config) return std::nullopt;
  const std::string slug = state::server_slug(scoped.server_url);
  const state::Repository* match = first_of(config->recent_repositories, [&](const state::Repository& r) {
    return same_repository_id(r.id, repo_id) && state::server_slug(r.server_url) == slug;
  });
  if (match == nullptr) return std::nullopt;
  // The account's own settings name its own workspaces.
  state::Repository found = *match;
  found.account_key = scoped.account_key;
  return found;
}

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
  static constexpr std::string_view kNever[] = {"host", "x-local-token", "authorization", "x-quarvell-account",
                                                "content-length", "expect", "trailer", "proxy-connection"};
  // Headers the caller names in Connection belong to this hop too.
  std::vector<std::string> listed;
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
    if (!dropped) out.push_back(header);
  }
  return out;
}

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

// A value of a chunk object that is a non-negative integer.
std::optional<std::uint64_t> unsigned_member(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_integer()) return std::nullopt;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  const std::int64_t value = found->get<std::int64_t>();
  if (value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

// The chunks of one added file; none when one of them does not read whole.
std::optional<std::vector<CommitChunk>> chunks_of(const nlohmann::json& file) {
  const auto chunks = file.find("chunks");
  if (chunks == file.end() || !chunks->is_array()) return std::nullopt;
  std::vector<CommitChunk> out;
  for (const nlohmann::json& chunk : *chunks) {
    if (!chunk.is_object()) return std::nullopt;
    const auto hash = chunk.find("hash");
    const auto offset = unsigned_member(chunk, "offset");
    const auto size = unsigned_member(chunk, "size");
    if (hash == chunk.end() || !hash->is_string() || !offset || !size) return std::nullopt;
    out.push_back({hash->get<std::string>(), *offset, *size});
  }
  return out;
}

}  // namespace

std::expected<CommitRequestFiles, std::string> commit_request_files(std::string_view request_body) {
  nlohmann::json request;
  try {
    request = nlohmann::json::parse(request_body);
  } catch (const nlohmann::json::exception& failure) {
    return std::unexpected(std::string("local-api: commit request was not JSON, snapshots.json not refreshed: ") +
                           failure.what());
  }
  const auto files = request.is_object() ? request.find("files") : request.end();
  if (!request.is_object() || files == request.end() || !files->is_array())
    return std::unexpected(std::string("local-api: commit request had no files list, snapshots.json not refreshed"));
  CommitRequestFiles out;
  if (const auto hash = request.find("commit_hash"); hash != request.end() && hash->is_string())
    out.commit_hash = hash->get<std::string>();
  for (const nlohmann::json& file : *files) {
    if (!file.is_object()) continue;
    const auto path = file.find("path");
    if (path == file.end() || !path->is_string()) continue;
    const std::string& name = path->get_ref<const std::string&>();
    out.named.insert(name);
    const auto action = file.find("action");
    if (action != file.end() && *action == "delete") out.deleted.insert(name);
    if (action == file.end() || *action != "add") continue;
    // A path added twice names no one content.
    if (auto chunks = chunks_of(file); chunks && !out.added.contains(name)) out.added.emplace(name, std::move(*chunks));
    else out.added.erase(name);
  }
  return out;
}

namespace {

// Reads `size` bytes at `offset` in pieces into `sha` and `content`; false
// on a read error or an early end.
bool hash_range(int fd, std::uint64_t offset, std::uint64_t size, storage::Sha256& sha, ContentHash& content) {
  std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(size, storage::kHashBlockBytes)), '\0');
  while (size > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, piece.size()));
    const ssize_t got = ::pread(fd, piece.data(), want, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    const std::string_view bytes(piece.data(), static_cast<std::size_t>(got));
    sha.update(bytes);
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
  int fd = -1;
  struct stat status {};
  FileStamp before;
};

std::nullopt_t kept_baseline(const std::string& path, std::string_view why) {
  log().info("local-api: {} keeps its earlier baseline: {}", log_escape(path), why);
  return std::nullopt;
}

std::optional<ReportedFile> open_reported_file(const std::filesystem::path& root, const std::string& path) {
  auto file = SafeJoiner(root).content(path);
  if (!file) {
    log().warn("local-api: skipping unsafe path {}: {}", log_escape(path), log_escape(error_message(file.error())));
    return std::nullopt;
  }
  ReportedFile opened{std::move(*file), -1, {}, {}};
  const auto fd = open_regular_file(opened.path, opened.status);
  if (!fd) return kept_baseline(path, "it cannot be read");
  opened.fd = *fd;
  opened.before = stamp_from(opened.status);
  return opened;
}

}  // namespace

std::optional<UploadedContent> read_committed_file(const std::filesystem::path& root, const std::string& path,
                                                   std::int32_t revision, const std::vector<CommitChunk>& chunks) {
  const auto opened = open_reported_file(root, path);
  if (!opened) return std::nullopt;
  const auto kept = [&](std::string_view why) { return kept_baseline(path, why); };
  const auto& [file, fd, status, before] = *opened;
  ContentHash content;
  std::uint64_t end = 0;
  bool same = true;
  for (const CommitChunk& chunk : chunks) {
    storage::Sha256 sha;
    same = chunk.offset == end && chunk.size <= static_cast<std::uint64_t>(status.st_size) - end &&
           hash_range(fd, chunk.offset, chunk.size, sha, content) && iequals_ascii(sha.hex(), chunk.hash);
    if (!same) break;
    end += chunk.size;
  }
  ::close(fd);
  if (!same || end != static_cast<std::uint64_t>(status.st_size))
    return kept("it no longer holds the bytes committed");
  auto read = ReadStamp::held_still(before, followed_stamp_of(file));
  if (!read) return kept("it changed while it was read");
  return UploadedContent{path, revision, *read, content.hex()};
}

std::optional<ServerMatchedContent> read_synced_file(const std::filesystem::path& root, const std::string& path,
                                                     std::int32_t revision, std::string_view server_sha256) {
  const auto opened = open_reported_file(root, path);
  if (!opened) return std::nullopt;
  const auto kept = [&](std::string_view why) { return kept_baseline(path, why); };
  const auto& [file, fd, status, before] = *opened;
  storage::Sha256 sha;
  ContentHash content;
  const bool read = hash_range(fd, 0, static_cast<std::uint64_t>(status.st_size), sha, content);
  ::close(fd);
  if (!read) return kept("it cannot be read");
  auto still = ReadStamp::held_still(before, followed_stamp_of(file));
  if (!still) return kept("it changed while it was read");
  auto matched = ServerMatchedContent::matching(path, revision, *still, content.hex(), sha.hex(), server_sha256);
  if (!matched) return kept("it does not hold the server's bytes of that revision");
  return matched;
}

}  // namespace quarvell::local_api
