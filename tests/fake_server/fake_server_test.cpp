// Tests of the fake server itself, talking to it over real sockets with
// libcurl (the certificate is not verified here; its fingerprint is checked
// against the handshake instead).
#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <zstd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_server/collab.h"
#include "fake_server/content.h"
#include "fake_server/fake_server.h"
#include "fake_server/json_field.h"

namespace quarvell::fake_server {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Exercises an in-process fake server end to end: requests leave through libcurl over loopback
// sockets, and replies come back as plain values for the tests to check. The fixture starts a new
// server before each test, pins its clock, seeds two users and one repository, and mints a token
// for the admin. Tests then send requests through one shared client and compare the replies with
// what they set up or read directly in the server's state. That state is live, so moving the
// clock, queuing a fault or writing a file affects the requests that follow, and the order of
// steps within a test matters.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
  // Zero means the request went out over a connection kept from an earlier one.
  long new_connections = 0;
  // Stays empty when curl reports no certificate, as over plain HTTP.
  std::string peer_certificate_pem;

  // Parses without exceptions: bad JSON gives a discarded value, which the malformed reply test
  // looks for. Calling at() on such a value throws, so a test that expected an object still fails.
  [[nodiscard]] json body_json() const { return json::parse(body, nullptr, false); }
};

// One curl handle per client, so that consecutive requests may reuse the
// connection as a real client's pool does.
class Client {
 public:
  Client() : handle_(curl_easy_init()) {}
  ~Client() { curl_easy_cleanup(handle_); }
  // The handle is cleaned up in the destructor, so a copy would clean it up twice.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request and blocks until it ends. A null body means none is sent, which differs from
  // an empty one. Curl keeps a pointer to the body instead of copying it, so the string must live
  // until this returns. Transport errors land in the reply's code and are not raised, because the
  // fault tests expect some of them.
  Reply send(const std::string& method, const std::string& url, const std::string* body = nullptr,
             const std::vector<std::string>& headers = {}) {
    Reply reply;
    // Clears the options of the previous request but keeps the open connections, so nothing leaks
    // from one request into the next while reuse still works.
    curl_easy_reset(handle_);
    curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle_, CURLOPT_NOPROXY, "*");  // the double is always on loopback
    // This changes just the method word. Whether a body goes out is decided by the POSTFIELDS
    // options below, so a POST without a body is possible, as the token refresh uses.
    curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYHOST, 0L);
    // Makes curl keep the certificate chain from the handshake, which is read back after the
    // transfer.
    curl_easy_setopt(handle_, CURLOPT_CERTINFO, 1L);
    // Limits the whole transfer, so a hung server fails a test instead of blocking it. Injected
    // delays must stay well below this.
    curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &Client::on_body);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, &Client::on_header);
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, &reply);
    if (body != nullptr) {
      curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, body->data());
      // The size is given explicitly because zstd frames can contain zero bytes, where curl would
      // otherwise stop counting.
      curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    curl_slist* list = nullptr;
    for (const std::string& header : headers) list = curl_slist_append(list, header.c_str());
    // Curl adds these on its own; the client under test does not send them.
    list = curl_slist_append(list, "Expect:");
    // A name with nothing after the colon tells curl to drop that header. With a body curl would
    // add a form Content-Type by itself, so it is removed unless the caller gave one. The check is
    // case sensitive: callers must write "Content-Type:" exactly, or the removal is added beside
    // their own header.
    if (body == nullptr || std::none_of(headers.begin(), headers.end(), [](const std::string& h) {
          return h.starts_with("Content-Type:");
        }))
      list = curl_slist_append(list, "Content-Type:");
    // Curl does not copy the list, so it is freed only after the transfer.
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, list);
    reply.code = curl_easy_perform(handle_);
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_getinfo(handle_, CURLINFO_NUM_CONNECTS, &reply.new_connections);
    curl_certinfo* certinfo = nullptr;
    // The certificate info belongs to the handle and must not be freed here. Entry 0 is the
    // server's own certificate. Its fields are "name:value" strings, and the PEM text follows the
    // five characters of "Cert:".
    if (curl_easy_getinfo(handle_, CURLINFO_CERTINFO, &certinfo) == CURLE_OK && certinfo != nullptr &&
        certinfo->num_of_certs > 0) {
      for (curl_slist* item = certinfo->certinfo[0]; item != nullptr; item = item->next) {
        const std::string line = item->data;
        if (line.starts_with("Cert:")) reply.peer_certificate_pem = line.substr(5);
      }
    }
    curl_slist_free_all(list);
    return reply;
  }

 private:
  // Curl may deliver a body in many pieces, hence the append. Returning less than the size
  // received would make curl abort the transfer.
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<Reply*>(user)->body.append(data, size * count);
    return size * count;
  }
  // Curl calls this once per header line, including the status line and the closing blank line,
  // which have no colon and are skipped. "Content-Length: 12\r\n" is stored as "content-length"
  // with the value "12". If a name comes twice, the last value wins.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    const std::string line(data, size * count);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      // For an empty value nothing but the line end is left, the search finds no match, and npos +
      // 1 wraps to 0, so the whole string is erased as wanted.
      value.erase(value.find_last_not_of("\r\n") + 1);
      static_cast<Reply*>(user)->headers[name] = value;
    }
    return size * count;
  }

  CURL* handle_;
};

// Decompresses as a stream, so the frame need not state its full size. On a decoding error it
// returns what was produced so far, and the caller's comparison with the expected bytes then
// fails.
std::string zstd_decompress(const std::string& frame) {
  std::string out;
  ZSTD_DStream* stream = ZSTD_createDStream();
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  std::string buffer(ZSTD_DStreamOutSize(), '\0');
  while (in.pos < in.size) {
    // A fresh output window each round; its pos ends up as the number of bytes written, which may
    // be less than the buffer holds.
    ZSTD_outBuffer piece{buffer.data(), buffer.size(), 0};
    const std::size_t rc = ZSTD_decompressStream(stream, &piece, &in);
    if (ZSTD_isError(rc)) break;
    out.append(buffer.data(), piece.pos);
  }
  ZSTD_freeDStream(stream);
  return out;
}

// Gives 64 lower-case hex digits, the form in which chunks are named in paths and commits. Each
// byte yields its high half first: 0xAF becomes "af".
std::string sha256_text(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int k = 0; k < length; ++k) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += kHex[digest[k] >> 4];
    out += kHex[digest[k] & 15];
  }
  return out;
}

std::string zstd_compress(const std::string& bytes) {
  // The bound is the worst case for this input size, so compression cannot run out of room. The
  // string is then cut to the length really used.
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 3));
  return out;
}

// Returns the claims of a token of the form header.payload.signature, taking the text between the
// two dots. The signature is not checked. A payload that is not JSON gives a discarded value.
json jwt_payload(const std::string& token) {
  const std::size_t first = token.find('.');
  const std::size_t second = token.find('.', first + 1);
  std::string part = token.substr(first + 1, second - first - 1);
  // Tokens use the URL variant of base64 without padding, while the decoder wants the standard
  // alphabet and a length divisible by four. So "-" and "_" are mapped back, and a part of 6
  // characters gets two "=".
  for (char& c : part) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (part.size() % 4 != 0) part += '=';
  std::string decoded(part.size(), '\0');
  // The decoder counts padding as data: 8 characters ending in "==" give 6 bytes, the last two
  // zero. The loop below strips them, which cannot hurt the payload because JSON text does not end
  // in a zero byte.
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                reinterpret_cast<const unsigned char*>(part.data()),
                                static_cast<int>(part.size()));
  decoded.resize(static_cast<std::size_t>(n));
  while (!decoded.empty() && decoded.back() == '\0') decoded.pop_back();  // base64 padding
  return json::parse(decoded, nullptr, false);
}

class FakeServerTest : public ::testing::Test {
 protected:
  // The server's clock in seconds, fixed so that expiry times can be compared exactly and moved
  // without waiting.
  static constexpr std::int64_t kNow = 1'800'000'000;

  void SetUp() override { start(Transport::Https); }

  // Also called by a test to switch transport: it replaces the server and seeds it again, so ids,
  // the token and any State reference taken earlier belong to the old server. It returns void
  // because ASSERT_TRUE needs that.
  void start(Transport transport) {
    server_.reset();
    Options options;
    options.transport = transport;
    options.threads = 2;
    auto started = FakeServer::start(options);
    ASSERT_TRUE(started.has_value()) << started.error();
    server_ = std::move(*started);
    State& state = server_->state();
    state.set_now(kNow);
    alice_ = state.add_user({.username = "alice", .password = "alice-password", .role = "admin"});
    bob_ = state.add_user({.username = "bob", .password = "bob-password"});
    repo_ = state.add_repository("Game", "main project");
    // Tests count on these three writes: the hero file has revisions 1 and 2 and two history
    // entries, and the timeline has a total of 3. Another write here would change those numbers.
    state.put_file(repo_, "Content/Hero.uasset", "hero v1");
    state.put_file(repo_, "Content/Hero.uasset", "hero v2 with more bytes");
    state.put_file(repo_, "Config/Game.ini", "[Game]\n");
    // Valid for one hour of the server's clock. A test that moves the clock further needs another
    // token.
    token_ = state.mint_token(alice_, kNow + 3600);
  }

  std::string url(const std::string& path) const { return server_->base_url() + path; }
  std::string bearer(const std::string& token) const { return "Authorization: Bearer " + token; }

  // Takes the headers by value because it adds the current token to them, so this request always
  // carries token_.
  Reply get(const std::string& path, std::vector<std::string> headers = {}) {
    headers.push_back(bearer(token_));
    return client_.send("GET", url(path), nullptr, headers);
  }
  // The token is a parameter so that a test can act as the other user. The body is dumped into a
  // named string because send keeps a pointer to it.
  Reply post_json(const std::string& method, const std::string& path, const json& body,
                  const std::string& token) {
    const std::string text = body.dump();
    return client_.send(method, url(path), &text,
                        {bearer(token), "Content-Type: application/json"});
  }
  Reply post_json(const std::string& path, const json& body) {
    return post_json("POST", path, body, token_);
  }

  std::unique_ptr<FakeServer> server_;
  Client client_;
  std::int64_t alice_ = 0;
  std::int64_t bob_ = 0;
  std::int64_t repo_ = 0;
  // Used by get() and the short post_json(), so assigning to it changes who later requests come
  // from, or how long they are accepted.
  std::string token_;
};

// Follows the token from sign-in to use: its claims are decoded and compared with the seeded user,
// then the same token has to open a protected route.
TEST_F(FakeServerTest, LoginTokenOpensTheRepositoryList) {
  const std::string credentials = R"({"username":"alice","password":"alice-password"})";
  const Reply login = client_.send("POST", url("/api/auth/login"), &credentials,
                                   {"Content-Type: application/json"});
  ASSERT_EQ(login.status, 200) << login.body;
  const json reply = login.body_json();
  EXPECT_FALSE(reply.contains("success")) << "the sign-in reply has no envelope";
  EXPECT_EQ(field(reply, "user").at("id"), alice_);
  EXPECT_EQ(field(reply, "user").at("username"), "alice");
  EXPECT_EQ(field(reply, "user").at("role"), "admin");
  EXPECT_EQ(field(reply, "must_change_password"), false);

  const std::string token = field(reply, "token");
  const json claims = jwt_payload(token);
  // The same id appears twice in the claims, as text in sub and as a number in user_id, and the
  // JSON comparison tells the two apart.
  EXPECT_EQ(field(claims, "sub"), std::to_string(alice_));
  EXPECT_EQ(field(claims, "user_id"), alice_);
  EXPECT_EQ(field(claims, "username"), "alice");
  EXPECT_EQ(field(claims, "role"), "admin");
  // Exact equality works because the server takes the time from the pinned clock.
  EXPECT_EQ(field(claims, "exp"), kNow + 24 * 3600);

  const Reply list = client_.send("GET", url("/api/repositories"), nullptr, {bearer(token)});
  ASSERT_EQ(list.status, 200) << list.body;
  const json data = list.body_json();
  EXPECT_EQ(field(data, "success"), true);
  ASSERT_EQ(field(data, "data").size(), 1U);
  EXPECT_EQ(field(data, "data")[0].at("id"), repo_);
  EXPECT_EQ(field(data, "data")[0].at("name"), "Game");

  const std::string bad_credentials = R"({"username":"alice","password":"nope"})";
  const Reply wrong = client_.send("POST", url("/api/auth/login"), &bad_credentials,
                                   {"Content-Type: application/json"});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_TRUE(wrong.body_json().at("error").is_string());
}

TEST_F(FakeServerTest, RefusesMissingUnknownExpiredAndRevokedTokens) {
  State& state = server_->state();
  const std::string expired = state.mint_token(alice_, kNow - 1);
  // The boundary case: a token is accepted while the clock is before its exp, so one whose exp
  // equals the present second is refused.
  const std::string ends_now = state.mint_token(alice_, kNow);
  const std::string revoked = state.mint_token(bob_, kNow + 60);
  state.revoke_tokens(bob_);
  struct Row {
    std::string name;
    std::vector<std::string> headers;
  };
  const Row rows[] = {
      {"no Authorization header", {}},
      {"not a bearer scheme", {"Authorization: Basic YWxpY2U6eA=="}},
      {"unknown token", {bearer("a.b.c")}},
      {"expired a second ago", {bearer(expired)}},
      {"expiring this very second", {bearer(ends_now)}},
      {"revoked", {bearer(revoked)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Reply reply = client_.send("GET", url("/api/repositories"), nullptr, row.headers);
    EXPECT_EQ(reply.status, 401);
    const json body = reply.body_json();
    EXPECT_TRUE(field(body, "error").is_string());
    EXPECT_EQ(field(body, "code"), "UNAUTHORIZED");
  }
  // At ten seconds back, the token that ended at kNow - 1 has nine seconds left. Its acceptance
  // shows that the earlier refusal did not discard it.
  state.set_now(kNow - 10);
  EXPECT_EQ(client_.send("GET", url("/api/repositories"), nullptr, {bearer(expired)}).status, 200)
      << "a token is refused only once its exp has passed on the server's clock";
}

TEST_F(FakeServerTest, ChangePasswordRevokesTokensAndRefreshKeepsTheOld) {
  // Refresh takes no body; the bearer token alone says who is asking. The old token must stay
  // valid beside the new one.
  const Reply refreshed = client_.send("POST", url("/api/auth/refresh"), nullptr, {bearer(token_)});
  ASSERT_EQ(refreshed.status, 200);
  const std::string renewed = refreshed.body_json().at("token");
  EXPECT_NE(renewed, token_);
  EXPECT_TRUE(server_->state().token_valid(token_));

  // The failed attempt must leave both the password and the tokens as they were, since the next
  // request relies on the old password and the same token.
  const json wrong = {{"username", "alice"}, {"current_password", "x"}, {"new_password", "n3w-password"}};
  EXPECT_EQ(post_json("/api/auth/change-password", wrong).status, 401);
  const json right = {{"username", "alice"},
                      {"current_password", "alice-password"},
                      {"new_password", "n3w-password"}};
  EXPECT_EQ(post_json("/api/auth/change-password", right).status, 200);
  // The change ends the token that made the request as well as the renewed one.
  EXPECT_FALSE(server_->state().token_valid(token_));
  EXPECT_FALSE(server_->state().token_valid(renewed));
  EXPECT_EQ(server_->state().password_of("alice"), "n3w-password");
}

TEST_F(FakeServerTest, FingerprintIsTheSha256OfTheServedCertificate) {
  const std::string& fingerprint = server_->fingerprint();
  // A SHA-256 has 32 bytes: 64 hex digits and 31 colons make 95 characters.
  ASSERT_EQ(fingerprint.size(), 95U);
  EXPECT_THAT(fingerprint, ::testing::MatchesRegex("([0-9a-f]{2}:){31}[0-9a-f]{2}"));

  const Reply info = client_.send("GET", url("/api/server-info"), nullptr);
  ASSERT_EQ(info.status, 200);
  EXPECT_EQ(info.body_json().at("tls_fingerprint"), fingerprint);
  EXPECT_TRUE(info.body_json().at("version").is_string());
  EXPECT_TRUE(info.body_json().at("tls_mode").is_string());

  ASSERT_FALSE(info.peer_certificate_pem.empty());
  // The BIO reads straight from the PEM string without copying it, so the reply must outlive the
  // parsing.
  BIO* bio = BIO_new_mem_buf(info.peer_certificate_pem.data(),
                             static_cast<int>(info.peer_certificate_pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The fingerprint covers the binary DER form of the certificate. Hashing the PEM text would give
  // another value, which is why it is parsed first.
  X509_digest(cert, EVP_sha256(), digest, &length);
  X509_free(cert);
  std::string seen;
  for (unsigned int i = 0; i < length; ++i) {
    // Room for a colon, two digits and the terminating zero. The first byte has no colon, so two
    // characters are taken from it and three from the others.
    char pair[4];
    std::snprintf(pair, sizeof pair, i == 0 ? "%02x" : ":%02x", digest[i]);
    seen += i == 0 ? std::string(pair, 2) : std::string(pair, 3);
  }
  EXPECT_EQ(seen, fingerprint);

  // Absent and Null are separate cases: in the first the key is missing from the reply, in the
  // second it is there with a JSON null.
  server_->state().set_reported_fingerprint(ReportedFingerprint::Absent);
  EXPECT_FALSE(client_.send("GET", url("/api/server-info"), nullptr).body_json().contains("tls_fingerprint"));
  server_->state().set_reported_fingerprint(ReportedFingerprint::Null);
  EXPECT_TRUE(client_.send("GET", url("/api/server-info"), nullptr).body_json().at("tls_fingerprint").is_null());
}

TEST_F(FakeServerTest, ContentIsZstdOnlyWhenAskedAndByRevision) {
  const std::string base = "/api/files/" + std::to_string(repo_) + "/content?path=Content%2FHero.uasset";
  const Reply plain = get(base);
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "hero v2 with more bytes");
  EXPECT_FALSE(plain.headers.contains("x-content-encoding"));

  const Reply packed = get(base, {"X-Accept-Compression: zstd"});
  ASSERT_EQ(packed.status, 200);
  EXPECT_EQ(packed.headers.at("x-content-encoding"), "zstd");
  EXPECT_EQ(zstd_decompress(packed.body), "hero v2 with more bytes");

  const Reply first = get(base + "&revision=1");
  EXPECT_EQ(first.body, "hero v1");
  EXPECT_EQ(get(base + "&revision=99").status, 404);

  // Header names are lower-cased by the client but values are kept as sent, so the upper-case
  // spelling can be seen here.
  server_->state().set_zstd_reply(ZstdReply::UpperCaseHeader);
  EXPECT_EQ(get(base, {"X-Accept-Compression: zstd"}).headers.at("x-content-encoding"), "ZSTD");
  // The server may ignore the request for compression, and the body then arrives as plain bytes.
  server_->state().set_zstd_reply(ZstdReply::Never);
  EXPECT_EQ(get(base, {"X-Accept-Compression: zstd"}).body, "hero v2 with more bytes");
}

TEST_F(FakeServerTest, GeneratedContentStreamsWholeAndCompressed) {
  // Not a multiple of the line or piece size, so every boundary is crossed.
  const std::uint64_t size = 3U * 1024U * 1024U + 17U;
  server_->state().put_generated_file(repo_, "Content/Big.umap", 42, size);
  const std::string expected = generated_bytes(42, size);
  const std::string path = "/api/files/" + std::to_string(repo_) + "/content?path=Content/Big.umap";

  const Reply plain = get(path);
  ASSERT_EQ(plain.code, CURLE_OK);
  EXPECT_EQ(plain.headers.at("content-length"), std::to_string(size));
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of content.
  EXPECT_TRUE(plain.body == expected);

  const Reply packed = get(path, {"X-Accept-Compression: zstd"});
  ASSERT_EQ(packed.code, CURLE_OK);
  EXPECT_EQ(packed.headers.at("x-content-encoding"), "zstd");
  EXPECT_LT(packed.body.size(), size);
  EXPECT_TRUE(zstd_decompress(packed.body) == expected);

  std::string middle(100, '\0');
  // Fills the buffer with the bytes starting at the given offset; the buffer's size sets how many.
  // The result must match the same range cut from the whole content.
  fill_generated(42, 1'000'003, middle);
  EXPECT_EQ(middle, expected.substr(1'000'003, 100)) << "any range is reproducible alone";

  // Compressed beforehand (what benchmarks do before timing): the same
  // bytes come back, and a plain request still gets them whole.
  server_->state().prepare_zstd_bodies(repo_);
  const Reply prepared = get(path, {"X-Accept-Compression: zstd"});
  ASSERT_EQ(prepared.code, CURLE_OK);
  EXPECT_EQ(prepared.headers.at("x-content-encoding"), "zstd");
  EXPECT_TRUE(zstd_decompress(prepared.body) == expected);
  EXPECT_TRUE(get(path).body == expected);
}

TEST_F(FakeServerTest, GeneratedSeedIsTheSameForTheSameSeed) {
  State& state = server_->state();
  // Each call creates a repository of its own, so equal seeds can be compared side by side.
  const GeneratedSeed spec{.files = 20, .folders = 3, .size_mix = SizeMix::Small, .seed = 9};
  const std::int64_t first = seed_generated(state, spec);
  const std::int64_t again = seed_generated(state, spec);
  GeneratedSeed other_spec = spec;
  other_spec.seed = 10;
  const std::int64_t other = seed_generated(state, other_spec);

  const auto listing = [&](std::int64_t repo) {
    const Reply reply = get("/api/files/" + std::to_string(repo) + "/list?limit=100000");
    EXPECT_EQ(reply.status, 200);
    std::vector<std::tuple<std::string, std::uint64_t, std::string>> rows;
    // The parsed document needs a name: the loop runs over a reference into it, which would dangle
    // if the parse result were a temporary.
    const json parsed = json::parse(reply.body);
    for (const json& file : parsed.at("data"))
      rows.emplace_back(file.at("path"), file.at("file_size"),
                        file.at("content_hash").is_string() ? file.at("content_hash").get<std::string>() : "");
    return rows;
  };
  const auto rows = listing(first);
  ASSERT_EQ(rows.size(), 20U);
  std::set<std::string> folders;
  for (const auto& [path, size, hash] : rows) {
    // Cuts the path at its second slash, so "A/B/c" counts as folder "A/B".
    folders.insert(path.substr(0, path.find('/', path.find('/') + 1)));
    EXPECT_GE(size, 512U);
    EXPECT_LT(size, 512U + 64U * 1024U);
  }
  EXPECT_EQ(folders.size(), 3U);
  // Compares path, size, hash and order of the rows, not just their number.
  EXPECT_EQ(listing(again), rows);
  EXPECT_NE(listing(other), rows);

  const std::string path = std::get<0>(rows.front());
  std::string encoded;
  // Encodes just the slashes, so it relies on generated paths having no other characters that are
  // special in a query.
  for (char c : path) encoded += c == '/' ? std::string("%2F") : std::string(1, c);
  const auto content = [&](std::int64_t repo) {
    return get("/api/files/" + std::to_string(repo) + "/content?path=" + encoded).body;
  };
  EXPECT_EQ(content(first).size(), std::get<1>(rows.front()));
  EXPECT_TRUE(content(first) == content(again));
}

TEST_F(FakeServerTest, InjectedFaultsHitOnlyTheirRouteAndCount) {
  const std::string repos = "/api/repositories";
  const std::string content =
      "/api/files/" + std::to_string(repo_) + "/content?path=Content%2FHero.uasset";

  // Each matching request uses up one of the two: the status check takes the first, the body check
  // the second, and the third request gets the real reply. An extra get() here would shift that.
  server_->add_fault({.method = "GET", .path_pattern = "/api/repositories",
                      .kind = FaultKind::Status, .status = 503, .body = R"({"error":"maintenance"})",
                      .times = 2});
  EXPECT_EQ(get(content).status, 200) << "other routes are untouched";
  EXPECT_EQ(get(repos).status, 503);
  EXPECT_EQ(get(repos).body, R"({"error":"maintenance"})");
  EXPECT_EQ(get(repos).status, 200) << "the fault was for the next two requests only";

  // Without a method the fault still hits this GET, and {repo} in the pattern matches the actual
  // id.
  server_->add_fault({.path_pattern = "/api/files/{repo}/content", .kind = FaultKind::Truncate,
                      .truncate_after = 4, .times = 1});
  const Reply cut = get(content);
  // The reply announces its full length but ends after 4 bytes, which curl reports as a partial
  // transfer while still handing over what came.
  EXPECT_EQ(cut.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(cut.body, "hero");

  // Order matters: curl quietly retries when a reused connection closes without a reply, and with
  // times = 1 the retry would succeed. The cut reply above ended the connection, so this request
  // opens a new one.
  server_->add_fault({.path_pattern = "/api/repositories", .kind = FaultKind::Drop, .times = 1});
  EXPECT_EQ(get(repos).code, CURLE_GOT_NOTHING);

  server_->add_fault({.path_pattern = "/api/repositories", .kind = FaultKind::MalformedJson, .times = 1});
  const Reply malformed = get(repos);
  EXPECT_EQ(malformed.status, 200);
  EXPECT_TRUE(malformed.body_json().is_discarded());

  server_->add_fault({.path_pattern = "/api/repositories", .kind = FaultKind::Oversize,
                      .oversize_bytes = 1'000'000, .times = 1});
  // The body is padded to exactly the size asked for and still parses as a normal reply, so a size
  // limit in a client can be tested apart from bad JSON.
  const Reply huge = get(repos);
  EXPECT_EQ(huge.body.size(), 1'000'000U);
  EXPECT_EQ(huge.body_json().at("success"), true);

  server_->add_fault({.path_pattern = "/api/repositories", .kind = FaultKind::Delay,
                      .delay = std::chrono::milliseconds(300), .times = 1});
  // Measured on the steady clock, apart from the server's pinned time. Just the lower bound is
  // checked, since a busy machine may take longer.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(get(repos).status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(300));
}

TEST_F(FakeServerTest, LogsTheExactRequestBytes) {
  server_->clear_requests();
  const Reply first = post_json("/api/files/" + std::to_string(repo_) + "/status",
                                json{{"paths", {"Config/Game.ini"}}});
  ASSERT_EQ(first.status, 200);
  const Reply second = get("/api/locks/" + std::to_string(repo_) + "/status");
  EXPECT_EQ(second.new_connections, 0) << "the second request reuses the kept-alive connection";

  const std::vector<LoggedRequest> log = server_->requests();
  ASSERT_EQ(log.size(), 2U);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].target, "/api/files/" + std::to_string(repo_) + "/status");
  // The client dumps JSON without spaces, so the body can be compared as exact text.
  EXPECT_EQ(log[0].body, R"({"paths":["Config/Game.ini"]})");
  // The header was sent as "Content-Type", so this lookup also shows that names are matched
  // without regard to case.
  EXPECT_EQ(log[0].header("content-type"), "application/json");
  EXPECT_EQ(log[0].header("Authorization"), "Bearer " + token_);
  EXPECT_FALSE(log[0].header("User-Agent").has_value());
  EXPECT_FALSE(log[0].header("Expect").has_value());
  EXPECT_EQ(log[1].method, "GET");
  EXPECT_FALSE(log[1].header("Content-Type").has_value());
}

// The query is read as servers read one: pieces split at "&", "+" a
// space, "%XX" a byte, decoded once.
TEST_F(FakeServerTest, ReadsTheQueryAsServersDo) {
  server_->clear_requests();
  get("/api/locks/" + std::to_string(repo_) + "/status?a=x+y&b=%2B%26%3D%2541&c&d%20e=%C3%A9");
  const std::vector<LoggedRequest> log = server_->requests();
  ASSERT_EQ(log.size(), 1U);
  // Splitting comes before decoding, or the "%26" in b would end its value. "%2541" becomes "%41";
  // decoding twice would turn it into "A". A piece without "=" is a key with an empty value, and
  // keys are decoded too.
  const std::map<std::string, std::string> want = {{"a", "x y"}, {"b", "+&=%41"}, {"c", ""}, {"d e", "\xC3\xA9"}};
  EXPECT_EQ(log[0].query, want);
}

TEST_F(FakeServerTest, CheckInRoundTripThroughChunksCommitSyncAndHistory) {
  const std::string files = "/api/files/" + std::to_string(repo_);
  const std::string part1 = "first half|";
  const std::string part2 = "second half";
  const std::string hash1 = sha256_text(part1);
  const std::string hash2 = sha256_text(part2);

  // Asks which chunks the server has before uploading; neither should be there yet.
  const Reply exists = post_json(files + "/chunks/exists", json{{"hashes", {hash1, hash2}}});
  EXPECT_EQ(exists.body_json().at("data").at("existing"), json::array());

  // The hash in the path and X-Chunk-Size both describe the uncompressed bytes, though the body
  // sent is the zstd frame.
  for (const auto& [hash, bytes] : {std::pair{hash1, part1}, std::pair{hash2, part2}}) {
    const std::string frame = zstd_compress(bytes);
    const Reply put = client_.send("PUT", url(files + "/chunks/" + hash), &frame,
                                   {bearer(token_), "Content-Type: application/octet-stream",
                                    "X-Compressed: true",
                                    "X-Chunk-Size: " + std::to_string(bytes.size())});
    ASSERT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(put.body_json().at("data").at("stored"), true);
  }
  const std::string frame = zstd_compress(part1);
  EXPECT_EQ(client_.send("PUT", url(files + "/chunks/" + std::string(64, 'c')), &frame,
                         {bearer(token_), "X-Compressed: true", "X-Chunk-Size: 3"})
                .status,
            400)
      << "a chunk whose size disagrees with X-Chunk-Size is refused";
  // "other bytes" is 11 bytes long, as the header says, so the digest is the one thing that does
  // not match.
  const std::string stale = zstd_compress("other bytes");
  EXPECT_EQ(client_.send("PUT", url(files + "/chunks/" + hash1), &stale,
                         {bearer(token_), "X-Compressed: true", "X-Chunk-Size: 11"})
                .status,
            400)
      << "bytes that do not hash to the digest in the path are refused";
  const std::int64_t other = server_->state().add_repository("other", std::nullopt);
  EXPECT_EQ(post_json("/api/files/" + std::to_string(other) + "/chunks/exists", json{{"hashes", {hash1}}})
                .body_json().at("data").at("existing"),
            json::array({hash1}))
      << "the chunk store is shared by every repository";
  EXPECT_EQ(post_json(files + "/chunks/exists", json{{"hashes", {hash2}}}).body_json().at("data").at("existing"),
            json::array({hash2}));

  // Read before the commit, as the starting point for the sync below. It comes from another file,
  // so the checks need revision numbers that can be compared across the repository.
  const std::int32_t before = server_->state().file(repo_, "Config/Game.ini")->current_revision;
  // Listed back to front on purpose: the second half, at offset 11, comes first. The content check
  // after the commit passes only if chunks are joined by offset and not by list order.
  const json chunks = json::array(
      {{{"hash", hash2}, {"offset", part1.size()}, {"size", part2.size()}, {"compressed_size", 0}},
       {{"hash", hash1}, {"offset", 0}, {"size", part1.size()}, {"compressed_size", 0}}});
  const json request = {
      {"message", "New map"},
      {"files", {{{"path", "Content/Map.umap"}, {"action", "add"}, {"chunks", chunks}},
                 {{"path", "Config/Game.ini"}, {"action", "delete"}, {"chunks", json::array()}}}},
      {"commit_hash", std::string(64, 'f')}};
  const Reply commit = post_json(files + "/commit", request);
  ASSERT_EQ(commit.status, 200) << commit.body;
  const json result = commit.body_json().at("data");
  EXPECT_EQ(field(result, "commit_hash"), std::string(64, 'f'));
  EXPECT_EQ(field(result, "files_committed"), 2);
  ASSERT_EQ(field(result, "revisions").size(), 2U);
  const std::int32_t map_revision = field(result, "revisions")[0].at("revision_number");
  EXPECT_GT(map_revision, before);
  EXPECT_EQ(server_->state().content(repo_, "Content/Map.umap"), part1 + part2);

  // Names a chunk that was never uploaded. The commit must be refused as a whole, and the sync and
  // history checks below would show it if it had left anything behind.
  const json missing = {{"message", "m"},
                        {"files", {{{"path", "X"}, {"action", "add"},
                                    {"chunks", {{{"hash", std::string(64, 'e')}, {"offset", 0},
                                                 {"size", 1}, {"compressed_size", 0}}}}}}},
                        {"commit_hash", std::string(64, 'd')}};
  EXPECT_EQ(post_json(files + "/commit", missing).status, 400);

  // The deleted file has changed as well, but it is reported by the deletions route and not here.
  const json sync = get(files + "/sync?since_revision=" + std::to_string(before)).body_json().at("data");
  ASSERT_EQ(sync.size(), 1U);
  EXPECT_EQ(sync[0].at("path"), "Content/Map.umap");
  EXPECT_EQ(sync[0].at("file_size"), part1.size() + part2.size());
  EXPECT_EQ(get(files + "/deletions").body_json().at("data"), json::array({"Config/Game.ini"}));

  // With a limit of 1 the newest commit must come first.
  const json history = get(files + "/history?limit=1&offset=0").body_json().at("data");
  ASSERT_EQ(history.size(), 1U);
  EXPECT_EQ(history[0].at("message"), "New map");
  EXPECT_EQ(history[0].at("author"), "alice");
  EXPECT_EQ(history[0].at("files").size(), 2U);
  const json file_history =
      get(files + "/history?path=Content%2FHero.uasset&limit=50").body_json().at("data");
  EXPECT_EQ(file_history.size(), 2U);

  // A snapshot is the whole tree at that commit: the hero file is in it although the commit did
  // not touch it, and the deleted file is not.
  const json snapshot =
      get(files + "/snapshot?commit_hash=" + std::string(64, 'f')).body_json().at("data");
  std::vector<std::string> paths;
  for (const json& entry : snapshot) paths.push_back(field(entry, "path"));
  EXPECT_THAT(paths, ::testing::ElementsAre("Content/Hero.uasset", "Content/Map.umap"));

  // Unlike the snapshot, the list keeps deleted files and marks them, hence three rows instead of
  // two.
  const json list = get(files + "/list?limit=100000").body_json().at("data");
  ASSERT_EQ(list.size(), 3U);
  EXPECT_EQ(list[0].at("path"), "Config/Game.ini");
  EXPECT_EQ(list[0].at("is_deleted"), true);
}

TEST_F(FakeServerTest, TheFileListIsServedAgainAsItWasUntilAWriteChangesTheFiles) {
  const std::string list = "/api/files/" + std::to_string(repo_) + "/list?limit=100000";
  const auto paths = [&] {
    std::vector<std::string> out;
    const json rows = get(list).body_json().at("data");
    for (const json& row : rows) out.push_back(field(row, "path"));
    return out;
  };
  const Reply first = get(list);
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(get(list).body, first.body);

  // This write goes through the state and the next through a route; the list must pick up both,
  // whether or not it was served before.
  server_->state().put_file(repo_, "Content/New.uasset", "new");
  EXPECT_THAT(paths(), ::testing::ElementsAre("Config/Game.ini", "Content/Hero.uasset", "Content/New.uasset"));

  // An obliterated file leaves the list entirely, while a deleted one stays in it with a flag.
  const Reply gone = post_json("/api/admin/repositories/" + std::to_string(repo_) + "/obliterate",
                               json{{"paths", {"Content/Hero.uasset"}}});
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_THAT(paths(), ::testing::ElementsAre("Config/Game.ini", "Content/New.uasset"));
}

// Pages count from 1; any page and size a client sends gets an answer, a
// page before the first being the first and one past the end empty.
TEST_F(FakeServerTest, TimelinePagesOfAnySizeAreAnswered) {
  const std::string timeline = "/api/files/" + std::to_string(repo_) + "/timeline";
  const std::string max = "9223372036854775807";
  const std::string min = "-9223372036854775808";
  // Each row is page, page size and the number of commits expected from the three seeded ones:
  // page 2 of size 2 holds the one left over. The extreme values would overflow a 64-bit (page -
  // 1) * size if it were computed directly.
  const std::tuple<std::string, std::string, std::size_t> cases[] = {
      {"1", "2", 2},   {"2", "2", 1},     {"3", "2", 0},  {max, "2", 0}, {min, "2", 2}, {"0", "2", 2},
      {"1", max, 3},   {"2", max, 0},     {max, max, 0},  {min, min, 0}, {"1", "0", 0}, {"1", "-1", 0},
  };
  for (const auto& [page, size, count] : cases) {
    SCOPED_TRACE("page " + page + " size " + size);
    const Reply reply = get(timeline + "?page=" + page + "&page_size=" + size);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json data = reply.body_json().at("data");
    EXPECT_EQ(data.at("commits").size(), count);
    EXPECT_EQ(data.at("total"), 3);
    // The page is echoed as it was sent, even where the first page was served in its place.
    EXPECT_EQ(data.at("page").dump(), page);
  }
}

TEST_F(FakeServerTest, LocksBelongToOneUserAtATime) {
  const std::string bob_token = server_->state().mint_token(bob_, kNow + 3600);
  const std::string files = "/api/files/" + std::to_string(repo_);
  const json paths = {{"paths", {"Content/Hero.uasset", "Config/Game.ini"}}};

  const json mine = post_json(files + "/checkout", paths).body_json().at("data");
  EXPECT_EQ(field(mine, "locks_acquired"), 2);
  EXPECT_EQ(field(mine, "locks_failed"), 0);
  // Losing the race for a lock is not an error reply: the data still arrives, with the failures
  // counted.
  const json theirs = post_json("POST", files + "/checkout", paths, bob_token).body_json().at("data");
  EXPECT_EQ(field(theirs, "locks_acquired"), 0);
  EXPECT_EQ(field(theirs, "locks_failed"), 2);

  // The second path does not exist in the repository. It still gets an entry, in the order asked,
  // without a lock owner.
  const json status = post_json(files + "/status", json{{"paths", {"Content/Hero.uasset", "New.txt"}}})
                          .body_json().at("data");
  EXPECT_EQ(status[0].at("state"), "locked");
  EXPECT_EQ(status[0].at("locked_by"), "alice");
  EXPECT_EQ(status[0].at("current_revision"), 2);
  EXPECT_FALSE(status[1].contains("locked_by"));

  const json locks = get("/api/locks/" + std::to_string(repo_) + "/status").body_json().at("data");
  ASSERT_EQ(locks.size(), 2U);
  EXPECT_TRUE(locks[0].at("id").is_string());
  EXPECT_EQ(locks[0].at("user_id"), alice_);
  EXPECT_EQ(locks[0].at("username"), "alice");

  // The release answers 200 even though it frees nothing, so the lock count is what shows the
  // result.
  EXPECT_EQ(post_json("POST", "/api/locks/" + std::to_string(repo_) + "/release", paths, bob_token).status, 200);
  EXPECT_EQ(server_->state().lock_count(repo_), 2U) << "another user's release leaves the locks";
  EXPECT_EQ(post_json("/api/locks/" + std::to_string(repo_) + "/release", paths).status, 200);
  EXPECT_EQ(server_->state().lock_count(repo_), 0U);

  server_->state().add_lock({.repository_id = repo_, .path = "Config/Game.ini", .user_id = alice_});
  // The clock is about to jump two days, past the end of the fixture's token. Without a token that
  // has no expiry, the last request would be refused before it reached the locks.
  token_ = server_->state().mint_token(alice_, std::nullopt);
  EXPECT_EQ(get("/api/locks/" + std::to_string(repo_) + "/status").body_json().at("data").size(), 1U);
  server_->state().set_now(kNow + 2 * 24 * 3600);
  EXPECT_EQ(get("/api/locks/" + std::to_string(repo_) + "/status").body_json().at("data").size(), 0U)
      << "a lock past its expiry is gone";
}

TEST_F(FakeServerTest, RepositoryAdministrationNeedsARoleAndSoftDeletes) {
  const std::string bob_token = server_->state().mint_token(bob_, kNow + 3600);
  // The second user was added without a role, which is not enough to create a repository.
  EXPECT_EQ(post_json("POST", "/api/repositories", json{{"name", "Nope"}, {"description", nullptr}}, bob_token).status,
            403);
  const Reply created = post_json("/api/repositories", json{{"name", "Tools"}, {"description", nullptr}});
  ASSERT_EQ(created.status, 200);
  const json repo = created.body_json().at("data");
  EXPECT_EQ(field(repo, "name"), "Tools");
  EXPECT_TRUE(field(repo, "description").is_null());
  EXPECT_EQ(field(repo, "is_active"), true);
  const std::string path = "/api/repositories/" + std::to_string(field(repo, "id").get<std::int64_t>());

  // A null name leaves the name as it was, while the description is replaced.
  const json updated = post_json("PUT", path, json{{"description", "helpers"}, {"name", nullptr}}, token_)
                           .body_json().at("data");
  EXPECT_EQ(field(updated, "name"), "Tools");
  EXPECT_EQ(field(updated, "description"), "helpers");

  // Keys a request may leave out read as absent, every time (not as
  // whatever a lookup of a missing key happens to find).
  for (int attempt = 0; attempt < 3; ++attempt) {
    const Reply bare = post_json("/api/repositories", json{{"name", "Bare " + std::to_string(attempt)}});
    ASSERT_EQ(bare.status, 200) << bare.body;
    EXPECT_TRUE(field(bare.body_json().at("data"), "description").is_null());
  }

  const Reply removed = client_.send("DELETE", url(path), nullptr, {bearer(token_)});
  EXPECT_EQ(removed.body, R"({"success":true,"data":null})");
  // Four are active: the seeded one and the three bare ones. The deleted one is still stored and
  // makes five when inactive ones are asked for.
  EXPECT_EQ(get("/api/repositories").body_json().at("data").size(), 4U);
  EXPECT_EQ(get("/api/repositories?include_inactive=true").body_json().at("data").size(), 5U);
}

TEST_F(FakeServerTest, AuditLogPagesAndFiltersByActionAndEntityType) {
  // 31 entries by a user, then 2 by user id 0, which stands for the system. At 30 per page the
  // second page holds 33 - 30 = 3, oldest first: one by the user and two by the system.
  add_audit_entries(server_->state(), alice_, "update", "user", 31);
  add_audit_entries(server_->state(), 0, "force_release", "lock", 2);
  const json second = get("/api/admin/audit?page=2&per_page=30").body_json()["data"];
  EXPECT_EQ(second["total"], 33);
  ASSERT_EQ(second["items"].size(), 3U);
  EXPECT_EQ(second["items"][0]["username"], "alice");
  EXPECT_TRUE(second["items"][2]["username"].is_null()) << "the system's own entry has no user";

  const json locks = get("/api/admin/audit?page=1&per_page=30&entity_type=lock").body_json()["data"];
  EXPECT_EQ(locks["total"], 2);
  // Both filters must match at once. Each finds entries alone, but no entry has this pair.
  EXPECT_EQ(get("/api/admin/audit?action=force_release&entity_type=user").body_json()["data"]["total"], 0);

  // Any page a client sends is answered: past the end it is empty.
  for (const std::string query : {"page=9223372036854775807&per_page=30", "page=2&per_page=9223372036854775807",
                                  "page=9223372036854775807&per_page=9223372036854775807"}) {
    SCOPED_TRACE(query);
    const Reply far = get("/api/admin/audit?" + query);
    ASSERT_EQ(far.status, 200) << far.body;
    EXPECT_EQ(far.body_json()["data"]["items"].size(), 0U);
  }
  // A huge page size is no error either: the first page then holds all 33 entries.
  EXPECT_EQ(get("/api/admin/audit?page=1&per_page=9223372036854775807").body_json()["data"]["items"].size(), 33U);
}

TEST_F(FakeServerTest, PlainHttpServesTheSameRoutes) {
  // Replaces the HTTPS server that SetUp started; the helpers follow because they read server_ and
  // token_ on each call.
  start(Transport::Http);
  EXPECT_TRUE(server_->fingerprint().empty());
  EXPECT_TRUE(server_->base_url().starts_with("http://127.0.0.1:"));
  EXPECT_EQ(get("/api/repositories").status, 200);
  EXPECT_FALSE(client_.send("GET", url("/api/server-info"), nullptr).body_json().contains("tls_fingerprint"));
}

TEST_F(FakeServerTest, StagedServerUpdateReportsItsStatusesThenTheNewVersion) {
  stage_server_update(server_->state(), {"downloading", "installing"}, "1.1.0");
  // Each call is a real request, and once the update runs each read moves it one step on. Calling
  // this an extra time would skip a status.
  const auto info = [&] { return client_.send("GET", url("/api/server-info"), nullptr).body_json(); };
  // Nothing runs before the update is asked for.
  EXPECT_FALSE(info().contains("update_status"));
  EXPECT_EQ(post_json("/api/admin/server/update", json::object()).status, 200);
  // One row per read, in order. The last row repeats to show that the new version stays once it
  // has been reached.
  const std::vector<std::pair<std::string, json>> seen_reads = {
      {"1.0.0-fake", "downloading"}, {"1.0.0-fake", "installing"}, {"1.1.0", nullptr}, {"1.1.0", nullptr}};
  for (const auto& [version, status] : seen_reads) {
    const json read = info();
    // Prints the stored reply, since asking again would use up a step.
    SCOPED_TRACE(read.dump());
    EXPECT_EQ(read["version"], version);
    // A missing key reads as null here, which is how the rows with nullptr express that no update
    // is running.
    EXPECT_EQ(read.value("update_status", json()), status);
  }
}

}  // namespace
}  // namespace quarvell::fake_server
