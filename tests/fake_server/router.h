// The REST routes of the fake server as a table: method, path pattern with
// {placeholders}, and a handler that turns a request into a reply. Each
// endpoint group adds its rows in its own file (add_*_routes); the network
// side (server.cpp) knows nothing about any endpoint.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarvell::fake_server {

class State;

namespace detail {

struct World;
struct User;

struct Request {
  std::string method;
  std::string target;  // as received: path and query
  std::string path;    // target before '?', not decoded
  std::map<std::string, std::string> query;  // decoded as a form: "+" a space, %XX a byte
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;

  // Case-insensitive header lookup (the first occurrence).
  [[nodiscard]] std::optional<std::string> header(const std::string& name) const;
};

// A body generated from (seed, size) and streamed in pieces, optionally as
// one zstd frame (then sent chunked, its length being unknown up front).
struct StreamedBody {
  std::uint64_t seed = 0;
  std::uint64_t size = 0;
  bool zstd = false;
};

// A body read from a file in pieces as it is sent (stored build content),
// never held in memory whole. The file stays as it is while the server
// runs.
struct FileBody {
  std::filesystem::path path;
  std::uint64_t size = 0;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A body made once and served to many requests (a list of a hundred
  // thousand files): sent in place of `body`, never copied per request.
  std::shared_ptr<const std::string> prepared_body;
  std::optional<StreamedBody> streamed;
  std::optional<FileBody> file_body;

  [[nodiscard]] std::string_view body_bytes() const {
    return prepared_body ? std::string_view(*prepared_body) : std::string_view(body);
  }

  static Response json(int status, std::string body);
  static Response json(int status, std::shared_ptr<const std::string> prepared);
  static Response error(int status, const std::string& code, const std::string& message);
  // {"success":true,"data":<data_json>}
  static Response envelope(const std::string& data_json);
};

struct Call {
  const Request& request;
  std::map<std::string, std::string> params;  // the {placeholders} of the pattern
  World& world;                               // mutex held during the handler
  const User* user = nullptr;                 // the bearer's user on routes that need one
};

using Handler = std::function<Response(Call&)>;

enum class Auth : std::uint8_t { None, Bearer };

// Who holds the world's mutex during a handler: the router for the whole
// call, or the handler itself around the parts that touch the world (for
// handlers with long work of their own, such as chunk uploads).
enum class Locking : std::uint8_t { ByRouter, ByHandler };

struct Route {
  std::string method;
  std::string pattern;
  Auth auth = Auth::Bearer;
  Handler handler;
  Locking locking = Locking::ByRouter;
};

// True when `path` matches `pattern` segment by segment; each {name}
// segment matches one non-empty segment and is stored into `params`.
bool match_path(const std::string& pattern, const std::string& path,
                std::map<std::string, std::string>* params);

std::string percent_decode(const std::string& text);

class Router {
 public:
  Router();
  void add(Route route) { routes_.push_back(std::move(route)); }
  // Runs the matching route under the world's mutex; 404 or 405 otherwise.
  Response dispatch(World& world, const Request& request) const;

 private:
  std::vector<Route> routes_;
};

void add_auth_routes(Router& router);
void add_repository_routes(Router& router);
void add_file_routes(Router& router);
void add_lock_routes(Router& router);
void add_task_routes(Router& router);
void add_collab_routes(Router& router);
void add_admin_routes(Router& router);
void add_chunk_routes(Router& router);
void add_build_routes(Router& router);
void add_binaries_routes(Router& router);

}  // namespace detail
}  // namespace quarvell::fake_server
