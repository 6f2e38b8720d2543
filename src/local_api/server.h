// The local API service: a small HTTP/1.1 server on 127.0.0.1 through
// which programs on the same machine (the engine plug-in above all) check
// that the client runs ("/health"), report files they synced themselves
// ("/local/snapshot-synced": each file the client then reads whole, while
// it holds still, and finds to hold the server's bytes of the revision
// reported gets its baseline from those bytes; any other keeps its own)
// and call the
// server's REST interface with the client's signed-in accounts (everything
// under "/api/"). A commit, check-out or lock release acts as one account
// (the one its account header names, else the active one) on the one
// workspace of that account for its repository, or is refused with the
// reason and nothing is sent: a repository id that is not plain digits, no
// account, no such workspace or more than one (the open ones decide, then
// the known ones, then the account's own settings), a body the client cannot
// read. A commit then goes through the commit gate (below): held to the
// client's check-in rules and finished in the workspace as a check-in is. A
// check-out or lock release goes through the lock gate: recorded in the
// workspace as the client's own.
//
// The port is chosen by the system and every route but "/health" needs the
// token of this run, both published in `local-api.toml` (manifest.h).
// Requests whose Host is not this service are refused, so a web page that
// rebinds a name of its own to 127.0.0.1 cannot reach it.
//
// Each connection is served by a thread of its own (keep-alive, one request
// after the other); a proxied body streams through in both directions with
// a bounded amount held in memory, the upstream side paused while the local
// side is slow.
//
//   auto server = LocalApiServer::start({.state = handle, .baselines = write_baselines}).value();
//   curl -H "x-local-token: $(token)" http://127.0.0.1:<server->port()>/api/repositories
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/file_stamp.h"
#include "local_api/checks.h"
#include "records/file_records.h"
#include "state/app_state.h"

namespace quarvell::local_api {

// Records the baselines of files a commit routed through the service added,
// from the bytes the client read of them (core/file_stamp.h), in the
// workspace at `root`; failures are its own to log.
using BaselineWriter =
    std::function<void(const std::filesystem::path& root, const std::vector<UploadedContent>& files)>;

// The server's state of `paths` (their current revisions and hashes) in
// repository `repo_id`, whose workspace is at `root`, asked as the
// workspace's own account.
using ServerStates = std::function<Result<std::vector<records::ServerFileStatus>>(
    const std::filesystem::path& root, std::string_view repo_id, const std::vector<std::string>& paths)>;
// Records the baselines of files another program synced, read by the
// client and found to hold the server's bytes; failures are its own to log.
using SyncedBaselineWriter =
    std::function<void(const std::filesystem::path& root, const std::vector<ServerMatchedContent>& files)>;

// A request the service forwards for a workspace, made ready by the client
// as its own command makes one: a commit as its check-in (its record left
// in the workspace before it is sent; the workspace stays the commit's
// until this goes), a lock request as its check-out or release (the paths
// noted as asked; the workspace's lock state held until this goes).
class ForwardedRequest {
 public:
  virtual ~ForwardedRequest() = default;
  // Before the local caller gets any reply: finishes in the workspace what
  // the server took by its answer (`status`, with the reply's `body` for a
  // 2xx, empty when it was longer than the service holds), or leaves it for
  // the server's word later when no answer came (none).
  virtual void answered(std::optional<int> status, std::string_view body) = 0;
};

// Readies the commit whose request body names `request` (read whole by
// the service, and refused there when it cannot be) for `workspace` (the
// one workspace of the account whose token is sent, as the service found
// it: in the state or in that account's own settings, its account key that
// account's); the refusal, when it may not be sent (a file out of date with
// the server, a check-in of the workspace under way, an earlier commit the
// server cannot say the fate of), is given to the caller and nothing is
// sent.
using CommitGate = std::function<Result<std::unique_ptr<ForwardedRequest>>(const state::Repository& workspace,
                                                                           const CommitRequestFiles& request)>;

// Readies the lock request (`action`, local_api/checks.h) whose body names
// `paths` (read as a commit's is) for `workspace` (found as a commit's is),
// as the client's own check-out or release readies one; the refusal, when
// it may not be sent (a file checked out by the user in another workspace,
// the workspace's lock state kept by another command), is given to the
// caller and nothing is sent. None: a request that names no paths goes as
// it is (it changes no lock).
using LockGate = std::function<Result<std::unique_ptr<ForwardedRequest>>(
    const state::Repository& workspace, LockAction action, const std::vector<std::string>& paths)>;

struct ServerOptions {
  state::AppStateHandle state{};
  std::string token{};  // empty: a new one (make_local_token)
  BaselineWriter baselines{};  // none: commits' baselines are left alone
  // Set: every commit forwarded goes through it, its body read whole and
  // read as the server reads it before anything is sent, and it finishes
  // the workspace in place of `baselines`.
  CommitGate commit_gate{};
  // Set: every check-out and lock release forwarded goes through it, its
  // body read whole (at most kLockBodyLimit) and read as the server reads it
  // before anything is sent, and the server's answer (as much) before the
  // caller gets it.
  LockGate lock_gate{};
  // Both or none: without them a sync report is accepted and logged only,
  // every file keeping its baseline.
  ServerStates server_states{};
  SyncedBaselineWriter synced_baselines{};
  // A connection that moves no byte for this long while a request is read
  // or a reply written (or idles between requests) is closed.
  std::chrono::milliseconds idle_timeout{60'000};
  // A request head must arrive whole within this long of its first byte,
  // however steadily its bytes trickle in; otherwise the connection is
  // closed. A request body must move at a useful pace over each such period
  // from its first byte to its last (time spent waiting for the server to
  // take it does not count), or it is refused as unreadable and the
  // connection closed.
  std::chrono::milliseconds head_timeout{10'000};
  // That useful pace, in bytes a second, over the whole body: far below
  // what any local caller sends, so only one that trickles its body to hold
  // the connection falls short. Tests raise it to see the rule at work in
  // a short time.
  std::size_t minimum_body_rate = 16u << 10;
  // Connections served at once. At the limit the one whose caller has been
  // silent longest while it waited for a request head or for a piece of a
  // body is closed to make room for a new one; when every connection is
  // serving a request, new ones wait in the listen queue.
  std::size_t max_connections = 256;
};

class LocalApiServer {
 public:
  // Binds 127.0.0.1 on a port the system chooses and starts serving.
  static Result<std::unique_ptr<LocalApiServer>> start(ServerOptions options);
  // Closes the listener and every connection, and joins their threads.
  ~LocalApiServer();
  LocalApiServer(const LocalApiServer&) = delete;
  LocalApiServer& operator=(const LocalApiServer&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] const std::string& token() const;
  // Connections accepted and not yet closed.
  [[nodiscard]] std::size_t open_connections() const;
  // Waits until at most `count` connections are open; false at the limit.
  bool wait_for_open_connections(std::size_t count, std::chrono::milliseconds limit) const;

  struct Impl;

 private:
  explicit LocalApiServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The start of the service in the program: a new token, the server, the
// endpoint in the state (which the account commands' manifest rewrites
// wait for) and the manifest with the accounts signed in at that moment.
// Failures are logged and leave the service off (null).
std::unique_ptr<LocalApiServer> start_local_api(const state::AppStateHandle& state, std::string desktop_version,
                                                BaselineWriter baselines, ServerStates server_states,
                                                SyncedBaselineWriter synced_baselines, CommitGate commit_gate,
                                                LockGate lock_gate);

}  // namespace quarvell::local_api
