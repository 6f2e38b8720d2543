// The request checks of the local API service and the pure pieces of its
// proxy, kept apart from the HTTP server so that each can be tested alone.
//
//   if (!host_is_this_service(host, port)) ...          // 403
//   if (!check_local_token(first_value("x-local-token"), token)) ...  // 401
//   auto account = read_account_header(first_value("x-quarvell-account"));
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/http_engine.h"
#include "core/file_stamp.h"
#include "state/app_state.h"

namespace quarvell::local_api {

inline constexpr std::string_view kTokenHeader = "x-local-token";
inline constexpr std::string_view kAccountHeader = "x-quarvell-account";
inline constexpr std::string_view kProxyErrorHeader = "X-Quarvell-Proxy-Error";

inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";
inline constexpr std::string_view kTokenRefusal = "missing or invalid X-Local-Token header";
inline constexpr std::string_view kAccountNotUtf8 = "X-Quarvell-Account header is not valid UTF-8";
inline constexpr std::string_view kNoWorkspace = "no local workspace matches this account + repo";
inline constexpr std::string_view kNotConnected =
    "Desktop client is not connected to a server. Sign in via Quarvell before using the UE plugin.";
inline constexpr std::string_view kForeignHost = "request is not addressed to this local service";
inline constexpr std::string_view kManyHosts = "request has more than one Host header";
inline constexpr std::string_view kDotSegment = "request path has a \".\" or \"..\" segment";
inline constexpr std::size_t kSnapshotBodyLimit = 4 * 1024 * 1024;

std::string account_not_signed_in_text(std::string_view account);

// Only requests addressed to the loopback service itself: "127.0.0.1:port"
// or "localhost:port". A page served from another name that resolves to
// 127.0.0.1 sends its own name and is refused (DNS rebinding).
bool host_is_this_service(std::optional<std::string_view> host, std::uint16_t port);

// Whether the path of a request target (up to "?" or "#") has a segment
// "." or "..": segments end at "/" or "\\", and a dot or a separator may be
// percent-encoded ("%2e", "%2F", "%5c"), as a server may decode either.
bool has_dot_segment(std::string_view target);

// The first value of the token header against the service's token, in time
// that does not depend on where they differ. A value with a byte other than
// a tab or visible ASCII counts as empty.
bool check_local_token(std::optional<std::string_view> first_value, std::string_view token);

// No header: no account. A value that is not UTF-8: unexpected.
std::expected<std::optional<std::string>, std::string_view> read_account_header(
    std::optional<std::string_view> first_value);

// A request forwarded through the proxy that concerns a workspace of the
// client's, and the repository id it names: a commit (POST
// "/api/files/{id}/commit"), a check-out (POST "/api/files/{id}/checkout",
// `lock` Acquire) or a lock release (POST "/api/locks/{id}/release", `lock`
// Release); query ignored, path as received, {id} one segment, empty
// included (such an id is refused, never forwarded ungated).
enum class LockAction : bool { Acquire, Release };
struct WorkspaceRoute {
  std::string repo_id;
  std::optional<LockAction> lock;  // none: a commit
  bool operator==(const WorkspaceRoute&) const = default;
};
std::optional<WorkspaceRoute> workspace_route(std::string_view method, std::string_view target);

// Whether a request that is not a workspace route as received would be one
// to a server that reads its path more loosely: percent-decoded, "//" and
// a backslash read as "/", a trailing "/", a fragment or a segment's
// ";parameters" dropped, the path and the method in any case. Refused (kRouteWrittenOtherwise): it would otherwise go out
// with the account's token and no gate.
bool route_written_otherwise(std::string_view method, std::string_view target);
inline constexpr std::string_view kRouteWrittenOtherwise =
    "request path names a commit, check-out or lock release in another spelling than "
    "\"/api/files/{id}/commit\", \"/api/files/{id}/checkout\" or \"/api/locks/{id}/release\"";

// Whether a repository id in a request's path is one the client reads as
// the server does: plain decimal digits (leading zeros allowed), within 64
// bits. Any other ("+1", " 1", "%31", "1a", "") may name a repository to
// the server that no workspace lookup here would match.
bool is_plain_repository_id(std::string_view id);
inline constexpr std::string_view kOddRepositoryId = "is not a plain decimal number";
std::string odd_repository_id_text(std::string_view id);

// Whether two repository ids name the same repository: compared as numbers
// when both are (the server reads "01" as 1), else as text.
bool same_repository_id(std::string_view a, std::string_view b);

// The account a local tool's request acts as, a key of the accounts map:
// the one its account header names, else the active account; none when
// that account is not signed in (or none is active).
std::optional<std::string> acting_account(const state::AppState& state, const std::optional<std::string>& header);

// Where a workspace of a local tool's request was looked for: the tier that
// decides is the first that holds any workspace of the account for the
// repository.
enum class WorkspaceTier : std::uint8_t { Open, Known, Settings };

// The workspaces of account `account` (a key of the accounts map) for
// repository `repo_id`, found under the state's lock: those of the first
// tier that holds any, each distinct (by workspace id) and with a folder, as
// the rest of the client tells a workspace's account (its record's key,
// else the active account's; its server the account's), each copy's
// account key set to `account` so that the request's gate acts as the
// account whose token is sent. Nothing found in the open and known
// workspaces: `scoped` names the account's own settings, still to be
// searched (`find_in_scoped_settings`).
struct WorkspaceLookup {
  std::vector<state::Repository> found;
  WorkspaceTier tier = WorkspaceTier::Open;
  struct Scoped {
    std::string server_url;
    std::string username;
    std::string account_key;
  };
  std::optional<Scoped> scoped;
};
WorkspaceLookup find_account_workspace(const state::AppState& state, std::string_view repo_id,
                                       std::string_view account);
// The account's recent workspaces of the repository in its own settings
// file (those its record names no other account for), taken as that
// account's.
std::vector<state::Repository> find_in_scoped_settings(const state::UserDirs& dirs,
                                                       const WorkspaceLookup::Scoped& scoped,
                                                       std::string_view repo_id);

// The one workspace of a lookup, or the refusal: 404 `kNoWorkspace` for
// none, 409 naming each for more than one (the engine plug-in cannot say
// which one it runs in).
struct WorkspaceRefusal {
  int status = 404;
  std::string text;
};
std::expected<state::Repository, WorkspaceRefusal> one_workspace(const WorkspaceLookup& lookup,
                                                                 std::string_view repo_id);

// The paths of a check-out or lock release body ({"paths": [...]}), read
// only where every server reads it alike: the reason when it is anything
// else (not JSON, a key twice in one object, a key other than "paths", a
// wrong type, a path not written plainly or named twice; see
// commit_request_files).
std::expected<std::vector<std::string>, std::string> lock_request_paths(std::string_view body);

// The refusal of a gated request whose body cannot be read (`what`: "commit",
// "check-out", "lock release").
std::string unreadable_body_text(std::string_view what, std::string_view reason);

// The server URL without its trailing slashes, then the local target as
// received.
std::string forward_url(std::string_view server_url, std::string_view target);

// Headers of the local request that may travel on: none that names or
// frames this hop (Host, Connection and the headers it lists, Keep-Alive,
// TE, Trailer, Transfer-Encoding, Upgrade, Proxy-*, Content-Length,
// Expect), and never the local token, the account header or the caller's
// own Authorization.
api::HeaderList forwarded_request_headers(const api::HeaderList& received);

// Reply headers never relayed to the local caller.
bool is_hop_by_hop(std::string_view name);

// (path, revision) of each usable element of `data.revisions` in a commit
// reply; the reason when the reply is not JSON or has no such list.
std::expected<std::vector<std::pair<std::string, std::int32_t>>, std::string> commit_revisions(
    std::string_view reply_body);

// One chunk of a file a forwarded commit adds, as its request lists it.
struct CommitChunk {
  std::string hash;  // of the chunk's bytes: SHA-256, hex
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  bool operator==(const CommitChunk&) const = default;
};

// What a forwarded commit's request body names: every `path` of its
// `files`, and for each file it adds ("add") its chunks {hash, offset, size}
// in order. Only the named paths may get a baseline from the server's
// reply: a reply that lists others would make the next sync take local
// files that were never committed for deleted ones. Also the paths it
// deletes ("delete") and its `commit_hash` (empty when it has none), by
// which the server's history names the commit.
//
// The body is read whole or not at all: the gate judges the commit the
// server will read, so whatever a server could read otherwise than the
// client does is the reason it is refused: not JSON; a key twice in one
// object; not an object of `message` (text), `files` (list) and
// `commit_hash` (text or null, may be left out); a file that is not an
// object of a text `path`, a text `action` "add" or "delete" and `chunks`
// (a list, required to add, empty or left out to delete); a chunk that is
// not an object of `hash` (64 lower-case hex digits), `offset`, `size` and
// `compressed_size` (may be left out), each a whole number written in
// digits alone (not 0.0, 1e3 or -0); chunks that do not follow one another
// from offset 0 in the order listed; a key other than these anywhere; a
// path not written as plain names joined by single "/" (none empty or ".",
// no "\"); a path named twice, also in another case.
struct CommitRequestFiles {
  std::set<std::string> named;
  std::map<std::string, std::vector<CommitChunk>> added;
  std::set<std::string> deleted;
  std::string commit_hash;
};
std::expected<CommitRequestFiles, std::string> commit_request_files(std::string_view request_body);

// The bytes a forwarded commit added for `path`, read from the workspace
// at `root` by the client itself: a baseline's second source (bytes read
// whole and uploaded, the file held still through the read), recorded for
// `revision`, when the file's bytes are exactly `chunks` (in order, from
// its start to its end, each hashing to its digest). None, with the reason
// logged, when the path leaves the workspace, the file cannot be read,
// changed while it was read, or holds other bytes than those committed
// (saved again since the engine plug-in uploaded it): its baseline then
// stays as it was.
std::optional<UploadedContent> read_committed_file(const std::filesystem::path& root, const std::string& path,
                                                   std::int32_t revision, const std::vector<CommitChunk>& chunks);

// The file at `path` a program other than the client wrote (the engine
// plug-in, from the server) and reports as revision `revision`, read whole
// by the client: a baseline's third source, when the file held still
// through the read and its bytes hash (SHA-256) to `server_sha256`, the
// server's hash of that path at that revision. None, with the reason
// logged, when the path leaves the workspace, the file cannot be read,
// changed while it was read, or holds other bytes: its baseline then stays
// as it was.
std::optional<ServerMatchedContent> read_synced_file(const std::filesystem::path& root, const std::string& path,
                                                     std::int32_t revision, std::string_view server_sha256);

// The most of a forwarded commit's body kept to check the reply against.
inline constexpr std::size_t kCommitBodyCopyLimit = std::size_t{64} << 20;
// The most of a forwarded lock request's body read before it is sent, and
// of the server's answer read before the caller gets it: a list of every
// path of a repository the client lists (files/checkouts.h
// kMaxCheckoutListBytes) fits either.
inline constexpr std::size_t kLockBodyLimit = std::size_t{16} << 20;

}  // namespace quarvell::local_api
