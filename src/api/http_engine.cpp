#include "api/http_engine.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <span>
#include <thread>
#include <unordered_set>

#include "api/pin_store.h"
#include "api/url.h"
#include "core/large_pages.h"
#include "core/log.h"
#include "core/text.h"

namespace quarvell::api {

std::string_view method_name(Method method) {
  switch (method) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Delete: return "DELETE";
  }
  return "GET";
}

namespace {

// RFC 9110 token characters.
bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Visible ASCII, space, tab and bytes from 0x80 up (RFC 9110 field-value).
bool valid_header_value(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// What the verifier of one transfer needs, and what it found.
struct TlsCheck {
  TlsTrust trust = TlsTrust::Pinned;
  const PinStore* pins = nullptr;
  std::string host;
  std::string rejection;
  std::string presented;
  const std::string* extra_roots = nullptr;  // PublicRoots: PEM trusted beside the CA roots
};

// Adds every certificate of the PEM text to the context's trust store (curl
// has loaded the CA roots into it before this runs).
bool add_extra_roots(SSL_CTX* ctx, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return false;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  ERR_clear_error();
  BIO_free(bio);
  return added > 0;
}

int verify_certificate(X509_STORE_CTX* store, void* arg) {
  auto* check = static_cast<TlsCheck*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  unsigned char* der = nullptr;
  const int length = leaf == nullptr ? -1 : i2d_X509(leaf, &der);
  if (length <= 0) {
    check->rejection = "server presented no certificate";
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  const std::span<const unsigned char> bytes(der, static_cast<std::size_t>(length));
  check->presented = certificate_fingerprint(bytes);
  std::optional<std::string> rejection;
  if (check->trust == TlsTrust::Pinned) {
    rejection = check->pins == nullptr ? std::optional<std::string>("quarvell-pinning: NO_PIN host=" + check->host)
                                       : check_pinned_certificate(*check->pins, check->host, bytes);
  }
  OPENSSL_free(der);
  if (rejection) {
    check->rejection = std::move(*rejection);
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

CURLcode configure_tls(CURL*, void* ssl_ctx, void* arg) {
  auto* check = static_cast<TlsCheck*>(arg);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  // A renegotiation would run the verifier again after the transfer that
  // owns `check` may be gone; TLS 1.2 servers have no need for it here.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  if (check->trust == TlsTrust::PublicRoots) {
    if (check->extra_roots != nullptr && !check->extra_roots->empty() && !add_extra_roots(ctx, *check->extra_roots))
      return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
  }
  const char* schemes = check->trust == TlsTrust::Pinned ? kPinnedSignatureSchemes : kAcceptAnySignatureSchemes;
  if (SSL_CTX_set1_sigalgs_list(ctx, schemes) != 1) return CURLE_SSL_CIPHER;
  // Replaces OpenSSL's chain building entirely. The handshake signature is
  // still checked by OpenSSL against the presented certificate's key, so a
  // copied certificate without its key does not pass the pin.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verify_certificate, check);
  return CURLE_OK;
}

}  // namespace

std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (iequals_ascii(n, name)) return v;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> declared_length(const HeaderList& headers) {
  const auto announced = find_header(headers, "Content-Length");
  if (!announced || announced->empty() || announced->find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  std::uint64_t length = 0;
  const char* const end = announced->data() + announced->size();
  const auto [stop, ec] = std::from_chars(announced->data(), end, length);
  if (ec != std::errc() || stop != end) return std::nullopt;  // more than 64 bits hold
  return length;
}

EngineConfig pinned_engine_config(std::shared_ptr<PinStore> pins) {
  EngineConfig config;
  config.trust = TlsTrust::Pinned;
  config.pins = std::move(pins);
  return config;
}

EngineConfig public_engine_config(std::chrono::milliseconds whole_request) {
  EngineConfig config;
  config.trust = TlsTrust::PublicRoots;
  config.default_limits = {whole_request, {}};
  config.max_redirects = 5;
  return config;
}

EngineConfig accept_any_engine_config() {
  EngineConfig config;
  config.trust = TlsTrust::AcceptAny;
  config.default_limits = {std::chrono::seconds(30), {}};
  config.reuse_connections = false;
  return config;
}

Result<std::shared_ptr<HttpEngine>> public_http_client(const PublicClientOptions& options) {
  EngineConfig config = public_engine_config(options.whole_request);
  config.extra_root_pem = options.extra_root_pem;
  auto engine = HttpEngine::create(std::move(config));
  if (engine) return engine;
  logs::api().error("{} builder failed ({}) - falling back to default client", options.name,
                    error_message(engine.error()));
  EngineConfig fallback;
  fallback.trust = TlsTrust::PublicRoots;
  fallback.extra_root_pem = options.extra_root_pem;
  fallback.default_limits = {};
  fallback.max_redirects = 10;
  return HttpEngine::create(fallback);
}

namespace {

struct Transfer {
  std::uint64_t id = 0;  // names the transfer to a resume request
  HttpRequest request;
  std::promise<HttpResult> promise;
  CURL* easy = nullptr;
  CURLU* url = nullptr;  // the request's URL as curl parsed it, used by `easy`
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  TlsCheck tls;
  ResponseHead head;
  bool head_done = false;
  std::string body;
  std::uint64_t body_bytes = 0;
  bool sink_started = false;
  std::optional<std::string> local_failure;  // our own reason to stop the transfer
  bool error_body_overflow = false;
  bool cancelled = false;
  // When a byte last moved either way (or the transfer began), for the
  // stall limit.
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  curl_off_t bytes_moved = 0;
  std::chrono::milliseconds stall_limit{0};  // zero: none
  // Since when, and from which count of bytes moved, the floor of the stall
  // limit is measured; restarted whenever the floor is reached, and after
  // our own reader or writer held the transfer.
  std::chrono::steady_clock::time_point floor_start = last_activity;
  curl_off_t floor_base = 0;
  bool held = false;
  // The redirect count when the request last went out; -1: not yet.
  long sent_after_redirects = -1;

  ~Transfer() {
    if (headers != nullptr) curl_slist_free_all(headers);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (url != nullptr) curl_url_cleanup(url);
  }

  [[nodiscard]] bool success_status() const { return head.status >= 200 && head.status <= 299; }
  // The reply body goes to the sink rather than memory.
  [[nodiscard]] bool uses_sink() const {
    return request.sink && (success_status() || request.sink_every_status);
  }
};

int recheck_pin_before_request(Transfer* t) {
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(t->easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend == CURLSSLBACKEND_NONE || info->internals == nullptr)
    return CURL_PREREQFUNC_OK;  // plain HTTP: nothing to pin
  X509* leaf = SSL_get0_peer_certificate(static_cast<SSL*>(info->internals));
  unsigned char* der = nullptr;
  const int length = leaf == nullptr ? -1 : i2d_X509(leaf, &der);
  if (length <= 0) {
    t->tls.rejection = "server presented no certificate";
    return CURL_PREREQFUNC_ABORT;
  }
  const std::span<const unsigned char> bytes(der, static_cast<std::size_t>(length));
  std::optional<std::string> rejection =
      t->tls.pins == nullptr ? std::optional<std::string>("quarvell-pinning: NO_PIN host=" + t->tls.host)
                             : check_pinned_certificate(*t->tls.pins, t->tls.host, bytes);
  OPENSSL_free(der);
  if (!rejection) return CURL_PREREQFUNC_OK;
  t->tls.rejection = std::move(*rejection);
  return CURL_PREREQFUNC_ABORT;
}

// Called by curl each time the request is about to go out. When a kept-alive
// connection closes without a byte of reply, curl sends the request again on
// a new one; but the server may have read and acted on it (a task made, a
// commit batch stored), so a second copy is stopped here and the transfer
// fails: a request is sent once. A followed redirect is a new request.
int before_request(void* clientp, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(clientp);
  long redirects = 0;
  curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_COUNT, &redirects);
  if (redirects == t->sent_after_redirects) {
    t->local_failure = "connection closed before any reply; the request is not sent again";
    return CURL_PREREQFUNC_ABORT;
  }
  t->sent_after_redirects = redirects;
  return t->tls.trust == TlsTrust::Pinned ? recheck_pin_before_request(t) : CURL_PREREQFUNC_OK;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  const std::size_t n = size * count;
  t->last_activity = std::chrono::steady_clock::now();
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new reply head (after a 1xx, or a redirect that is followed).
    t->head = {};
    t->head_done = false;
    const auto space = line.find(' ');
    if (space != std::string_view::npos && space + 4 <= line.size()) {
      unsigned status = 0;
      for (std::size_t i = space + 1; i < space + 4; ++i) {
        const char c = line[i];
        if (c < '0' || c > '9') return 0;
        status = status * 10 + static_cast<unsigned>(c - '0');
      }
      t->head.status = static_cast<std::uint16_t>(status);
    }
  } else if (line == "\r\n" || line == "\n") {
    if (t->head.status >= 200) t->head_done = true;
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    t->head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim_ascii(line.substr(colon + 1))));
  }
  return n;
}

constexpr std::uint64_t kMaxBodyReservation = std::uint64_t{256} << 20;

// A body kept in memory is sized once from the announced length, up to
// the reply's cap: a list of tens of megabytes grown by doubling would copy
// itself repeatedly and leave the allocator holding about twice its size.
// Beyond kMaxBodyReservation the body grows as it arrives, so a length
// announced but never sent costs little.
void reserve_announced_body(Transfer& t, std::uint64_t cap) {
  const auto length = declared_length(t.head.headers);
  if (!length) return;
  const std::uint64_t wanted = std::min({*length, cap, kMaxBodyReservation});
  try {
    t.body.reserve(static_cast<std::size_t>(wanted));
  } catch (const std::bad_alloc&) {
    // Grown as it arrives instead.
    return;
  }
  // Written once, in pieces of a few kilobytes, into fresh memory.
  advise_large_pages(t.body.data(), t.body.capacity());
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  const std::size_t n = size * count;
  const std::string_view bytes(data, n);
  t->head_done = true;
  t->last_activity = std::chrono::steady_clock::now();
  if (t->uses_sink()) {
    if (t->request.sink->pause_wanted()) {
      t->held = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->held = false;
    if (!t->sink_started) {
      t->sink_started = true;
      if (auto failure = t->request.sink->begin(t->head)) {
        t->local_failure = std::move(failure);
        return 0;
      }
    }
    if (auto failure = t->request.sink->write(bytes)) {
      t->local_failure = std::move(failure);
      return 0;
    }
    t->body_bytes += n;
    return n;
  }
  const std::uint64_t cap = !t->success_status() ? kMaxErrorBodyBytes
                            : std::min(t->request.max_body_bytes.value_or(kMaxMemoryReplyBytes), kMaxMemoryReplyBytes);
  if (t->body.empty()) reserve_announced_body(*t, cap);
  if (t->body.size() + n > cap) {
    if (!t->success_status()) {
      t->error_body_overflow = true;
    } else {
      t->local_failure = "reply body exceeds " + std::to_string(cap) + " bytes";
    }
    return 0;
  }
  t->body.append(bytes);
  t->body_bytes += n;
  return n;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  BodySource::ReadResult got = t->request.source->read(std::span<char>(buffer, size * count));
  if (const auto* n = std::get_if<std::size_t>(&got)) {
    if (*n > 0) {
      t->last_activity = std::chrono::steady_clock::now();
      t->held = false;
    }
    return *n;
  }
  if (const auto* signal = std::get_if<BodySource::Signal>(&got)) {
    if (*signal == BodySource::Signal::End) return 0;
    t->held = true;
    return CURL_READFUNC_PAUSE;
  }
  t->local_failure = std::move(std::get<std::string>(got));
  return CURL_READFUNC_ABORT;
}

curl_socket_t open_close_on_exec_socket(void*, curlsocktype, curl_sockaddr* address) {
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

int on_progress(void* arg, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto* t = static_cast<Transfer*>(arg);
  if (t->request.cancel && t->request.cancel->load()) {
    t->cancelled = true;
    return 1;
  }
  // The stall limit cuts a transfer when nothing moves for the interval, or
  // when less than the floor moves in it (a server that sends a byte every
  // few seconds is never quiet, yet it is stalled); a slow transfer above
  // the floor is never cut.
  const auto now = std::chrono::steady_clock::now();
  const curl_off_t moved = received + sent;
  if (moved != t->bytes_moved) {
    t->bytes_moved = moved;
    t->last_activity = now;
  }
  const auto stall = t->stall_limit;
  if (stall.count() <= 0) return 0;
  const auto interval = [&] {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(stall).count()) + " ms";
  };
  if (now - t->last_activity >= stall) {
    t->local_failure = "Timeout was reached: nothing transferred for " + interval();
    return 1;
  }
  // Time our own reader or writer holds the transfer is not the server's.
  if (t->held || static_cast<std::uint64_t>(moved - t->floor_base) >= kStallFloorBytes) {
    t->floor_start = now;
    t->floor_base = moved;
  } else if (now - t->floor_start >= stall) {
    t->local_failure =
        "Timeout was reached: under " + std::to_string(kStallFloorBytes) + " bytes transferred in " + interval();
    return 1;
  }
  return 0;
}

}  // namespace

// Resume requests of paused transfers, from any thread. Shared with the
// resume functions handed out, which may outlive the engine: once `closed`
// they do nothing.
struct ResumeMailbox {
  std::mutex mutex;
  CURLM* multi = nullptr;
  bool closed = false;
  std::vector<std::uint64_t> ids;
};

struct HttpEngine::Impl {
  EngineConfig config;
  CURLM* multi = nullptr;
  std::shared_ptr<ResumeMailbox> mailbox = std::make_shared<ResumeMailbox>();
  std::uint64_t next_id = 0;  // engine thread only
  std::mutex mutex;
  std::deque<std::unique_ptr<Transfer>> queued;
  bool stopping = false;
  std::unordered_set<Transfer*> active;
  std::thread thread;

  ~Impl() {
    {
      std::lock_guard lock(mailbox->mutex);
      mailbox->closed = true;
    }
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  std::function<void()> resumer(std::uint64_t id) const {
    return [box = mailbox, id] {
      std::lock_guard lock(box->mutex);
      if (box->closed) return;
      box->ids.push_back(id);
      curl_multi_wakeup(box->multi);
    };
  }

  std::optional<HttpFailure> setup(Transfer& t);
  HttpResult outcome(Transfer& t, CURLcode code);
  void settle(std::unique_ptr<Transfer> t, HttpResult result);
  void run();
};

namespace {

HttpFailure builder_failure(std::string cause) {
  return HttpFailure{FailureKind::Builder, {}, {std::move(cause)}, 0, false};
}

}  // namespace

std::optional<HttpFailure> HttpEngine::Impl::setup(Transfer& t) {
  const HttpRequest& r = t.request;
  // The URL is checked by our parser (the host the verifier keys pins by,
  // and the origin a token is matched to) and by curl's (what it will
  // connect to); either refusing it is a builder error, reported before
  // anything is sent. The two must also name the same server: they read
  // some authorities differently ("http://a.test\@b.test/" is a.test to
  // us and b.test to curl), and a token or a pin must never go to a host
  // other than the one it was chosen for.
  t.url = curl_url();
  if (t.url == nullptr) return builder_failure("could not create a transfer");
  const CURLUcode url_code =
      curl_url_set(t.url, CURLUPART_URL, r.url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (url_code != CURLUE_OK) return builder_failure(curl_url_strerror(url_code));
  auto url_part = [&](CURLUPart part, unsigned flags) {
    char* text = nullptr;
    curl_url_get(t.url, part, &text, flags);
    std::string out = text != nullptr ? text : "";
    curl_free(text);
    return out;
  };
  const std::string scheme_text = url_part(CURLUPART_SCHEME, 0);
  if (scheme_text != "http" && scheme_text != "https") return builder_failure("URL scheme is not allowed");
  const auto host = host_of_url(r.url);
  if (!host) return builder_failure("invalid URL host");
  const std::string connects_to =
      scheme_text + "://" + url_part(CURLUPART_HOST, 0) + ":" + url_part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  const auto origin = origin_of_url(r.url);
  if (!origin || origin != origin_of_url(connects_to))
    return builder_failure("ambiguous URL authority: the connection would go to " + connects_to + ", not to " +
                           origin.value_or(*host));
  for (const auto& [name, value] : r.headers) {
    if (!valid_header_name(name)) return builder_failure("invalid HTTP header name");
    if (!valid_header_value(value)) return builder_failure("failed to parse header value");
  }

  t.tls.trust = config.trust;
  t.tls.pins = config.pins.get();
  t.tls.host = *host;
  t.tls.extra_roots = &config.extra_root_pem;

  CURL* e = t.easy = curl_easy_init();
  if (e == nullptr) return builder_failure("could not create a transfer");
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  // The very URL just checked: curl does not parse the text a second time.
  curl_easy_setopt(e, CURLOPT_CURLU, t.url);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // A request begun over HTTPS stays on HTTPS: a redirect to plain HTTP is
  // refused, never followed.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, scheme_text == "https" ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Connections are opened close-on-exec, so no program we start (or a
  // restart) inherits a connection to the server.
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &open_close_on_exec_socket);
  // Our URLs are built segment by segment with every reserved byte
  // escaped; curl must send them as they are.
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  // Server traffic never goes through a proxy taken from the environment.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.connect_timeout.count()));
  const TransferLimits limits = r.limits.value_or(config.default_limits);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  t.stall_limit = limits.stall;  // checked in on_progress
  t.last_activity = std::chrono::steady_clock::now();
  t.floor_start = t.last_activity;
  if (config.max_redirects > 0) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, config.max_redirects);
  } else {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (!config.reuse_connections) {
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }

  // Before every request: a copy curl would send again is stopped, and (for
  // server traffic) the pin is checked again, since a kept-alive connection
  // was verified against the pins of the moment it was made, and a pin
  // removed or replaced since must stop it from carrying another request
  // (and its token).
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, before_request);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);

  // TLS: 1.2 and 1.3; no session resumption, so that a pin removed from
  // the store is enforced on the very next connection.
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, configure_tls);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &t.tls);
  if (config.trust == TlsTrust::PublicRoots) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  } else {
    // VERIFYPEER stays on: with it off OpenSSL ignores the verifier's
    // verdict. No CA store is loaded and no name is checked: the pin (or,
    // for the one-off client, nothing) is the whole check.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }

  // Headers: the caller's, in order; curl's form Content-Type and its
  // "Expect: 100-continue" are removed.
  bool has_content_type = false;
  for (const auto& [name, value] : r.headers) {
    if (iequals_ascii(name, "Content-Type")) has_content_type = true;
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    t.headers = curl_slist_append(t.headers, line.c_str());
  }
  if (r.only_given_headers && !find_header(r.headers, "Accept")) t.headers = curl_slist_append(t.headers, "Accept:");
  const std::string_view verb = r.method_text.empty() ? method_name(r.method) : std::string_view(r.method_text);
  const bool has_body = r.body.has_value() || r.source != nullptr;
  // Only a relayed request sends a body with GET.
  const bool get_with_body = verb == "GET" && has_body && !r.method_text.empty();
  const bool sends_body = has_body || verb == "POST" || verb == "PUT";
  if (sends_body) {
    if (!has_content_type) t.headers = curl_slist_append(t.headers, "Content-Type:");
    t.headers = curl_slist_append(t.headers, "Expect:");
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);

  static const char kEmpty[] = "";
  constexpr long kDefaultUploadPiece = 64L * 1024L;
  constexpr long kLargeUploadPiece = 512L * 1024L;
  if (verb == "GET" && !get_with_body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (verb == "HEAD" && !has_body) {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (verb != "POST") {
    // Kept for the whole transfer by the request itself.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method_text.empty() ? method_name(r.method).data() : r.method_text.c_str());
  }
  if (sends_body && (verb != "GET" || get_with_body)) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    if (r.source) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       r.source_size ? static_cast<curl_off_t>(*r.source_size) : static_cast<curl_off_t>(-1));
      curl_easy_setopt(e, CURLOPT_READFUNCTION, on_read);
      // Fewer, larger pieces from a source that hands over what it has.
      curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kLargeUploadPiece);
      curl_easy_setopt(e, CURLOPT_READDATA, &t);
    } else {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body ? r.body->size() : 0));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body ? r.body->data() : kEmpty);
      // curl copies a body past its first request into pieces of its upload
      // buffer, one send and one readiness check each: a large body (a chunk
      // PUT of up to 4 MiB) goes in eight times fewer of them than in the
      // default 64 KiB.
      if (r.body && r.body->size() > static_cast<std::size_t>(kDefaultUploadPiece))
        curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kLargeUploadPiece);
    }
  }
  t.id = ++next_id;
  if (r.sink) r.sink->attach_resume(resumer(t.id));
  if (r.source) r.source->attach_resume(resumer(t.id));

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  return std::nullopt;
}

HttpResult HttpEngine::Impl::outcome(Transfer& t, CURLcode code) {
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    t.head.status = static_cast<std::uint16_t>(status);
    if (t.uses_sink()) {
      std::optional<std::string> failure;
      if (!t.sink_started) {
        t.sink_started = true;
        failure = t.request.sink->begin(t.head);
      }
      if (!failure) failure = t.request.sink->finish();
      if (failure) {
        return std::unexpected(
            HttpFailure{FailureKind::Body, t.request.url, {std::move(*failure)}, t.head.status, false});
      }
    }
    HttpResponse response{t.head.status, std::move(t.head.headers), std::move(t.body), std::move(t.tls.presented)};
    return response;
  }
  if (code == CURLE_TOO_MANY_REDIRECTS) {
    HttpFailure failure{FailureKind::Redirect, t.request.url, {curl_easy_strerror(code)}, 0, false};
    if (t.errbuf[0] != '\0') failure.causes.emplace_back(t.errbuf);
    return std::unexpected(std::move(failure));
  }
  // A failed reply whose body could not be read still counts as that
  // reply: its error text simply has no body.
  if (t.head_done && !t.success_status() && t.head.status != 0 && !t.cancelled && !t.request.sink_every_status) {
    HttpResponse response{t.head.status, std::move(t.head.headers), {}, std::move(t.tls.presented)};
    return response;
  }
  HttpFailure failure;
  failure.url = t.request.url;
  failure.status = t.head_done ? t.head.status : 0;
  failure.cancelled = t.cancelled;
  failure.kind = t.head_done ? FailureKind::Body : FailureKind::Request;
  if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) failure.kind = FailureKind::Builder;
  if (t.cancelled) {
    failure.causes.emplace_back("operation cancelled");
  } else if (t.local_failure) {
    failure.causes.push_back(std::move(*t.local_failure));
  } else {
    failure.causes.emplace_back(curl_easy_strerror(code));
    if (t.errbuf[0] != '\0') failure.causes.emplace_back(t.errbuf);
    if (!t.tls.rejection.empty()) failure.causes.push_back(t.tls.rejection);
    long os_errno = 0;
    curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_errno);
    if (os_errno != 0 && t.tls.rejection.empty())
      failure.causes.push_back(std::string(std::strerror(static_cast<int>(os_errno))) + " (os error " +
                               std::to_string(os_errno) + ")");
  }
  return std::unexpected(std::move(failure));
}

// The transfer, and with it the body sink, is released before its caller
// wakes: a download that failed has removed its temporary file by the time
// the caller looks at the folder.
void HttpEngine::Impl::settle(std::unique_ptr<Transfer> t, HttpResult result) {
  std::promise<HttpResult> promise = std::move(t->promise);
  std::shared_ptr<BodySink> sink = std::move(t->request.sink);
  t.reset();
  if (sink) {
    sink->settled();
    // Our reference goes before the caller wakes, or the sink would be
    // destroyed here while the caller already tears down what it uses.
    sink.reset();
  }
  promise.set_value(std::move(result));
}

void HttpEngine::Impl::run() {
  for (;;) {
    std::deque<std::unique_ptr<Transfer>> incoming;
    {
      std::lock_guard lock(mutex);
      if (stopping) break;
      incoming.swap(queued);
    }
    std::vector<std::uint64_t> resumes;
    {
      std::lock_guard lock(mailbox->mutex);
      resumes.swap(mailbox->ids);
    }
    for (const std::uint64_t id : resumes) {
      const auto it = std::find_if(active.begin(), active.end(), [id](const Transfer* t) { return t->id == id; });
      // May call the transfer's callbacks at once, on this thread.
      if (it != active.end()) curl_easy_pause((*it)->easy, CURLPAUSE_CONT);
    }
    for (auto& t : incoming) {
      if (auto failure = setup(*t)) {
        settle(std::move(t), std::unexpected(std::move(*failure)));
        continue;
      }
      if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
        settle(std::move(t), std::unexpected(builder_failure("could not queue the transfer")));
        continue;
      }
      active.insert(t.release());
    }
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      Transfer* raw = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &raw);
      const CURLcode code = message->data.result;
      curl_multi_remove_handle(multi, message->easy_handle);
      active.erase(raw);
      std::unique_ptr<Transfer> done(raw);
      HttpResult result = outcome(*done, code);
      settle(std::move(done), std::move(result));
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  // Stopping: every transfer still open or queued fails.
  std::deque<std::unique_ptr<Transfer>> rest;
  {
    std::lock_guard lock(mutex);
    rest.swap(queued);
  }
  for (Transfer* raw : active) {
    curl_multi_remove_handle(multi, raw->easy);
    rest.emplace_back(raw);
  }
  active.clear();
  for (auto& t : rest) {
    HttpFailure failure{FailureKind::Request, t->request.url, {"the HTTP engine was shut down"}, 0, false};
    settle(std::move(t), std::unexpected(std::move(failure)));
  }
}

Result<std::shared_ptr<HttpEngine>> HttpEngine::create(EngineConfig config) {
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global != CURLE_OK) return std::unexpected(internal_error(std::string("curl: ") + curl_easy_strerror(global)));
  if (config.trust == TlsTrust::Pinned && !config.pins)
    return std::unexpected(internal_error("a pinned HTTP engine needs a pin store"));
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  impl->multi = curl_multi_init();
  if (impl->multi == nullptr) return std::unexpected(internal_error("curl: could not create the transfer pool"));
  impl->mailbox->multi = impl->multi;
  Impl* raw = impl.get();
  raw->thread = std::thread([raw] { raw->run(); });
  return std::shared_ptr<HttpEngine>(new HttpEngine(std::move(impl)));
}

HttpEngine::HttpEngine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpEngine::~HttpEngine() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  curl_multi_wakeup(impl_->multi);
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::future<HttpResult> HttpEngine::submit(HttpRequest request) {
  auto t = std::make_unique<Transfer>();
  t->request = std::move(request);
  std::future<HttpResult> result = t->promise.get_future();
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) {
      if (t->request.sink) t->request.sink->settled();
      t->promise.set_value(std::unexpected(
          HttpFailure{FailureKind::Request, t->request.url, {"the HTTP engine was shut down"}, 0, false}));
      return result;
    }
    impl_->queued.push_back(std::move(t));
  }
  curl_multi_wakeup(impl_->multi);
  return result;
}

const EngineConfig& HttpEngine::config() const { return impl_->config; }

}  // namespace quarvell::api
