#include "platform/browser_shell.h"

#include <sys/random.h>
#include <sys/socket.h>

#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <set>

#include "core/log.h"
#include "core/text.h"
#include "platform/bridge_script.h"
#include "platform/event_queue.h"
#include "platform/loopback/server.h"
#include "platform/reply.h"

namespace quarvell::platform {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kCookiePrefix = "quarvell_token_";
constexpr std::string_view kTokenHeader = "X-Quarvell-Token";
constexpr std::string_view kStartPath = "/__quarvell/start";
constexpr std::string_view kDialogAnswersPath = "/__quarvell/test/dialog-answers";
constexpr std::string_view kOpenedPath = "/__quarvell/test/opened";
constexpr std::string_view kThemePath = "/__quarvell/test/theme";
// What is read of a refused request's body before its connection closes,
// so that the refusal is not lost to a reset.
constexpr std::size_t kRefusedBodyDrain = 64 * 1024;
// The most bytes of events written to a page's event stream at once.
constexpr std::size_t kEventWriteBytes = std::size_t{1} << 20;
// The answer of a connection past the bound, sent as it is closed.
constexpr std::string_view kBusy = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::string random_token() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string token;
  for (unsigned char b : bytes) append_hex_byte(token, b);
  return token;
}

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }
beast::string_view bsv(std::string_view s) { return {s.data(), s.size()}; }

std::string cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const auto semi = header.find(';');
    std::string_view part = header.substr(0, semi);
    while (part.starts_with(' ')) part.remove_prefix(1);
    if (part.size() > name.size() && part.starts_with(name) && part[name.size()] == '=') {
      return std::string(part.substr(name.size() + 1));
    }
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return {};
}

std::string query_value(std::string_view target, std::string_view name) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    if (part.size() > name.size() && part.starts_with(name) && part[name.size()] == '=') {
      return std::string(part.substr(name.size() + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

// Compact JSON text; bytes that are not UTF-8 become U+FFFD instead of
// throwing.
std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}


// The page with the bridge linked in first, so that it is installed before
// the module bundle runs.
std::string with_bridge(std::string html) {
  const std::string tag = "<script src=\"" + std::string(kBridgePath) + "\"></script>";
  const auto head = html.find("<head>");
  if (head != std::string::npos) {
    html.insert(head + 6, tag);
  } else {
    html.insert(0, tag);
  }
  return html;
}

}  // namespace

struct BrowserShell::Impl {
  BrowserShellOptions options;
  std::uint16_t port = 0;

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  std::optional<int> stop_status;
  bool closing = false;
  CallHandler handler;

  // A page's event stream: what waits for the page, and what is being
  // written to it.
  struct Stream {
    explicit Stream(EventQueueLimits limits) : queue(limits) {}
    EventQueue queue;
  };
  std::set<std::shared_ptr<Stream>> streams;

  std::deque<std::optional<std::string>> folder_answers;
  std::deque<bool> ask_answers;
  std::vector<std::string> opened;
  std::optional<std::string> theme;  // the last one the window was told to follow
  // Last, so that its connections end before what they use goes.
  std::unique_ptr<LoopbackServer> server;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  // Browsers send a cookie to every port of a host: named after the port, a
  // second shell (or any other local service) never overwrites ours.
  std::string cookie_name() const { return std::string(kCookiePrefix) + std::to_string(port); }

  void post(std::function<void()> task) {
    bool queued = false;
    {
      std::lock_guard lock(mutex);
      // Once shutting down, nothing runs the queue any more: a call queued
      // now would keep its connection waiting and the shut-down joining it.
      if (!closing) {
        tasks.push_back(std::move(task));
        queued = true;
      }
    }
    // Not queued, `task` is destroyed on return, outside the lock, and a
    // call it carries is rejected as its reply drops.
    if (queued) wake.notify_all();
  }

  // Answers a request refused on its head and ends the connection; a short
  // body is read away first so that the answer is not lost to a reset.
  void refuse(PolledSocket& socket, beast::flat_buffer& buffer, http::request_parser<http::string_body>& parser,
              http::response<http::string_body> res) {
    beast::error_code ec;
    res.keep_alive(false);
    http::write(socket, res, ec);
    if (ec) return;
    ::shutdown(socket.native_handle(), SHUT_WR);
    const auto length = parser.content_length();
    if (parser.chunked() || (length && *length > kRefusedBodyDrain)) return;
    std::size_t drained = buffer.size();
    buffer.consume(buffer.size());
    char scrap[4096];
    while (drained < kRefusedBodyDrain) {
      const std::size_t n = socket.read_some(net::buffer(scrap), ec);
      if (ec) break;
      drained += n;
    }
  }

  bool authorised(const http::request<http::string_body>& req, std::string& why) const {
    if (req[http::field::host] != host()) {
      why = "wrong host";
      return false;
    }
    const auto origin_header = req[http::field::origin];
    if (!origin_header.empty() && origin_header != origin()) {
      why = "foreign origin";
      return false;
    }
    const std::string from_header(sv(req[bsv(kTokenHeader)]));
    const std::string from_cookie = cookie_value(sv(req[http::field::cookie]), cookie_name());
    const std::string& offered = !from_header.empty() ? from_header : from_cookie;
    if (offered.empty() || !constant_time_equal(offered, options.token)) {
      why = "missing or wrong token";
      return false;
    }
    return true;
  }

  template <class Body>
  static void common_headers(http::response<Body>& res) {
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    // Pages on other ports of 127.0.0.1 are the same site and carry the
    // cookie into a frame: none may frame the page under their own controls.
    res.set("X-Frame-Options", "DENY");
  }

  http::response<http::string_body> text_response(const http::request<http::string_body>& req, http::status status,
                                                  std::string body, std::string_view type = "text/plain; charset=utf-8") {
    http::response<http::string_body> res{status, req.version()};
    common_headers(res);
    res.set(http::field::content_type, bsv(type));
    res.body() = std::move(body);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    return res;
  }

  void serve(LoopbackConnection& connection) {
    PolledSocket& socket = connection.socket();
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(options.header_limit);
      // The body's bound is applied once the head has passed: a refused
      // request gets its refusal whatever length it announces.
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      beast::error_code ec;
      // The head first: nothing of the body is read before the checks. From
      // here (also on a kept-alive connection) the whole request must have
      // arrived within the time limit.
      socket.set_deadline(Clock::now() + options.request_timeout);
      http::read_header(socket, buffer, parser, ec);
      if (ec) break;
      const http::request<http::string_body>& head = parser.get();
      const std::string target(head.target());
      const std::string path = target.substr(0, target.find('?'));
      const bool start = head.method() == http::verb::get && path == kStartPath;

      std::string why;
      if (start) {
        if (head[http::field::host] != host() || !constant_time_equal(query_value(target, "token"), options.token)) {
          refuse(socket, buffer, parser, text_response(head, http::status::forbidden, "forbidden"));
          break;
        }
      } else if (!authorised(head, why)) {
        logs::platform().warn("browser shell: refused {} {}: {}",
                              log_escape(std::string(head.method_string())), log_escape(path), log_escape(why));
        refuse(socket, buffer, parser, text_response(head, http::status::forbidden, "forbidden"));
        break;
      }
      if (const auto length = parser.content_length(); length && *length > options.body_limit) {
        refuse(socket, buffer, parser, text_response(head, http::status::payload_too_large, "too large"));
        break;
      }
      parser.body_limit(options.body_limit);
      if (!parser.is_done()) http::read(socket, buffer, parser, ec);
      if (ec) break;
      socket.set_deadline(std::nullopt);
      http::request<http::string_body> req = parser.release();

      if (start) {
        http::response<http::string_body> res{http::status::see_other, req.version()};
        common_headers(res);
        res.set(http::field::location, "/");
        res.set(http::field::set_cookie,
                cookie_name() + "=" + options.token + "; Path=/; HttpOnly; SameSite=Strict");
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        http::write(socket, res, ec);
        if (ec || !req.keep_alive()) break;
        continue;
      }

      if (req.method() == http::verb::get && path == kEventsPath) {
        stream_events(socket);
        break;
      }
      if (req.method() == http::verb::post && path == kInvokePath) {
        invoke(socket, req, ec);
        if (ec || !req.keep_alive()) break;
        continue;
      }
      http::response<http::string_body> res = route(req, path);
      // A HEAD answer keeps the length of the body it would have had but
      // sends none: bytes after its headers would be read as the start of
      // the next answer on a kept-alive connection.
      if (req.method() == http::verb::head) res.body().clear();
      http::write(socket, res, ec);
      if (ec || !req.keep_alive()) break;
    }
  }

  http::response<http::string_body> route(const http::request<http::string_body>& req, const std::string& path) {
    if (req.method() == http::verb::post && path == kDialogAnswersPath) return queue_answer(req);
    if (req.method() == http::verb::get && path == kOpenedPath) {
      std::lock_guard lock(mutex);
      return text_response(req, http::status::ok, json_text(opened), "application/json");
    }
    if (req.method() == http::verb::get && path == kThemePath) {
      std::lock_guard lock(mutex);
      return text_response(req, http::status::ok, json_text(theme ? nlohmann::json(*theme) : nlohmann::json()),
                           "application/json");
    }
    if (req.method() == http::verb::get && path == kBridgePath) {
      return text_response(req, http::status::ok, std::string(bridge_script()), "text/javascript");
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      return text_response(req, http::status::method_not_allowed, "method not allowed");
    }
    ServedAsset asset = serve_asset(sv(req.target()), options.assets, options.csp);
    http::response<http::string_body> res = text_response(
        req, static_cast<http::status>(asset.status),
        asset.csp ? with_bridge(std::move(asset.body)) : std::move(asset.body), asset.content_type);
    if (asset.csp) res.set("Content-Security-Policy", *asset.csp);
    return res;
  }

  // Answers one call of the page. The envelope goes out in its pieces
  // behind the head, so a reply of tens of megabytes is never copied.
  void invoke(PolledSocket& socket, const http::request<http::string_body>& req, beast::error_code& ec) {
    std::expected<CallEnvelope, std::string> call = read_call_envelope(req.body());
    if (!call) {
      http::response<http::string_body> res =
          text_response(req, http::status::bad_request, reply_envelope(false, call.error()), "application/json");
      http::write(socket, res, ec);
      return;
    }
    auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    std::future<std::pair<bool, std::string>> done = answer->get_future();
    PageCall page_call{std::move(call->name), std::move(call->args_json), "main", true,
                       Reply([answer](bool ok, std::string text) { answer->set_value({ok, std::move(text)}); })};
    post([this, c = std::move(page_call)]() mutable { deliver_call(handler, std::move(c)); });
    auto [ok, text] = done.get();
    const EnvelopeParts parts = reply_envelope_parts(ok, std::move(text));
    http::response<http::empty_body> head{http::status::ok, req.version()};
    common_headers(head);
    head.set(http::field::content_type, "application/json");
    head.keep_alive(req.keep_alive());
    head.content_length(parts.head.size() + parts.value.size() + parts.tail.size());
    http::response_serializer<http::empty_body> serializer{head};
    http::write_header(socket, serializer, ec);
    if (ec) return;
    const std::array<net::const_buffer, 3> body{net::buffer(parts.head), net::buffer(parts.value),
                                                net::buffer(parts.tail.data(), parts.tail.size())};
    net::write(socket, body, ec);
  }

  http::response<http::string_body> queue_answer(const http::request<http::string_body>& req) {
    nlohmann::json body = nlohmann::json::parse(req.body(), nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("kind") || !body.contains("value")) {
      return text_response(req, http::status::bad_request, "expected {\"kind\": …, \"value\": …}");
    }
    const nlohmann::json& value = body["value"];
    std::lock_guard lock(mutex);
    if (body["kind"] == "folder" && (value.is_null() || value.is_string())) {
      folder_answers.push_back(value.is_null() ? std::nullopt : std::optional(value.get<std::string>()));
    } else if (body["kind"] == "ask" && value.is_boolean()) {
      ask_answers.push_back(value.get<bool>());
    } else {
      return text_response(req, http::status::bad_request,
                           "kind must be \"folder\" (a path or null) or \"ask\" (true or false)");
    }
    return text_response(req, http::status::ok, "null", "application/json");
  }

  void stream_events(PolledSocket& socket) {
    auto stream = std::make_shared<Stream>(options.events);
    {
      std::lock_guard lock(mutex);
      streams.insert(stream);
    }
    beast::error_code ec;
    net::write(socket,
               net::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                            "Cache-Control: no-store\r\nConnection: close\r\n\r\n: open\n\n")),
               ec);
    while (!ec) {
      std::string out;
      std::uint64_t dropped = 0;
      {
        std::unique_lock lock(mutex);
        // What the last write carried has reached the page's connection.
        stream->queue.delivered();
        wake.wait_for(lock, std::chrono::seconds(15), [&] { return closing || stream->queue.has_waiting(); });
        if (closing) break;
        if (!stream->queue.has_waiting()) out = ": keep-alive\n\n";
        for (const std::string& frame : stream->queue.take(kEventWriteBytes)) out += "data: " + frame + "\n\n";
        dropped = stream->queue.take_dropped();
      }
      if (dropped > 0) logs::platform().warn("browser shell: the page did not keep up: {} events dropped", dropped);
      net::write(socket, net::buffer(out), ec);
    }
    std::lock_guard lock(mutex);
    streams.erase(stream);
  }

  void shut_down() {
    {
      std::lock_guard lock(mutex);
      if (closing) return;
      closing = true;
    }
    wake.notify_all();
    // Calls still queued are answered (rejected) as their replies drop, so
    // no connection waits on them while the connections are joined.
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mutex);
      dropped.swap(tasks);
    }
    dropped.clear();
    server->stop();
  }
};

BrowserShell::BrowserShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BrowserShell::~BrowserShell() { impl_->shut_down(); }

Result<std::unique_ptr<BrowserShell>> BrowserShell::start(BrowserShellOptions options) {
  auto impl = std::make_unique<Impl>();
  if (options.token.empty()) options.token = random_token();
  impl->options = std::move(options);
  LoopbackOptions loopback;
  loopback.port = impl->options.port;
  loopback.max_connections = impl->options.max_connections;
  loopback.refusal = std::string(kBusy);
  // A connection that sends nothing would otherwise hold its place for good.
  loopback.idle_timeout = impl->options.request_timeout;
  loopback.name = "browser shell";
  loopback.log_target = logs::kPlatform;
  auto listening = LoopbackServer::listen(std::move(loopback));
  if (!listening) {
    return std::unexpected(network_error("browser shell cannot listen on 127.0.0.1: " + listening.error().message()));
  }
  impl->server = std::move(*listening);
  impl->port = impl->server->port();
  Impl* raw = impl.get();
  impl->server->serve([raw](LoopbackConnection& connection) { raw->serve(connection); });
  return std::unique_ptr<BrowserShell>(new BrowserShell(std::move(impl)));
}

std::uint16_t BrowserShell::port() const { return impl_->port; }
const std::string& BrowserShell::token() const { return impl_->options.token; }
std::string BrowserShell::origin() const { return impl_->origin(); }
std::string BrowserShell::start_url() const {
  return impl_->origin() + std::string(kStartPath) + "?token=" + impl_->options.token;
}

void BrowserShell::queue_folder_answer(std::optional<std::string> path) {
  std::lock_guard lock(impl_->mutex);
  impl_->folder_answers.push_back(std::move(path));
}

std::vector<std::string> BrowserShell::opened() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->opened;
}

void BrowserShell::stop(int status) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stop_status = status;
  }
  impl_->wake.notify_all();
}

void BrowserShell::set_call_handler(CallHandler handler) {
  post([this, h = std::move(handler)]() mutable { impl_->handler = std::move(h); });
}

int BrowserShell::run(std::function<void()> on_ready) {
  if (on_ready) on_ready();
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(impl_->mutex);
      impl_->wake.wait(lock, [&] { return impl_->stop_status.has_value() || !impl_->tasks.empty(); });
      if (impl_->tasks.empty()) return *impl_->stop_status;
      task = std::move(impl_->tasks.front());
      impl_->tasks.pop_front();
    }
    try {
      task();
    } catch (const std::exception& failure) {
      logs::platform().error("browser shell: a task of the main loop failed: {}", failure.what());
    }
  }
}

void BrowserShell::post(std::function<void()> task) { impl_->post(std::move(task)); }

void BrowserShell::emit(std::string_view event, std::string payload_json) {
  const std::string frame = event_record(event, payload_json);
  {
    std::lock_guard lock(impl_->mutex);
    for (const auto& stream : impl_->streams) stream->queue.push(event, frame);
  }
  impl_->wake.notify_all();
}

std::size_t BrowserShell::pending(std::string_view event) const {
  std::lock_guard lock(impl_->mutex);
  std::size_t most = 0;
  for (const auto& stream : impl_->streams) most = std::max(most, stream->queue.pending(event));
  return most;
}

void BrowserShell::pick_folder(FolderPickerOptions, std::function<void(Result<std::optional<std::string>>)> done) {
  std::optional<std::optional<std::string>> answer;
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->folder_answers.empty()) {
      answer = std::move(impl_->folder_answers.front());
      impl_->folder_answers.pop_front();
    }
  }
  if (!answer) {
    done(std::unexpected(internal_error("no folder picker answer queued by the test")));
    return;
  }
  done(std::move(*answer));
}

void BrowserShell::ask(DialogOptions, std::function<void(Result<bool>)> done) {
  std::optional<bool> answer;
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->ask_answers.empty()) {
      answer = impl_->ask_answers.front();
      impl_->ask_answers.pop_front();
    }
  }
  if (!answer) {
    done(std::unexpected(internal_error("no yes/no answer queued by the test")));
    return;
  }
  done(*answer);
}

void BrowserShell::message(DialogOptions options, std::function<void(Result<void>)> done) {
  logs::platform().info("browser shell: message dialog: {}", log_escape(options.message));
  done({});
}

Result<void> BrowserShell::open_external(const std::string& target) {
  // Tests must never start the machine's programs: the target is recorded.
  std::lock_guard lock(impl_->mutex);
  impl_->opened.push_back(target);
  return {};
}

void BrowserShell::follow_theme(const std::string& theme) {
  // No native pop-ups here: the theme is recorded for the tests.
  std::lock_guard lock(impl_->mutex);
  impl_->theme = theme;
}

void BrowserShell::exit(int status) { exit_now(status); }
void BrowserShell::restart() { restart_process(); }

Result<std::filesystem::path> BrowserShell::resource_dir() const { return program_resource_dir(); }

}  // namespace quarvell::platform
