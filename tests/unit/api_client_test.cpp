// The REST client over plain HTTP on loopback: the exact bytes it sends,
// how statuses and transport failures become errors, time limits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/api_client.h"
#include "api/operations.h"
#include "api/pin_store.h"
#include "api/requests.h"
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
  // libcurl's generic text ends its detailed message too: the user reads it once.
  const std::string& text = reply.error().detail;
  const auto first = text.find("Couldn't connect to server");
  EXPECT_EQ(text.find("Couldn't connect to server", first == std::string::npos ? 0 : first + 1), std::string::npos)
      << text;
}

TEST(ApiClientTransport, EachCauseIsSaidOnce) {
  const struct {
    std::vector<std::string> causes;
    std::string text;
  } rows[] = {
      {{"Couldn't connect to server", "Failed to connect to h port 1 after 0 ms: Couldn't connect to server",
        "Connection refused (os error 111)"},
       "error sending request for url (https://h:1/x): Failed to connect to h port 1 after 0 ms: Couldn't connect to "
       "server: Connection refused (os error 111)"},
      {{"Timeout was reached", "Timeout was reached"},
       "error sending request for url (https://h:1/x): Timeout was reached"},
      {{"SSL connect error", "quarvell-pinning: NO_PIN host=h"},
       "error sending request for url (https://h:1/x): SSL connect error: quarvell-pinning: NO_PIN host=h"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ((HttpFailure{FailureKind::Request, "https://h:1/x", row.causes, 0, false}.describe()), row.text);
  }
}

// A refused certificate is told one way on every road a failed exchange
// becomes an error (the whole description, the brief one of the transfers,
// a download's), with what happened and what to do before the refusal,
// whose markers the sign-in reads; the transport's own causes say nothing
// the user can act on. Other failures keep each road's own form.
TEST(ApiClientTransport, ARefusedCertificateIsToldOneWayOnEveryRoad) {
  const std::string url = "https://srv:9443/api/files/3/list";
  const std::string headline = "error sending request for url (" + url + "): ";
  const std::string curl_causes[] = {"SSL peer certificate or SSH remote key was not OK",
                                     "SSL certificate problem: application verification failure"};
  const std::string changed = "quarvell-pinning: FINGERPRINT_MISMATCH host=srv expected=aa:bb got=cc:dd";
  const std::string unknown = "quarvell-pinning: NO_PIN host=srv";
  const struct {
    std::string label;
    std::vector<std::string> causes;
    FailureKind kind;
    std::string told;  // on every road
  } rows[] = {
      {"a changed certificate", {curl_causes[0], curl_causes[1], changed}, FailureKind::Request,
       headline + "server identity changed: the certificate of srv is not the one trusted on this machine; sign out of "
                  "this account and sign in again to check the new fingerprint with your administrator (" + changed + ")"},
      {"a changed certificate met on a kept connection", {"Operation was aborted by an application callback", changed},
       FailureKind::Request,
       headline + "server identity changed: the certificate of srv is not the one trusted on this machine; sign out of "
                  "this account and sign in again to check the new fingerprint with your administrator (" + changed + ")"},
      {"a server without a pin", {"SSL connect error", unknown}, FailureKind::Request,
       headline + "server not trusted: no certificate of srv is trusted on this machine; sign out of this account and "
                  "sign in again to check its fingerprint with your administrator (" + unknown + ")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const HttpFailure failure{row.kind, url, row.causes, 0, false};
    const std::string told = error_debug(quarvell::network_error(row.told));
    EXPECT_EQ(failure_text(failure), row.told);
    EXPECT_EQ(error_debug(network_error(failure)), told);
    EXPECT_EQ(error_debug(failure_to_error(failure)), told);
    EXPECT_EQ(error_debug(brief_network_error(failure)), told);
    EXPECT_EQ(error_debug(download_failure(failure, "Content/A.uasset", std::chrono::seconds(30))), told);
  }

  const HttpFailure refused{FailureKind::Request, url, {"Connection refused"}, 0, false};
  EXPECT_EQ(error_debug(network_error(refused)), error_debug(quarvell::network_error(headline + "Connection refused")));
  EXPECT_EQ(error_debug(brief_network_error(refused)),
            error_debug(quarvell::network_error("error sending request for url (" + url + ")")));
  EXPECT_FALSE(pin_refusal(refused).has_value());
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

TEST(GenericRequests, EmptyEnvelopeTakesOnlyNoData) {
  struct Row {
    std::string name;
    int status;
    std::string body;
    bool ok;
  };
  const Row rows[] = {
      {"success alone", 200, R"({"success":true})", true},
      {"null data", 200, R"({"success":false,"data":null})", true},
      {"empty object data", 200, R"({"success":true,"data":{}})", false},
      {"number data", 200, R"({"success":true,"data":5})", false},
      {"no body, as a 204 has", 204, "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RawServer server(always(RawServer::reply(row.status, "X", row.body)));
    auto done = request_empty(ApiClient(engine(), server.url()), EndpointCall(Endpoint::RepositoryDelete, {"3"}));
    EXPECT_EQ(done.has_value(), row.ok);
    if (!row.ok) {
      EXPECT_THAT(done.error().detail, StartsWith("error decoding response body: "));
    }
  }
}

TEST(GenericRequests, MissingDataFollowsEachCallersRule) {
  RawServer no_data(always(RawServer::reply(200, "OK", R"({"success":true,"data":null})")));
  ApiClient client(engine(), no_data.url());
  const auto text_of = [](const AppError& e) { return error_message(e); };

  auto group =
      request<records::GroupInfo>(client, EndpointCall(Endpoint::AdminGroupCreate), RequestBody::json(R"({"name":"g"})"));
  ASSERT_TRUE(group.has_value());
  EXPECT_EQ(text_of(require_data(std::move(*group), endpoint_info(Endpoint::AdminGroupCreate).no_data).error()),
            "Server error: No data in response");
  auto card =
      request<records::TaskCardInfo>(client, EndpointCall(Endpoint::TaskCreate, {"1"}), RequestBody::json("{}"));
  ASSERT_TRUE(card.has_value());
  EXPECT_EQ(text_of(require_data(std::move(*card), endpoint_info(Endpoint::TaskCreate).no_data).error()),
            "Server error: No data returned");
  EXPECT_EQ(text_of(get_build_manifest_data(client, 1, 2).error()), "Server error: No data returned");
  // The list and text callers use an empty value instead.
  EXPECT_EQ(api_request_history(client, EndpointCall(Endpoint::FilesHistory, {"1"}).query("limit", 5).query("offset", 0))
                .value(),
            std::nullopt);
  EXPECT_EQ(request<std::vector<records::ValidationRule>>(client, EndpointCall(Endpoint::AdminRules, {"1"})).value(),
            std::nullopt);
  EXPECT_EQ(request<std::string>(client, EndpointCall(Endpoint::AdminServerUpdate)).value(), std::nullopt);

  RawServer empty_object(always(RawServer::reply(200, "OK", R"({"success":false,"data":{}})")));
  auto manifest = get_build_manifest_data(ApiClient(engine(), empty_object.url()), 1, 2);
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(*manifest, records::JsonValue::object());

  RawServer wrong_shape(always(RawServer::reply(200, "OK", R"({"success":true,"data":[]})")));
  auto list_for_record =
      request<records::TaskCardInfo>(ApiClient(engine(), wrong_shape.url()), EndpointCall(Endpoint::TaskUpdate, {"1", "2"}),
                                     RequestBody::json("{}"));
  ASSERT_FALSE(list_for_record.has_value());
  EXPECT_EQ(list_for_record.error().kind, ErrorKind::NetworkError);
}

TEST(GenericRequests, LockCountsComeFromTheWholeReply) {
  struct Row {
    std::string body;
    std::optional<LockCounts> counts;
  };
  const Row rows[] = {
      {R"({"data":{"locks_acquired":3}})", LockCounts{3, 0}},
      {R"({"success":true,"data":{"locks_acquired":-1,"locks_failed":1.5}})", LockCounts{0, 0}},
      {R"([1,2])", LockCounts{0, 0}},
      {R"({"data":{}} x)", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    RawServer server(always(RawServer::reply(200, "OK", row.body)));
    auto counts = acquire_locks(ApiClient(engine(), server.url()), "7", {"a b/c"});
    if (row.counts) {
      ASSERT_TRUE(counts.has_value()) << counts.error().detail;
      EXPECT_EQ(*counts, *row.counts);
    } else {
      EXPECT_THAT(counts.error().detail, StartsWith("error decoding response body: "));
    }
    EXPECT_EQ(server.requests().at(0).substr(server.requests().at(0).find("\r\n\r\n") + 4), R"({"paths":["a b/c"]})");
  }
}

TEST(GenericRequests, BodiesGoOnlyWhereTheEndpointTakesOne) {
  RawServer server(always(RawServer::reply(200, "OK", R"({"success":true})")));
  ApiClient client(engine(), server.url());
  ASSERT_TRUE(request<records::TaskCardInfo>(client, EndpointCall(Endpoint::TaskLinkRemove, {"1", "2"}),
                                             RequestBody::json(R"({"file_path":"a"})")));
  ASSERT_TRUE(request_empty(client, EndpointCall(Endpoint::TaskAttachmentCover, {"1", "2"})));
  ASSERT_TRUE(request_empty(client, EndpointCall(Endpoint::AdminLockForceRelease, {"lock-1"})));
  // A body of the wrong kind never leaves the client.
  EXPECT_FALSE(client.send(EndpointCall(Endpoint::AdminLockForceRelease, {"x"}), RequestBody::json("{}")));

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3U);
  EXPECT_THAT(seen[0], StartsWith("DELETE /api/tasks/1/tasks/2/links HTTP/1.1\r\n"));
  EXPECT_THAT(seen[0], HasSubstr("Content-Type: application/json\r\n"));
  EXPECT_THAT(seen[0], ::testing::EndsWith("\r\n\r\n{\"file_path\":\"a\"}"));
  EXPECT_THAT(seen[1], StartsWith("PUT /api/tasks/1/attachments/2/cover HTTP/1.1\r\n"));
  EXPECT_THAT(seen[2], StartsWith("POST /api/admin/locks/lock-1/force-release HTTP/1.1\r\n"));
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_THAT(seen[i], Not(HasSubstr("Content-Type")));
    EXPECT_THAT(seen[i], ::testing::EndsWith("Content-Length: 0\r\n\r\n"));
  }
}

TEST(HttpEngineKinds, ServerTrafficNeverFollowsRedirectsThePublicClientFollowsFive) {
  using std::chrono::seconds;
  const EngineConfig pinned = pinned_engine_config(std::make_shared<PinStore>());
  EXPECT_EQ(pinned.connect_timeout, seconds(10));
  EXPECT_EQ(pinned.default_limits, (TransferLimits{seconds(120), {}}));
  EXPECT_EQ(pinned.max_redirects, 0);
  const EngineConfig one_off = accept_any_engine_config();
  EXPECT_EQ(one_off.connect_timeout, seconds(10));
  EXPECT_EQ(one_off.default_limits, (TransferLimits{seconds(30), {}}));
  EXPECT_FALSE(one_off.reuse_connections);

  auto client = public_http_client();
  ASSERT_TRUE(client.has_value());
  const EngineConfig& config = (*client)->config();
  EXPECT_EQ(config.trust, TlsTrust::PublicRoots);
  EXPECT_EQ(config.connect_timeout, seconds(10));
  EXPECT_EQ(config.default_limits, (TransferLimits{seconds(15), {}}));

  // "/hop/N" redirects to "/hop/N-1"; "/hop/0" is the file.
  RawServer server([](const std::string& request, const RawServer::Send& send) {
    const auto start = request.find("/hop/") + 5;
    const int left = std::stoi(request.substr(start, request.find(' ', start) - start));
    if (left == 0) send(RawServer::reply(200, "OK", "file"));
    else send(RawServer::reply(302, "Found", "", "Location: /hop/" + std::to_string(left - 1) + "\r\n"));
  });
  auto five = (*client)->perform({.url = server.url("/hop/5")});
  ASSERT_TRUE(five.has_value()) << five.error().describe();
  EXPECT_EQ(five->body, "file");
  auto six = (*client)->perform({.url = server.url("/hop/6")});
  ASSERT_FALSE(six.has_value());
  EXPECT_THAT(six.error().describe(), StartsWith("error following redirect for url (" + server.url("/hop/6") + "): "));

  const std::size_t seen = server.requests().size();
  auto not_followed = engine()->perform({.url = server.url("/hop/1")});
  ASSERT_TRUE(not_followed.has_value());
  EXPECT_EQ(not_followed->status, 302);
  EXPECT_EQ(server.requests().size(), seen + 1);
}

// A chunked reply of `total` bytes of one JSON string, or until the client
// stops reading ("endless" for the client that keeps no cap).
RawServer::Handler chunked_reply(std::uint64_t total) {
  return [total](const std::string&, const RawServer::Send& send) {
    if (!send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n")) return;
    const std::string piece(1 << 20, 'a');
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    if (!send("3\r\n[\"a\r\n")) return;
    for (std::uint64_t sent = 0; sent < total; sent += piece.size()) {
      if (!send(std::string(size) + piece + "\r\n")) return;
    }
    send("2\r\n\"]\r\n0\r\n\r\n");
  };
}

TEST(ReplyCaps, EachEndpointKindHasACapThatFitsItAndRefusesPastIt) {
  EXPECT_EQ(endpoint_info(Endpoint::AuthLogin).max_reply_bytes, kRecordReplyBytes);
  EXPECT_EQ(endpoint_info(Endpoint::AuthRefresh).max_reply_bytes, kRecordReplyBytes);
  EXPECT_EQ(endpoint_info(Endpoint::ServerInfo).max_reply_bytes, kRecordReplyBytes);
  EXPECT_EQ(endpoint_info(Endpoint::FilesList).max_reply_bytes, kListReplyBytes);
  EXPECT_EQ(endpoint_info(Endpoint::FilesHistory).max_reply_bytes, kListReplyBytes);
  EXPECT_EQ(endpoint_info(Endpoint::FilesContentRevision).max_reply_bytes, kContentReplyBytes);
  EXPECT_LT(kRecordReplyBytes, kListReplyBytes);

  // A sign-in reply that never ends is refused once past its cap, with the
  // cap named; the server would have sent 64 MiB.
  RawServer endless(chunked_reply(std::uint64_t{64} << 20));
  const ApiClient client(engine(), endless.url());
  auto login = client.send(EndpointCall(Endpoint::AuthLogin), RequestBody::json("{}"));
  ASSERT_FALSE(login.has_value());
  EXPECT_EQ(login.error().kind, ErrorKind::NetworkError);
  EXPECT_THAT(login.error().detail, HasSubstr("reply body exceeds 4194304 bytes"));

  // A list of the same size fits a list's cap.
  RawServer list(chunked_reply(std::uint64_t{6} << 20));
  auto files = ApiClient(engine(), list.url()).send(EndpointCall(Endpoint::FilesList, {"7"}));
  ASSERT_TRUE(files.has_value()) << error_message(files.error());
  EXPECT_GT(files->body.size(), std::size_t{6} << 20);

  // A caller may set a smaller cap for one request.
  RawServer small(chunked_reply(std::uint64_t{1} << 20));
  SendOptions options;
  options.max_reply_bytes = 1000;
  auto capped = ApiClient(engine(), small.url()).send(EndpointCall(Endpoint::FilesList, {"7"}), {}, options);
  ASSERT_FALSE(capped.has_value());
  EXPECT_THAT(capped.error().detail, HasSubstr("reply body exceeds 1000 bytes"));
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
  // 8 KiB every 100 ms, with a pause of 400 ms in the middle: longer than
  // the 1 s limit in all, never quiet or slow for a whole second of it.
  RawServer server([](const std::string&, const RawServer::Send& send) {
    const std::string piece(8 * 1024, 'x');
    send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(16 * piece.size()) + "\r\nConnection: close\r\n\r\n");
    for (int i = 0; i < 16; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(i == 8 ? 400 : 100));
      if (!send(piece)) return;
    }
  });
  auto reply = engine()->perform({.method = Method::Get,
                                  .url = server.url("/slow"),
                                  .limits = TransferLimits{{}, std::chrono::seconds(1)}});
  ASSERT_TRUE(reply.has_value()) << reply.error().describe();
  EXPECT_EQ(reply->body, std::string(16 * 8 * 1024, 'x'));
}

TEST(HttpEngineLimits, StallLimitStopsATrickleFarBelowAUsefulRate) {
  // A byte every 100 ms: never quiet for the 1 s limit, but 10 bytes in it
  // is no transfer worth waiting on.
  RawServer server(trickle());
  auto reply = engine()->perform(
      {.method = Method::Get, .url = server.url("/slow"), .limits = TransferLimits{{}, std::chrono::seconds(1)}});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, FailureKind::Body);
  EXPECT_THAT(reply.error().describe(), HasSubstr(": Timeout was reached: under 16384 bytes transferred in 1000 ms"));
  // A download says so in its own words.
  EXPECT_EQ(error_message(download_failure(reply.error(), "Content/A.uasset", std::chrono::seconds(1))),
            "Network error: download stalled (under 16384 bytes in 1s): Content/A.uasset");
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

}  // namespace
}  // namespace quarvell::api
