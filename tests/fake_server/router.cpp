/*
 * Turns a parsed request into a reply by looking its path and method up in a table of routes. The
 * constructor fills the table one endpoint group at a time, and `dispatch` walks it in that order,
 * checks the bearer token where the route asks for one, and calls the handler. Patterns and paths
 * are compared by `match_path`, which works on the undecoded path and decodes just the placeholder
 * values. The `Response` helpers build the JSON replies, including the router's own 401, 404 and
 * 405.
 */
#include "fake_server/router.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include <nlohmann/json.hpp>

#include "fake_server/world.h"

namespace quarvell::fake_server::detail {
namespace {

bool iequals(const std::string& a, const std::string& b) {
  // The sizes are compared first because `std::equal` reads as many characters from `b` as `a`
  // has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  // With `<=`, a path that ends in a slash yields a last empty segment: "/a/" gives "", "a", ""
  // and so does not match "/a".
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string::npos ? path.size() : slash;
    segments.push_back(path.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return segments;
}

}  // namespace

std::optional<std::string> Request::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

Response Response::json(int status, std::string body) {
  Response response;
  response.status = status;
  response.headers.emplace_back("Content-Type", "application/json");
  response.body = std::move(body);
  return response;
}

Response Response::json(int status, std::shared_ptr<const std::string> prepared) {
  Response response = json(status, std::string());
  response.prepared_body = std::move(prepared);
  return response;
}

Response Response::error(int status, const std::string& code, const std::string& message) {
  nlohmann::ordered_json body;
  body["error"] = message;
  body["code"] = code;
  return json(status, body.dump());
}

Response Response::envelope(const std::string& data_json) {
  // `data_json` is pasted in unescaped, so it must already be valid JSON: "[]" gives
  // {"success":true,"data":[]}.
  return json(200, R"({"success":true,"data":)" + data_json + "}");
}

bool match_path(const std::string& pattern, const std::string& path,
                std::map<std::string, std::string>* params) {
  const std::vector<std::string> want = split_path(pattern);
  const std::vector<std::string> have = split_path(path);
  if (want.size() != have.size()) return false;
  std::map<std::string, std::string> found;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const std::string& w = want[i];
    if (w.size() > 2 && w.front() == '{' && w.back() == '}') {
      if (have[i].empty()) return false;
      // Decoded after the split, so "a%2Fb" stays one segment and reaches the handler as "a/b".
      found[w.substr(1, w.size() - 2)] = percent_decode(have[i]);
    } else if (w != have[i]) {
      return false;
    }
  }
  if (params != nullptr) *params = std::move(found);
  return true;
}

std::string percent_decode(const std::string& text) {
  // '+' stays a plus: in a path it is a plus sign (the query's pieces turn
  // it into a space first, as servers read a query).
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hex digits after it, as in "%zz" or a final "%4", is kept as it stands.
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

Router::Router() {
  add_auth_routes(*this);
  add_repository_routes(*this);
  add_file_routes(*this);
  add_lock_routes(*this);
  add_task_routes(*this);
  add_collab_routes(*this);
  add_admin_routes(*this);
  add_chunk_routes(*this);
  add_build_routes(*this);
  add_binaries_routes(*this);
}

Response Router::dispatch(World& world, const Request& request) const {
  bool path_known = false;
  for (const Route& route : routes_) {
    std::map<std::string, std::string> params;
    // The first route that fits wins, so a literal path must be added before a placeholder pattern
    // that would also match it.
    if (!match_path(route.pattern, request.path, &params)) continue;
    // Remembered across the loop, as a later row may have the same path with the right method; if
    // none does, the answer is 405 instead of 404.
    path_known = true;
    if (route.method != request.method) continue;
    std::unique_lock lock(world.mutex);
    Call call{request, std::move(params), world, nullptr};
    if (route.auth == Auth::Bearer) {
      const std::optional<std::string> authorization = request.header("Authorization");
      const std::string prefix = "Bearer ";
      if (!authorization || !authorization->starts_with(prefix))
        return Response::error(401, "UNAUTHORIZED", "Missing bearer token");
      call.user = world.user_of_token_locked(authorization->substr(prefix.size()));
      if (call.user == nullptr)
        return Response::error(401, "UNAUTHORIZED", "Invalid or expired token");
    }
    // Released after the token lookup, which needs the mutex. Such a handler has to lock the mutex
    // itself before it touches the world.
    if (route.locking == Locking::ByHandler) lock.unlock();
    return route.handler(call);
  }
  if (path_known) return Response::error(405, "METHOD_NOT_ALLOWED", "Method not allowed");
  return Response::error(404, "NOT_FOUND", "No route for " + request.path);
}

}  // namespace quarvell::fake_server::detail
