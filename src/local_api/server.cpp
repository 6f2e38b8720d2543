#include "local_api/server.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <expected>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include "api/endpoints.h"
#include "api/http_engine.h"
#include "api/http_error.h"
#include "core/text.h"
#include "local_api/checks.h"
#include "local_api/log.h"
#include "local_api/manifest.h"
#include "platform/loopback/server.h"
#include "records/local_state_records.h"

namespace quarvell::local_api {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

using platform::PolledSocket;

namespace {

using Clock = std::chrono::steady_clock;

// Bytes of a proxied body held in memory per direction before the faster
// side waits for the slower one.
constexpr std::size_t kHighWater = 1u << 20;
constexpr std::size_t kLowWater = 256u << 10;
constexpr std::size_t kPiece = 256u << 10;

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

using HeadParser = http::request_parser<http::empty_body>;
using Request = http::request<http::empty_body>;

std::optional<std::string_view> first_value(const Request& req, std::string_view name) {
  const auto it = req.find(beast::string_view(name.data(), name.size()));
  if (it == req.end()) return std::nullopt;
  return sv(it->value());
}

bool is_head(const Request& req) { return req.method() == http::verb::head; }

// One reply of the service itself (refusals, "/health", the snapshot
// report). `keep_alive` is false when the request's body is left unread.
void send_reply(PolledSocket& socket, const Request& req, bool keep_alive, http::status status, std::string_view body,
                bool content_type = true, const api::HeaderList& extra = {}) {
  http::response<http::string_body> res{status, req.version()};
  if (content_type) res.set(http::field::content_type, beast::string_view(kTextType.data(), kTextType.size()));
  for (const auto& [name, value] : extra) res.insert(name, value);
  res.body() = std::string(body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  beast::error_code ec;
  if (is_head(req)) {
    http::response_serializer<http::string_body> serializer{res};
    http::write_header(socket, serializer, ec);
  } else {
    http::write(socket, res, ec);
  }
}

// A reply given before the request's body is read: the connection is kept
// only when there is no body left on the wire. Whether it is kept.
bool reply_before_body(PolledSocket& socket, const HeadParser& parser, http::status status, std::string_view body,
                       bool content_type = true, const api::HeaderList& extra = {}) {
  const Request& req = parser.get();
  const bool keep_alive = req.keep_alive() && parser.is_done();
  send_reply(socket, req, keep_alive, status, body, content_type, extra);
  return keep_alive;
}

// A caller that waits for leave to send its body (curl does, for large
// ones) gets it just before the body is read, not after its own time-out.
void send_continue_if_expected(PolledSocket& socket, const Request& req) {
  const auto expect = first_value(req, "expect");
  if (!expect || !beast::iequals(beast::string_view(expect->data(), expect->size()), "100-continue") ||
      req.version() < 11) {
    return;
  }
  http::response<http::empty_body> res{http::status::continue_, req.version()};
  beast::error_code ec;
  http::write(socket, res, ec);
}

// Both ends of one proxied exchange: the engine thread hands in the reply
// (as a body sink) and takes the request body (as a body source); the
// connection's thread feeds the one and drains the other. Neither side
// blocks the engine: a full reply queue or an empty request queue pauses
// the transfer until the connection catches up.
//
// A 2xx reply the service must see before its caller does (`hold_success`)
// is held whole, up to `hold_limit` bytes; a longer one streams through
// like any other from there.
class Exchange final : public api::BodySink, public api::BodySource {
 public:
  explicit Exchange(bool hold_success, std::size_t hold_limit = std::numeric_limits<std::size_t>::max())
      : hold_success_(hold_success), hold_limit_(hold_limit) {}

  // Set when the connection gives up: the transfer stops even before its
  // first byte (while connecting).
  [[nodiscard]] std::shared_ptr<const std::atomic<bool>> cancel_flag() const { return cancel_; }

  // Engine side.
  void attach_resume(std::function<void()> resume) override {
    std::lock_guard lock(mutex_);
    resume_ = std::move(resume);
  }
  bool pause_wanted() override {
    std::lock_guard lock(mutex_);
    if (abandoned_ || buffering_ || queued_ < kHighWater) return false;
    reply_paused_ = true;
    return true;
  }
  std::optional<std::string> begin(const api::ResponseHead& head) override {
    std::lock_guard lock(mutex_);
    head_ = head;
    buffering_ = hold_success_ && head.status >= 200 && head.status <= 299;
    changed_.notify_all();
    return std::nullopt;
  }
  std::optional<std::string> write(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    if (abandoned_) return std::string("the local caller went away");
    if (buffering_ && buffered_.size() + bytes.size() <= hold_limit_) {
      buffered_.append(bytes);
      return std::nullopt;
    }
    if (buffering_) {
      // Longer than the service holds: what came so far goes first.
      buffering_ = false;
      queued_ += buffered_.size();
      if (!buffered_.empty()) chunks_.push_back(std::exchange(buffered_, std::string()));
    }
    chunks_.emplace_back(bytes);
    queued_ += bytes.size();
    changed_.notify_all();
    return std::nullopt;
  }
  std::optional<std::string> finish() override { return std::nullopt; }
  void settled() override {
    std::lock_guard lock(mutex_);
    settled_ = true;
    changed_.notify_all();
  }
  ReadResult read(std::span<char> room) override {
    std::lock_guard lock(mutex_);
    if (upload_failure_) return *upload_failure_;
    if (abandoned_) return std::string("the local caller went away");
    if (upload_.empty()) {
      if (upload_done_) return Signal::End;
      upload_paused_ = true;
      return Signal::Pause;
    }
    std::size_t n = 0;
    while (n < room.size() && !upload_.empty()) {
      const std::string& front = upload_.front();
      const std::size_t k = std::min(room.size() - n, front.size() - upload_offset_);
      std::memcpy(room.data() + n, front.data() + upload_offset_, k);
      n += k;
      upload_offset_ += k;
      if (upload_offset_ == front.size()) {
        upload_.pop_front();
        upload_offset_ = 0;
      }
    }
    upload_queued_ -= n;
    changed_.notify_all();
    return n;
  }

  // Connection side. False when the transfer has ended (or was abandoned)
  // and takes nothing more.
  bool push_upload(std::string bytes) {
    std::function<void()> resume;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return upload_queued_ < kHighWater || settled_ || abandoned_; });
      if (settled_ || abandoned_) return false;
      upload_queued_ += bytes.size();
      upload_.push_back(std::move(bytes));
      resume = take_upload_resume();
    }
    if (resume) resume();
    return true;
  }
  void end_upload(std::optional<std::string> failure) {
    std::function<void()> resume;
    {
      std::lock_guard lock(mutex_);
      upload_done_ = true;
      upload_failure_ = std::move(failure);
      resume = take_upload_resume();
    }
    if (resume) resume();
  }
  // Until the reply's head arrives or the transfer ends.
  std::optional<api::ResponseHead> wait_head() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return head_.has_value() || settled_ || abandoned_; });
    return head_;
  }
  [[nodiscard]] bool buffering() {
    std::lock_guard lock(mutex_);
    return buffering_;
  }
  // Until the reply held is whole (true), or turned out longer than the
  // service holds (false: it streams through).
  bool wait_held() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return settled_ || abandoned_ || !buffering_; });
    return buffering_;
  }
  // The next pieces of the reply body; empty once the transfer has ended
  // and everything was taken.
  std::deque<std::string> take_pieces() {
    std::deque<std::string> out;
    std::function<void()> resume;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !chunks_.empty() || settled_ || abandoned_; });
      out.swap(chunks_);
      queued_ = 0;
      if (reply_paused_) {
        reply_paused_ = false;
        resume = resume_;
      }
    }
    if (resume) resume();
    return out;
  }
  void wait_settled() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return settled_ || abandoned_; });
  }
  std::string take_buffered() {
    std::lock_guard lock(mutex_);
    return std::move(buffered_);
  }
  // The connection gives up (the caller went away, or the server stops):
  // a paused transfer wakes and fails at its next step.
  void abandon() {
    std::function<void()> resume;
    {
      std::lock_guard lock(mutex_);
      abandoned_ = true;
      cancel_->store(true);
      resume = resume_;
      changed_.notify_all();
    }
    if (resume) resume();
  }

 private:
  std::function<void()> take_upload_resume() {
    changed_.notify_all();
    if (!upload_paused_) return {};
    upload_paused_ = false;
    return resume_;
  }

  const bool hold_success_;
  const std::size_t hold_limit_;
  const std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> resume_;
  std::optional<api::ResponseHead> head_;
  bool buffering_ = false;
  std::string buffered_;
  std::deque<std::string> chunks_;
  std::size_t queued_ = 0;
  bool reply_paused_ = false;
  std::deque<std::string> upload_;
  std::size_t upload_offset_ = 0;  // bytes of the front piece already sent
  std::size_t upload_queued_ = 0;
  bool upload_done_ = false;
  bool upload_paused_ = false;
  std::optional<std::string> upload_failure_;
  bool settled_ = false;
  bool abandoned_ = false;
};

// The body of a forwarded commit as it went upstream, which the commit
// hook checks the server's reply against; not whole when it was longer
// than the copy may grow.
struct CommitCopy {
  std::string body;
  bool whole = true;
};

// What the proxy copies out of the state under its lock.
struct ProxyTarget {
  std::string server_url;
  std::optional<std::string> token;
  // A request for a workspace: the one workspace of the account whose
  // token goes.
  std::optional<state::Repository> workspace;
  std::shared_ptr<api::HttpEngine> http;
  state::UserDirs dirs;
};

}  // namespace

struct LocalApiServer::Impl {
  ServerOptions options;
  std::string token;
  std::uint16_t port = 0;

  std::mutex mutex;
  bool closing = false;
  std::set<std::shared_ptr<Exchange>> exchanges;
  // Last, so that its connections end before what they use goes.
  std::unique_ptr<platform::LoopbackServer> server;

  // The proxied exchanges are abandoned first, so that no connection waits
  // on the engine while the connection layer joins it.
  void stop() {
    std::vector<std::shared_ptr<Exchange>> live;
    {
      std::lock_guard lock(mutex);
      closing = true;
      live.assign(exchanges.begin(), exchanges.end());
    }
    for (const auto& exchange : live) exchange->abandon();
    if (server) server->stop();
  }

  void track(const std::shared_ptr<Exchange>& exchange, bool add) {
    bool abandon_now = false;
    {
      std::lock_guard lock(mutex);
      if (add) {
        exchanges.insert(exchange);
        abandon_now = closing;
      } else {
        exchanges.erase(exchange);
      }
    }
    if (abandon_now) exchange->abandon();
  }

  // ---- serving -----------------------------------------------------------

  void serve(platform::LoopbackConnection& connection) {
    PolledSocket& socket = connection.socket();
    beast::flat_buffer buffer;
    for (;;) {
      HeadParser parser;
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      parser.header_limit(64 * 1024);
      beast::error_code ec;
      // Between requests a connection may idle; once the head has begun it
      // must arrive whole within the head limit.
      if (!connection.waiting_for_caller(true)) return;
      if (buffer.size() == 0 && !socket.wait_readable()) return;
      socket.set_deadline(Clock::now() + options.head_timeout);
      http::read_header(socket, buffer, parser, ec);
      socket.set_deadline(std::nullopt);
      if (!connection.waiting_for_caller(false)) return;
      if (ec) {
        if (ec != http::error::end_of_stream && ec != net::error::eof && ec != net::error::timed_out &&
            ec != net::error::connection_reset && ec != net::error::broken_pipe) {
          // A request we cannot read gets a plain answer, then the end.
          Request bad;
          bad.version(11);
          send_reply(socket, bad, false, http::status::bad_request, "bad request: " + ec.message());
        }
        return;
      }
      if (!handle(connection, buffer, parser)) return;
    }
  }

  // The pace a request body must keep over each period of the head limit,
  // from its first byte to its last, while it lives: read in pieces, the
  // body is held to one run of periods, so a caller cannot slow down at
  // the end of each piece and start afresh with the next. Time that the
  // connection spends elsewhere between pieces, waiting for the server to
  // take what came, does not count.
  class BodyPace {
   public:
    BodyPace(PolledSocket& socket, std::chrono::milliseconds per, std::size_t rate) : socket_(socket) {
      const std::size_t bytes = std::max<std::size_t>(1, rate * static_cast<std::size_t>(per.count()) / 1000);
      socket.set_minimum_pace(PolledSocket::Pace{.bytes = bytes, .per = per});
      socket.pause_pace();
    }
    ~BodyPace() { socket_.set_minimum_pace(std::nullopt); }
    // Around each piece's read.
    void resume() { socket_.resume_pace(); }
    void pause() { socket_.pause_pace(); }
    BodyPace(const BodyPace&) = delete;
    BodyPace& operator=(const BodyPace&) = delete;

   private:
    PolledSocket& socket_;
  };
  BodyPace body_pace(PolledSocket& socket) const {
    return BodyPace(socket, options.head_timeout, options.minimum_body_rate);
  }

  // Reads a request's body, or as much of it as `parser` takes (a piece):
  // the connection waits for its caller meanwhile, so it may give way to a
  // new caller at the limit, and the body keeps `pace` (the idle limit
  // between bytes holds too), so a caller that trickles it is cut off
  // however long it is.
  template <class Parser>
  beast::error_code read_body(platform::LoopbackConnection& connection, beast::flat_buffer& buffer, Parser& parser,
                              BodyPace& pace) {
    PolledSocket& socket = connection.socket();
    if (!connection.waiting_for_caller(true)) return net::error::connection_aborted;
    pace.resume();
    beast::error_code ec;
    http::read(socket, buffer, parser, ec);
    pace.pause();
    if (!connection.waiting_for_caller(false) && !ec) ec = net::error::connection_aborted;
    return ec;
  }

  // Answers one request; false when the connection must end.
  bool handle(platform::LoopbackConnection& connection, beast::flat_buffer& buffer, HeadParser& parser) {
    PolledSocket& socket = connection.socket();
    const Request& req = parser.get();
    // Which of two would count is a guess that a server in front or behind
    // may make otherwise.
    if (req.count(http::field::host) > 1) {
      send_reply(socket, req, false, http::status::bad_request, kManyHosts);
      return false;
    }
    if (!host_is_this_service(first_value(req, "host"), port)) {
      send_reply(socket, req, false, http::status::forbidden, kForeignHost);
      return false;
    }
    const std::string_view target = sv(req.target());
    const std::string_view path = target.substr(0, target.find('?'));
    if (path == "/health") return reply_before_body(socket, parser, http::status::ok, "ok");
    const bool snapshot = path == "/local/snapshot-synced";
    const bool proxy = path.starts_with("/api/");
    if (!snapshot && !proxy) return reply_before_body(socket, parser, http::status::not_found, "", false);
    if (!check_local_token(first_value(req, kTokenHeader), token)) {
      return reply_before_body(socket, parser, http::status::unauthorized, kTokenRefusal);
    }
    if (snapshot) return snapshot_synced(connection, buffer, parser);
    // The server, or the HTTP client on the way, would resolve it to a
    // path outside "/api/", with the account's token.
    if (has_dot_segment(target)) return reply_before_body(socket, parser, http::status::bad_request, kDotSegment);
    if (route_written_otherwise(sv(req.method_string()), target))
      return reply_before_body(socket, parser, http::status::bad_request, kRouteWrittenOtherwise);
    return proxy_request(connection, buffer, parser);
  }

  bool snapshot_synced(platform::LoopbackConnection& connection, beast::flat_buffer& buffer, HeadParser& parser) {
    PolledSocket& socket = connection.socket();
    const Request& req = parser.get();
    auto account = read_account_header(first_value(req, kAccountHeader));
    if (!account) return reply_before_body(socket, parser, http::status::bad_request, account.error());
    // Reading the body moves the request out of `parser`: what the reply
    // needs of it is copied first.
    Request head;
    head.version(req.version());
    head.method(is_head(req) ? http::verb::head : http::verb::post);
    const bool keep_alive = req.keep_alive();
    std::string body;
    if (!parser.is_done()) {
      const auto length = parser.content_length();
      std::optional<std::string> failure;
      if (length && *length > kSnapshotBodyLimit) {
        failure = "length limit exceeded";
      } else {
        send_continue_if_expected(socket, req);
        http::request_parser<http::string_body> reader{std::move(parser)};
        reader.body_limit(kSnapshotBodyLimit);
        BodyPace pace = body_pace(socket);
        const beast::error_code ec = read_body(connection, buffer, reader, pace);
        if (ec == http::error::body_limit) {
          failure = "length limit exceeded";
        } else if (ec) {
          failure = ec.message();
        } else {
          body = std::move(reader.get().body());
        }
      }
      if (failure) {
        send_reply(socket, head, false, http::status::bad_request, "read body: " + *failure);
        return false;
      }
    }
    return snapshot_apply(socket, head, keep_alive, body, *account);
  }

  bool snapshot_apply(PolledSocket& socket, const Request& head, bool keep_alive, const std::string& body,
                      const std::optional<std::string>& account) {
    auto report = records::read_snapshot_synced_body(body);
    if (!report) {
      send_reply(socket, head, keep_alive, http::status::bad_request, "bad JSON: " + report.error().message);
      return keep_alive;
    }
    WorkspaceLookup lookup;
    state::UserDirs dirs;
    {
      auto s = options.state->read();
      if (const auto acting = acting_account(*s, account))
        lookup = find_account_workspace(*s, report->repo_id, *acting);
      dirs = s->dirs;
    }
    if (lookup.scoped) lookup.found = find_in_scoped_settings(dirs, *lookup.scoped, report->repo_id);
    const auto workspace = one_workspace(lookup, report->repo_id);
    if (!workspace) {
      send_reply(socket, head, keep_alive, static_cast<http::status>(workspace.error().status), workspace.error().text);
      return keep_alive;
    }
    record_synced_baselines(workspace->local_path, workspace->id, report->revisions);
    send_reply(socket, head, keep_alive, http::status::ok, "ok");
    return keep_alive;
  }

  // Chooses the server, the token and, for a request that concerns a
  // workspace (`route`), the one workspace of the account whose token goes;
  // the reply when the request goes nowhere.
  std::optional<std::pair<http::status, std::string>> choose_target(const std::optional<std::string>& account,
                                                                     const std::optional<WorkspaceRoute>& route,
                                                                     ProxyTarget& target, api::HeaderList& extra) {
    // The server could read such an id as another repository than any
    // workspace lookup here matches.
    if (route && !is_plain_repository_id(route->repo_id))
      return std::pair{http::status::bad_request, odd_repository_id_text(route->repo_id)};
    WorkspaceLookup lookup;
    {
      auto s = options.state->read();
      if (account && !s->accounts.contains(*account)) {
        extra.emplace_back(kProxyErrorHeader, "account-not-signed-in");
        return std::pair{http::status::unauthorized, account_not_signed_in_text(*account)};
      }
      // The active account's token goes only to the server it was issued
      // by, whatever the settings name as the default server meanwhile.
      if (const auto acting = acting_account(*s, account)) {
        const state::AccountSession& session = s->accounts.at(*acting);
        target.server_url = session.server_url;
        target.token = session.token;
        if (route) lookup = find_account_workspace(*s, route->repo_id, *acting);
      } else if (route) {
        // No account active: a request for a workspace would act as none.
        return std::pair{http::status::service_unavailable, std::string(kNotConnected)};
      } else {
        // No account is active: the default server, and no token.
        target.server_url = s->config.default_server_url;
      }
      target.http = s->http;
      target.dirs = s->dirs;
    }
    if (route) {
      if (lookup.scoped) lookup.found = find_in_scoped_settings(target.dirs, *lookup.scoped, route->repo_id);
      auto workspace = one_workspace(lookup, route->repo_id);
      if (!workspace) return std::pair{static_cast<http::status>(workspace.error().status), workspace.error().text};
      target.workspace = std::move(*workspace);
    }
    if (target.server_url.empty()) return std::pair{http::status::service_unavailable, std::string(kNotConnected)};
    if (!target.http) return std::pair{http::status::bad_gateway, std::string("upstream: no HTTP client")};
    return std::nullopt;
  }

  bool proxy_request(platform::LoopbackConnection& connection, beast::flat_buffer& buffer, HeadParser& parser) {
    PolledSocket& socket = connection.socket();
    const Request& req = parser.get();
    const std::string_view target_text = sv(req.target());
    const std::optional<WorkspaceRoute> route = workspace_route(sv(req.method_string()), target_text);
    const bool commit_route = route && !route->lock;
    const std::string_view what = !route || commit_route                ? "commit"
                                  : *route->lock == LockAction::Acquire ? "check-out"
                                                                        : "lock release";
    auto account = read_account_header(first_value(req, kAccountHeader));
    if (!account) return reply_before_body(socket, parser, http::status::bad_request, account.error());
    ProxyTarget target;
    api::HeaderList extra;
    if (auto refusal = choose_target(*account, route, target, extra)) {
      // The not-signed-in refusal carries its marker header and no type.
      return reply_before_body(socket, parser, refusal->first, refusal->second, extra.empty(), extra);
    }

    api::HeaderList received;
    for (const auto& field : req) received.emplace_back(std::string(sv(field.name_string())), std::string(sv(field.value())));
    api::HttpRequest forward;
    forward.method_text = std::string(sv(req.method_string()));
    forward.url = forward_url(target.server_url, target_text);
    forward.headers = forwarded_request_headers(received);
    if (target.token) forward.headers.emplace_back("Authorization", "Bearer " + *target.token);
    forward.sink_every_status = true;
    // The account's ledger counts a check-out as able to reach the server
    // only within the check-out request's own time limit: the plug-in's lock
    // requests are held to it too.
    if (route && route->lock) forward.limits = api::endpoint_info(api::Endpoint::FilesCheckout).limits;
    forward.only_given_headers = true;
    const unsigned version = req.version();
    const bool head_request = is_head(req);
    bool keep_alive = req.keep_alive();
    // `req` belongs to the parser, which a body read may move from.
    Request answer;
    answer.version(version);
    answer.method(head_request ? http::verb::head : http::verb::get);

    // A commit for a workspace is the workspace's as much as the client's
    // own check-in is, and a check-out or lock release for it as much as
    // the client's own: the gate sees it whole and readies the workspace
    // (or refuses it) before a byte of it is sent.
    std::unique_ptr<ForwardedRequest> forwarded;
    CommitCopy commit;
    bool has_body = !parser.is_done();
    const std::optional<std::filesystem::path> root =
        target.workspace ? std::optional(target.workspace->local_path) : std::nullopt;
    if (root && route && (route->lock ? static_cast<bool>(options.lock_gate) : static_cast<bool>(options.commit_gate))) {
      auto body = read_whole_body(connection, buffer, parser, route->lock ? kLockBodyLimit : kCommitBodyCopyLimit);
      if (!body) {
        send_reply(socket, answer, false, http::status::bad_request, "read body: " + body.error());
        return false;
      }
      // The gate judges what the server will read, or nothing goes.
      Result<std::unique_ptr<ForwardedRequest>> gated = nullptr;
      if (route->lock) {
        auto paths = lock_request_paths(*body);
        if (!paths) {
          send_reply(socket, answer, keep_alive, http::status::bad_request,
                     unreadable_body_text(what, paths.error()));
          return keep_alive;
        }
        gated = options.lock_gate(*target.workspace, *route->lock, *paths);
      } else {
        auto request = commit_request_files(*body);
        if (!request) {
          send_reply(socket, answer, keep_alive, http::status::bad_request,
                     unreadable_body_text(what, request.error()));
          return keep_alive;
        }
        gated = options.commit_gate(*target.workspace, *request);
      }
      if (!gated) {
        const ErrorKind kind = gated.error().kind;
        const bool conflict = kind == ErrorKind::FileError || kind == ErrorKind::LockError ||
                              kind == ErrorKind::InvalidPath;
        log().warn("local-api: a {} for {} was not sent: {}", what, log_escape(root->native()),
                   log_escape(error_message(gated.error())));
        send_reply(socket, answer, keep_alive, conflict ? http::status::conflict : http::status::bad_gateway,
                   error_message(gated.error()));
        return keep_alive;
      }
      forwarded = std::move(*gated);
      // A commit not taken by the gate: the reply's baselines as for any commit.
      if (!forwarded && commit_route) commit.body = *body;
      if (!body->empty()) forward.body = std::move(*body);
      has_body = false;
    }
    // A commit's reply is held for its baselines, a gated request's for
    // the gate's finishing; a lock request's answer only up to a bound.
    auto exchange = commit_route ? std::make_shared<Exchange>(root.has_value())
                                 : std::make_shared<Exchange>(forwarded != nullptr, kLockBodyLimit);
    forward.sink = exchange;
    forward.cancel = exchange->cancel_flag();
    if (has_body) {
      forward.source = exchange;
      if (const auto length = parser.content_length()) forward.source_size = *length;
    }
    track(exchange, true);
    struct Untrack {
      Impl& impl;
      std::shared_ptr<Exchange> exchange;
      ~Untrack() {
        exchange->abandon();
        impl.track(exchange, false);
      }
    } untrack{*this, exchange};

    std::future<api::HttpResult> pending = target.http->submit(std::move(forward));

    std::optional<std::string> upload_failure;
    if (has_body) {
      send_continue_if_expected(socket, req);
      bool body_left = false;
      upload_failure = pump_request_body(connection, buffer, parser, *exchange, body_left,
                                         commit_route && root ? &commit : nullptr);
      if (upload_failure || body_left) keep_alive = false;
    }
    const std::optional<api::ResponseHead> head = exchange->wait_head();
    if (!head) {
      exchange->wait_settled();
      const api::HttpResult result = pending.get();
      answer_forwarded(forwarded, std::nullopt, {});
      if (upload_failure) {
        send_reply(socket, answer, false, http::status::bad_request, "read body: " + *upload_failure);
        return false;
      }
      const std::string why = result ? std::string("no reply") : api::failure_text(result.error());
      send_reply(socket, answer, keep_alive, http::status::bad_gateway, "upstream: " + why);
      return keep_alive;
    }
    if (upload_failure) {
      send_reply(socket, answer, false, http::status::bad_request, "read body: " + *upload_failure);
      return false;
    }
    if (exchange->buffering() && exchange->wait_held()) {
      return relay_held(socket, answer, keep_alive, *head, *exchange, pending, what, *root, commit, forwarded);
    }
    // Refused (or failed) by the server, or an answer longer than the
    // service holds: what it took, if anything, is settled before the
    // caller hears of it.
    answer_forwarded(forwarded, head->status, {});
    return relay_stream(socket, answer, keep_alive, *head, *exchange, pending);
  }

  // The whole body of a request the service must see before anything of it
  // is sent, at most `limit` bytes; the failure's text.
  std::expected<std::string, std::string> read_whole_body(platform::LoopbackConnection& connection,
                                                          beast::flat_buffer& buffer, HeadParser& parser,
                                                          std::size_t limit) {
    if (parser.is_done()) return std::string();
    constexpr std::string_view kTooLong = "length limit exceeded";
    if (const auto length = parser.content_length(); length && *length > limit)
      return std::unexpected(std::string(kTooLong));
    send_continue_if_expected(connection.socket(), parser.get());
    http::request_parser<http::string_body> reader{std::move(parser)};
    reader.body_limit(limit);
    BodyPace pace = body_pace(connection.socket());
    const beast::error_code ec = read_body(connection, buffer, reader, pace);
    if (ec == http::error::body_limit) return std::unexpected(std::string(kTooLong));
    if (ec) return std::unexpected(ec.message());
    return std::move(reader.get().body());
  }

  // Reads the local request body into the exchange as the upstream side
  // takes it; the failure's text when it cannot be read whole.
  // `body_left`: the upstream side ended before the whole body was read
  // (it answered early, or failed), so the rest of it is still on the wire.
  // `commit`, when given, keeps a copy of what went upstream.
  std::optional<std::string> pump_request_body(platform::LoopbackConnection& connection, beast::flat_buffer& buffer,
                                               HeadParser& parser, Exchange& exchange, bool& body_left,
                                               CommitCopy* commit) {
    http::request_parser<http::buffer_body> reader{std::move(parser)};
    reader.body_limit(std::numeric_limits<std::uint64_t>::max());
    BodyPace pace = body_pace(connection.socket());
    while (!reader.is_done()) {
      // Read straight into the piece that is queued.
      std::string piece(kPiece, '\0');
      reader.get().body().data = piece.data();
      reader.get().body().size = piece.size();
      beast::error_code ec = read_body(connection, buffer, reader, pace);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        exchange.end_upload(ec.message());
        return ec.message();
      }
      const std::size_t n = piece.size() - reader.get().body().size;
      piece.resize(n);
      if (commit != nullptr && commit->whole) {
        if (commit->body.size() + n <= kCommitBodyCopyLimit) {
          commit->body += piece;
        } else {
          commit->whole = false;
          commit->body = std::string();
        }
      }
      if (n > 0 && !exchange.push_upload(std::move(piece))) {
        body_left = !reader.is_done();
        break;
      }
    }
    exchange.end_upload(std::nullopt);
    return std::nullopt;
  }

  // The server's head for the local caller: its status and headers minus
  // the hop-by-hop ones; the framing is ours.
  template <class Body>
  static http::response<Body> relayed_head(unsigned version, const api::ResponseHead& head, bool drop_length) {
    http::response<Body> res;
    res.version(version);
    res.result(head.status);
    for (const auto& [name, value] : head.headers) {
      if (is_hop_by_hop(name)) continue;
      if (drop_length && beast::iequals(name, "content-length")) continue;
      res.insert(name, value);
    }
    return res;
  }

  bool relay_stream(PolledSocket& socket, const Request& answer, bool keep_alive, const api::ResponseHead& head,
                    Exchange& exchange, std::future<api::HttpResult>& pending) {
    // The server's own Content-Length frames the relayed body when it has
    // one and did not also send the body chunked; otherwise chunked (or
    // until the close, for an HTTP/1.0 caller).
    std::size_t lengths = 0;
    bool length_valid = true;
    bool server_chunked = false;
    for (const auto& [name, value] : head.headers) {
      if (beast::iequals(name, "content-length")) {
        ++lengths;
        length_valid = length_valid && !value.empty() &&
                       std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
      }
      if (beast::iequals(name, "transfer-encoding")) server_chunked = true;
    }
    const bool own_length = lengths == 1 && length_valid && !server_chunked;
    const bool no_body = is_head(answer) || head.status / 100 == 1 || head.status == 204 || head.status == 304;
    http::response<http::buffer_body> res = relayed_head<http::buffer_body>(answer.version(), head, !own_length);
    if (!no_body && !own_length) {
      if (answer.version() >= 11) {
        res.chunked(true);
      } else {
        keep_alive = false;
      }
    }
    res.keep_alive(keep_alive);
    res.body().data = nullptr;
    res.body().size = 0;
    res.body().more = true;
    http::response_serializer<http::buffer_body> serializer{res};
    beast::error_code ec;
    http::write_header(socket, serializer, ec);
    if (ec) return false;
    if (!no_body) {
      for (;;) {
        std::deque<std::string> pieces = exchange.take_pieces();
        if (pieces.empty()) break;
        for (std::string& piece : pieces) {
          res.body().data = piece.data();
          res.body().size = piece.size();
          res.body().more = true;
          http::write(socket, serializer, ec);
          if (ec == http::error::need_buffer) ec = {};
          if (ec) return false;  // the caller went away; the exchange is abandoned on return
        }
      }
    } else {
      exchange.wait_settled();
    }
    // A body cut short upstream ends the relayed one early: the caller
    // sees the connection close before the framing says the body ended.
    if (!pending.get()) return false;
    if (!no_body) {
      res.body().data = nullptr;
      res.body().size = 0;
      res.body().more = false;
      http::write(socket, serializer, ec);
      if (ec && ec != http::error::need_buffer) return false;
    }
    return keep_alive;
  }

  // The engine plug-in wrote those bytes: a baseline taken from the disk
  // as found would name whatever stands there, a save of the user's made
  // since included, which the next revision would then overwrite. So a
  // file gets one only from bytes the client reads whole itself, while the
  // file holds still, and finds to hash to the server's own of the
  // revision reported; any other file keeps its baseline, and a sync asks
  // before it replaces what it finds changed.
  void record_synced_baselines(const std::filesystem::path& root, std::string_view repo_id,
                               const std::vector<records::SyncedRevision>& revisions) {
    std::map<std::string, std::int32_t> reported;
    for (const records::SyncedRevision& entry : revisions)
      if (!entry.path.empty() && entry.revision_number >= 1) reported.emplace(entry.path, entry.revision_number);
    if (reported.empty()) return;
    if (!options.server_states || !options.synced_baselines) {
      log().info("local-api: {} file(s) synced by the engine plug-in keep their baselines", reported.size());
      return;
    }
    std::vector<std::string> paths;
    paths.reserve(reported.size());
    for (const auto& [path, revision] : reported) paths.push_back(path);
    auto states = options.server_states(root, repo_id, paths);
    if (!states) {
      log().warn("local-api: {} file(s) synced by the engine plug-in keep their baselines: the server's hashes "
                 "could not be read: {}",
                 reported.size(), log_escape(error_message(states.error())));
      return;
    }
    std::vector<ServerMatchedContent> matched;
    for (const records::ServerFileStatus& state : *states) {
      const auto found = reported.find(state.path);
      if (found == reported.end()) continue;
      const std::int32_t revision = found->second;
      reported.erase(found);
      if (state.current_revision != revision || !state.server_hash) {
        log().info("local-api: {} keeps its earlier baseline: the server holds no hash of revision {}",
                   log_escape(state.path), revision);
        continue;
      }
      if (auto read = read_synced_file(root, state.path, revision, *state.server_hash))
        matched.push_back(std::move(*read));
    }
    if (!matched.empty()) options.synced_baselines(root, matched);
    log().info("local-api: {} file(s) synced by the engine plug-in hold the server's bytes and took them as their "
               "baselines",
               matched.size());
  }

  // The baselines of the reply's revisions whose paths the forwarded commit
  // named, each from the bytes the client reads of it and finds to be those
  // committed; any other path the reply lists is left alone, and a file
  // that holds other bytes keeps its baseline.
  void record_named_baselines(const std::filesystem::path& root, std::vector<std::pair<std::string, std::int32_t>> pairs,
                              const CommitCopy& commit) {
    if (!commit.whole) {
      log().warn("local-api: commit request was longer than {} bytes, snapshots.json not refreshed",
                 kCommitBodyCopyLimit);
      return;
    }
    auto request = commit_request_files(commit.body);
    if (!request) {
      log().warn("local-api: commit request cannot be read, snapshots.json not refreshed: {}",
                 log_escape(request.error()));
      return;
    }
    const auto before = pairs.size();
    std::erase_if(pairs, [&](const auto& pair) { return !request->named.contains(pair.first); });
    if (pairs.size() != before) {
      log().warn("local-api: commit response listed {} path(s) the commit did not name, not recorded",
                 before - pairs.size());
    }
    std::vector<UploadedContent> read;
    for (const auto& [path, revision] : pairs) {
      const auto added = request->added.find(path);
      if (added == request->added.end()) continue;
      if (auto content = read_committed_file(root, path, revision, added->second)) read.push_back(std::move(*content));
    }
    if (read.empty()) return;
    if (options.baselines) options.baselines(root, read);
    log().info("local-api: refreshed {} snapshot baseline(s) after a commit routed through the desktop", read.size());
  }

  // The gate's request finished from the server's answer, and let go (the
  // workspace's claim or lock state with it) before the caller hears of it:
  // its next request finds the workspace free.
  static void answer_forwarded(std::unique_ptr<ForwardedRequest>& forwarded, std::optional<int> status,
                               std::string_view body) {
    if (!forwarded) return;
    forwarded->answered(status, body);
    forwarded.reset();
  }

  // A 2xx reply held whole: the gate's request finished from it (or,
  // without one, a commit's baselines recorded), then relayed.
  bool relay_held(PolledSocket& socket, const Request& answer, bool keep_alive, const api::ResponseHead& head,
                  Exchange& exchange, std::future<api::HttpResult>& pending, std::string_view what,
                  const std::filesystem::path& root, const CommitCopy& commit,
                  std::unique_ptr<ForwardedRequest>& forwarded) {
    exchange.wait_settled();
    const api::HttpResult result = pending.get();
    if (!result) {
      answer_forwarded(forwarded, std::nullopt, {});
      send_reply(socket, answer, keep_alive, http::status::bad_gateway,
                 "read " + std::string(what) + " response: " + api::failure_text(result.error()));
      return keep_alive;
    }
    std::string body = exchange.take_buffered();
    if (forwarded != nullptr) {
      answer_forwarded(forwarded, head.status, body);
    } else if (auto pairs = commit_revisions(body); !pairs) {
      log().warn("{}", log_escape(pairs.error()));
    } else if (!pairs->empty()) {
      record_named_baselines(root, std::move(*pairs), commit);
    }
    http::response<http::string_body> res = relayed_head<http::string_body>(answer.version(), head, true);
    res.body() = std::move(body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    beast::error_code ec;
    http::write(socket, res, ec);
    return !ec && keep_alive;
  }
};

LocalApiServer::LocalApiServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LocalApiServer::~LocalApiServer() { impl_->stop(); }

Result<std::unique_ptr<LocalApiServer>> LocalApiServer::start(ServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->token = options.token.empty() ? make_local_token() : options.token;
  impl->options = std::move(options);
  if (!impl->options.state) return std::unexpected(internal_error("the local API needs the application state"));
  // No refusal: at the cap a new caller waits for room, which the
  // connection that has waited longest for a request gives up.
  platform::LoopbackOptions loopback;
  loopback.max_connections = impl->options.max_connections;
  loopback.idle_timeout = impl->options.idle_timeout;
  // A tool's request comes right after its connect, but on a loaded machine
  // a storm of silent connects could otherwise close it in between.
  loopback.grace = std::chrono::seconds(1);
  loopback.name = "Local API";
  loopback.log_target = kLogTarget;
  auto listening = platform::LoopbackServer::listen(std::move(loopback));
  if (!listening) return std::unexpected(file_error(listening.error()));
  impl->server = std::move(*listening);
  impl->port = impl->server->port();
  Impl* raw = impl.get();
  raw->server->serve([raw](platform::LoopbackConnection& connection) { raw->serve(connection); });
  return std::unique_ptr<LocalApiServer>(new LocalApiServer(std::move(impl)));
}

std::uint16_t LocalApiServer::port() const { return impl_->port; }
const std::string& LocalApiServer::token() const { return impl_->token; }

std::size_t LocalApiServer::open_connections() const { return impl_->server->open_connections(); }

bool LocalApiServer::wait_for_open_connections(std::size_t count, std::chrono::milliseconds limit) const {
  return impl_->server->wait_for_open_connections(count, limit);
}

std::unique_ptr<LocalApiServer> start_local_api(const state::AppStateHandle& state, std::string desktop_version,
                                                BaselineWriter baselines, ServerStates server_states,
                                                SyncedBaselineWriter synced_baselines, CommitGate commit_gate,
                                                LockGate lock_gate) {
  auto started = LocalApiServer::start({.state = state,
                                        .baselines = std::move(baselines),
                                        .commit_gate = std::move(commit_gate),
                                        .lock_gate = std::move(lock_gate),
                                        .server_states = std::move(server_states),
                                        .synced_baselines = std::move(synced_baselines)});
  if (!started) {
    log().error("Local API failed to start: {}", log_escape(error_message(started.error())));
    return nullptr;
  }
  std::unique_ptr<LocalApiServer> server = std::move(*started);
  // The endpoint and the manifest with the accounts signed in now, under one
  // write lock: an account command that runs after this rewrites the
  // manifest (the state holds the endpoint from here on).
  {
    auto s = state->write();
    s->local_api = LocalApiEndpoint{server->port(), server->token(), std::move(desktop_version)};
    if (auto written = write_local_api_manifest(s->dirs, *s->local_api, manifest_accounts(*s)); !written) {
      log().error("Local API failed to start: {}", log_escape(error_message(written.error())));
      s->local_api.reset();  // the service stops with `server`: no manifest may name it
      return nullptr;
    }
  }
  log().info("Local API listening on 127.0.0.1:{}", server->port());
  return server;
}

}  // namespace quarvell::local_api
