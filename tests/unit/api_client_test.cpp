// The REST client over plain HTTP on loopback: the exact bytes it sends,
// how statuses and transport failures become errors, time limits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>

#include "api/api_client.h"
#include "api/operations.h"
#include "api/pin_store.h"
#include "api/requests.h"
#include "api/zstd_decode.h"
#include "api_raw_server.h"

namespace quarvell::api {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::RawServer;

std::shared_ptr<HttpEngine> engine() {
  return HttpEngine::create(pinned_engine_config(std::make_shared<PinStore>())).value();
}

RawServer::Handler always(std::string reply) {
  return [reply](const std::string&, const RawServer::Send& send) { send(reply); };
}

std::string head_of(const std::string& request) { return request.substr(0, request.find("\r\n\r\n") + 4); }

TEST(ApiClientWire, SendsOnlyTheHeadersItMust) {
  RawServer server(always(RawServer::reply(200, "OK", R"({"success":true})")));
  auto http = engine();
  ApiClient anonymous(http, server.url("/prefix///"));
  ASSERT_TRUE(anonymous.send(Method::Get, "/api/repositories").has_value());
  ApiClient signed_in(http, server.url());
  signed_in.set_token("tok");
  ASSERT_TRUE(signed_in.send(EndpointCall(Endpoint::AuthRefresh)).has_value());
  ASSERT_TRUE(signed_in.send(Method::Put, "/api/x", RequestBody::raw("abc")).has_value());
  ASSERT_TRUE(signed_in.send(Method::Delete, "/api/y").has_value());

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4U);
  const std::string host = "Host: 127.0.0.1:" + server.url().substr(server.url().rfind(':') + 1);
  EXPECT_EQ(head_of(seen[0]), "GET /prefix/api/repositories HTTP/1.1\r\n" + host + "\r\nAccept: */*\r\n\r\n");
  EXPECT_EQ(head_of(seen[1]), "POST /api/auth/refresh HTTP/1.1\r\n" + host +
                                  "\r\nAccept: */*\r\nAuthorization: Bearer tok\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(seen[2], "PUT /api/x HTTP/1.1\r\n" + host +
                         "\r\nAccept: */*\r\nAuthorization: Bearer tok\r\nContent-Type: application/octet-stream\r\n"
                         "Content-Length: 3\r\n\r\nabc");
  EXPECT_EQ(head_of(seen[3]), "DELETE /api/y HTTP/1.1\r\n" + host + "\r\nAccept: */*\r\nAuthorization: Bearer tok\r\n\r\n");
  for (const auto& r : seen) {
    EXPECT_THAT(r, Not(HasSubstr("User-Agent")));
    EXPECT_THAT(r, Not(HasSubstr("Expect")));
    EXPECT_THAT(r, Not(HasSubstr("x-www-form-urlencoded")));
  }
}

TEST(ApiClientWire, LargeJsonBodyGoesOutWithoutExpectContinue) {
  RawServer server(always(RawServer::reply(200, "OK", "{}")));
  ApiClient client(engine(), server.url());
  const std::string big = "{\"a\":\"" + std::string(2 << 20, 'x') + "\"}";
  ASSERT_TRUE(client.send(Method::Post, "/api/x", RequestBody::json(big)).has_value());
  const std::string request = server.requests().at(0);
  EXPECT_THAT(head_of(request), HasSubstr("Content-Type: application/json\r\n"));
  EXPECT_THAT(head_of(request), Not(HasSubstr("Expect")));
  EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4), big);
}

struct StatusRow {
  std::string name;
  int status;
  std::string reason;
  std::string body;
  ErrorKind kind;
  std::string detail;
};

TEST(ApiClientStatus, FailedRepliesBecomeTheRightErrors) {
  const StatusRow rows[] = {
      {"200 is success", 200, "OK", "{}", ErrorKind::InternalError, ""},
      {"299 is success", 299, "X", "{}", ErrorKind::InternalError, ""},
      {"302 is not followed", 302, "Found", "", ErrorKind::ServerError, "HTTP 302 Found"},
      {"300 fails", 300, "Multiple Choices", "", ErrorKind::ServerError, "HTTP 300 Multiple Choices"},
      {"401 drops any text", 401, "Unauthorized", R"({"error":"bad token"})", ErrorKind::NotAuthenticated, ""},
      {"403 with error text", 403, "Forbidden", R"({"error":"not yours"})", ErrorKind::PermissionDenied, "not yours"},
      {"403 empty", 403, "Forbidden", "", ErrorKind::PermissionDenied, "HTTP 403 Forbidden"},
      {"429 fixed text", 429, "Too Many", R"({"error":"slow down"})", ErrorKind::ServerError,
       "Too many requests - please wait a moment and retry"},
      {"409 error and code", 409, "Conflict", R"({"error":"locked","code":"LOCKED"})", ErrorKind::ServerError,
       "locked"},
      {"500 empty", 500, "Oops", "", ErrorKind::ServerError, "HTTP 500 Internal Server Error"},
      {"502 html page kept whole", 502, "BG", "<html>down</html>\n", ErrorKind::ServerError,
       "HTTP 502 Bad Gateway: <html>down</html>\n"},
      {"400 error is a number", 400, "Bad", R"({"error":5})", ErrorKind::ServerError,
       R"(HTTP 400 Bad Request: {"error":5})"},
      {"white space body is not empty", 404, "NF", " ", ErrorKind::ServerError, "HTTP 404 Not Found:  "},
      {"unregistered code", 599, "Odd", "", ErrorKind::ServerError, "HTTP 599 <unknown status code>"},
      {"invalid UTF-8 replaced", 500, "E", "a\xFF" "b\xE2\x82", ErrorKind::ServerError,
       "HTTP 500 Internal Server Error: a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
  };
  for (const StatusRow& row : rows) {
    SCOPED_TRACE(row.name);
    RawServer server(always(RawServer::reply(row.status, row.reason, row.body,
                                             row.status == 302 ? "Location: /elsewhere\r\n" : "")));
    ApiClient client(engine(), server.url());
    auto reply = client.send(Method::Get, "/api/x");
    if (row.status >= 200 && row.status <= 299) {
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->status, row.status);
      continue;
    }
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind, row.kind);
    EXPECT_EQ(reply.error().detail, row.detail);
    EXPECT_EQ(server.requests().size(), 1U);
  }
}

TEST(ApiClientTransport, RefusedConnectionNamesTheUrlAndTheCauses) {
  int port = 0;
  {
    RawServer closed(always(""));
    port = std::stoi(closed.url().substr(closed.url().rfind(':') + 1));
  }
  ApiClient client(engine(), "http://127.0.0.1:" + std::to_string(port));
  auto reply = client.send(Method::Get, "/api/repositories");
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, ErrorKind::NetworkError);
  EXPECT_THAT(reply.error().detail,
              StartsWith("error sending request for url (http://127.0.0.1:" + std::to_string(port) +
                         "/api/repositories): "));
  EXPECT_THAT(reply.error().detail, HasSubstr("Connection refused"));
}

TEST(ApiClientTransport, RefusedAddressesAndHeadersAreBuilderErrors) {
  auto http = engine();
  for (const std::string base : {"not a url", "ftp://127.0.0.1", "http://[::1"}) {
    SCOPED_TRACE(base);
    auto reply = ApiClient(http, base).send(Method::Get, "/api/x");
    ASSERT_FALSE(reply.has_value());
    EXPECT_THAT(reply.error().detail, StartsWith("builder error"));
  }
  RawServer server(always(RawServer::reply(200, "OK", "{}")));
  ApiClient client(http, server.url());
  client.set_token("bad\r\nInjected: yes");
  auto reply = client.send(Method::Get, "/api/x");
  ASSERT_FALSE(reply.has_value());
  EXPECT_THAT(reply.error().detail, StartsWith("builder error"));
  EXPECT_TRUE(server.requests().empty());
}

TEST(ApiClientDecode, SuccessfulRepliesThatDoNotDecodeAreNetworkErrors) {
  struct Row {
    std::string name;
    std::string body;
    bool ok;
  };
  const Row rows[] = {
      {"empty body", "", false},
      {"data without success", R"({"data":[]})", false},
      {"success false with data is used", R"({"success":false,"data":[{"id":1,"name":"a"}]})", true},
      {"null data is an empty list", R"({"success":true,"data":null})", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RawServer server(always(RawServer::reply(200, "OK", row.body)));
    auto list = list_server_repositories(ApiClient(engine(), server.url()));
    EXPECT_EQ(list.has_value(), row.ok);
    if (!row.ok) {
      EXPECT_EQ(list.error().kind, ErrorKind::NetworkError);
      EXPECT_THAT(list.error().detail, StartsWith("error decoding response body: "));
      EXPECT_THAT(list.error().detail, Not(HasSubstr("url")));
    }
  }
}

TEST(ApiClientRefresh, ReplacesTheTokenOnlyOnSuccess) {
  RawServer bad(always(RawServer::reply(200, "OK", R"({"token":"new"})")));
  ApiClient client(engine(), bad.url());
  client.set_token("old");
  auto failed = client.refresh();
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().detail, HasSubstr("missing field `user`"));
  EXPECT_EQ(client.token(), "old");

  RawServer good(always(RawServer::reply(
      200, "OK", R"({"token":"new","user":{"id":1,"username":"a","role":"user"}})")));
  ApiClient renewed(client.http(), good.url());
  renewed.set_token("old");
  ASSERT_EQ(renewed.refresh().value(), "new");
  EXPECT_EQ(renewed.token(), "new");
  ASSERT_TRUE(renewed.send(Method::Get, "/api/x").has_value());
  EXPECT_THAT(good.requests().at(1), HasSubstr("Authorization: Bearer new\r\n"));
}

// A reply whose body arrives one byte every 100 ms for about 1.5 s.
RawServer::Handler trickle() {
  return [](const std::string&, const RawServer::Send& send) {
    send("HTTP/1.1 200 OK\r\nContent-Length: 15\r\nConnection: close\r\n\r\n");
    for (int i = 0; i < 15; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!send("x")) return;
    }
  };
}

TEST(HttpEngineLimits, WholeRequestLimitCutsAFlowingTransfer) {
  RawServer server(trickle());
  auto reply = engine()->perform({.method = Method::Get,
                                  .url = server.url("/slow"),
                                  .limits = TransferLimits{std::chrono::milliseconds(700), {}}});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, FailureKind::Body);
  EXPECT_THAT(reply.error().describe(), HasSubstr("timed out"));
}

TEST(HttpEngineLimits, StallLimitLetsAFlowingTransferFinish) {
  RawServer server(trickle());
  auto reply = engine()->perform({.method = Method::Get,
                                  .url = server.url("/slow"),
                                  .limits = TransferLimits{{}, std::chrono::seconds(1)}});
  ASSERT_TRUE(reply.has_value()) << reply.error().describe();
  EXPECT_EQ(reply->body, std::string(15, 'x'));
}

TEST(HttpEngineLimits, StallLimitStopsATransferThatGoesQuiet) {
  RawServer server([](const std::string&, const RawServer::Send& send) {
    send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nab");
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  });
  const auto started = std::chrono::steady_clock::now();
  auto reply = engine()->perform(
      {.method = Method::Get, .url = server.url("/quiet"), .limits = TransferLimits{{}, std::chrono::seconds(1)}});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, FailureKind::Body);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3400));
}

std::string zstd_frame(const std::string& plain) {
  std::string out(ZSTD_compressBound(plain.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 1));
  return out;
}

TEST(ContentDownload, DecodesZstdOnlyWhenTheHeaderIsExactlyZstd) {
  const std::string plain = "hello content";
  struct Row {
    std::string name;
    std::string header;
    std::string body;
    std::string expected;
  };
  const Row rows[] = {
      {"zstd", "X-Content-Encoding: zstd\r\n", zstd_frame(plain), plain},
      {"upper case is not zstd", "X-Content-Encoding: ZSTD\r\n", zstd_frame(plain), zstd_frame(plain)},
      {"no header", "", plain, plain},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RawServer server(always(RawServer::reply(200, "OK", row.body, row.header)));
    auto content = get_file_content(ApiClient(engine(), server.url()), "7", "Content/My Map~1.umap", 3);
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(*content, row.expected);
    EXPECT_THAT(server.requests().at(0),
                StartsWith("GET /api/files/7/content?path=Content%2FMy%20Map~1.umap&revision=3 HTTP/1.1\r\n"));
    EXPECT_THAT(server.requests().at(0), HasSubstr("\r\nX-Accept-Compression: zstd\r\n"));
  }
}

TEST(ContentDownload, ABadFrameIsADecompressionFailureAndLeavesNoFile) {
  RawServer server(always(RawServer::reply(200, "OK", "not a frame", "X-Content-Encoding: zstd\r\n")));
  ApiClient client(engine(), server.url());
  auto in_memory = get_file_content(client, "7", "a", 1);
  ASSERT_FALSE(in_memory.has_value());
  EXPECT_EQ(in_memory.error().kind, ErrorKind::ServerError);
  EXPECT_THAT(in_memory.error().detail, StartsWith("Decompression failed: Decompression failed: "));

  const auto dir = std::filesystem::temp_directory_path() / ("quarvell-dl-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "a.bin") << "previous"; }
  auto streamed = download_file_content(client, "7", "a", 1, dir / "a.bin");
  ASSERT_FALSE(streamed.has_value());
  EXPECT_THAT(streamed.error().detail, StartsWith("Decompression failed: "));
  std::ifstream kept(dir / "a.bin");
  std::string text((std::istreambuf_iterator<char>(kept)), {});
  EXPECT_EQ(text, "previous");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  std::filesystem::remove_all(dir);
}

TEST(Decompress, CapsTheOutput) {
  const std::string frame = zstd_frame(std::string(1000, 'a'));
  EXPECT_EQ(decompress_bytes(frame, 1000).value(), std::string(1000, 'a'));
  EXPECT_EQ(decompress_bytes(frame, 999).error(),
            "Decompression failed: decompressed output exceeds 999 byte limit (possible decompression bomb)");
  EXPECT_THAT(decompress_bytes(frame.substr(0, frame.size() - 3)).error(), StartsWith("Decompression failed: "));
  EXPECT_EQ(decompress_bytes(zstd_frame("")).value(), "");
}

}  // namespace
}  // namespace quarvell::api
