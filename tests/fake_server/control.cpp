#include "fake_server/control.h"

#include <chrono>
#include <expected>
#include <mutex>
#include <utility>
#include <nlohmann/json.hpp>

#include "fake_server/binaries.h"
#include "fake_server/collab.h"
#include "fake_server/fake_server.h"
#include "fake_server/json_field.h"
#include "fake_server/world.h"

namespace quarvell::fake_server {
namespace {

std::string reply_error(const std::string& text) {
  nlohmann::ordered_json reply;
  reply["ok"] = false;
  reply["error"] = text;
  return reply.dump();
}

// The locks faults took for a user (`take_for`), until a control line asks
// for them ("taken_by_faults").
struct TakenByFaults {
  std::mutex mutex;
  nlohmann::json taken = nlohmann::json::array();
};
TakenByFaults& taken_by_faults() {
  static TakenByFaults taken;
  return taken;
}

// The fault a control line's object describes; the error text when it
// cannot be read.
std::expected<Fault, std::string> fault_of(FakeServer& server, const nlohmann::json& command) {
  Fault fault;
  fault.method = command.value("method", std::string("*"));
  fault.path_pattern = command.at("path_pattern").get<std::string>();
  const std::string kind = command.value("kind", std::string("delay"));
  if (kind == "delay") fault.kind = FaultKind::Delay;
  else if (kind == "status") fault.kind = FaultKind::Status;
  else if (kind == "stall") fault.kind = FaultKind::Stall;
  else if (kind == "drop") fault.kind = FaultKind::Drop;
  else if (kind == "truncate") fault.kind = FaultKind::Truncate;
  else return std::unexpected("unknown fault kind " + kind);
  // Body bytes sent before a stall or a cut ("truncate_after" is the older name).
  fault.truncate_after = command.value("after_bytes", command.value("truncate_after", std::uint64_t{0}));
  fault.chunked = command.value("chunked", false);
  fault.hold = std::chrono::milliseconds(command.value("hold_ms", 0));
  fault.skip = command.value("skip", std::size_t{0});
  fault.status = command.value("status", 500);
  fault.delay = std::chrono::milliseconds(command.value("delay_ms", 0));
  if (command.contains("times")) fault.times = field(command, "times").get<std::size_t>();
  // While the request is held: `take_for` (a user name) takes a lock of
  // that user's, in `repository_id`, on each path the body's "paths" names
  // that no lock stands on (the user's other machine checking a file out
  // while the request waits); "taken_by_faults" reports them.
  if (command.contains("take_for")) {
    const auto user = server.state().user_id(command.at("take_for").get<std::string>());
    if (!user) return std::unexpected("no such user");
    const auto repository = command.at("repository_id").get<std::int64_t>();
    fault.before = [&server, user = *user, repository](const std::string& body) {
      const nlohmann::json request = nlohmann::json::parse(body, nullptr, false);
      if (!request.is_object() || !request.contains("paths") || !request["paths"].is_array()) return;
      for (const nlohmann::json& path : request["paths"]) {
        if (!path.is_string() || !server.state().lock_on(repository, path.get<std::string>()).first.empty()) continue;
        const std::string id =
            server.state().add_lock({.repository_id = repository, .path = path.get<std::string>(), .user_id = user});
        std::scoped_lock lock(taken_by_faults().mutex);
        taken_by_faults().taken.push_back({{"path", path.get<std::string>()}, {"id", id}});
      }
    };
  }
  // Once its request is answered (a delay): `then`, another fault, is set,
  // e.g. the next look at the locks failing right after a check-out.
  if (command.contains("then")) {
    auto then = fault_of(server, command.at("then"));
    if (!then) return then;
    fault.after = [&server, then = std::move(*then)](const std::string&) { server.add_fault(then); };
  }
  return fault;
}

}  // namespace

std::string run_control_line(FakeServer& server, const std::string& line) {
  const nlohmann::json command = nlohmann::json::parse(line, nullptr, false);
  if (!command.is_object() || !command.contains("op") || !field(command, "op").is_string())
    return reply_error("a control line is a JSON object with an \"op\"");
  const std::string op = field(command, "op").get<std::string>();
  nlohmann::ordered_json reply;
  reply["ok"] = true;
  try {
    State& state = server.state();
    const std::string author = command.value("author", std::string("seed"));
    if (op == "add_repository") {
      reply["id"] = state.add_repository(command.at("name").get<std::string>(), std::nullopt);
    } else if (op == "put_file") {
      reply["revision"] = state.put_file(command.at("repository_id").get<std::int64_t>(),
                                         command.at("path").get<std::string>(),
                                         command.value("content", std::string()), author);
    } else if (op == "put_generated_file") {
      reply["revision"] = state.put_generated_file(
          command.at("repository_id").get<std::int64_t>(), command.at("path").get<std::string>(),
          command.value("seed", std::uint64_t{1}), command.at("size").get<std::uint64_t>(), author);
    } else if (op == "lock") {
      // A teammate's lock, taken at the server as another client would.
      const auto user = state.user_id(command.at("username").get<std::string>());
      if (!user) return reply_error("no such user");
      reply["id"] = state.add_lock({.repository_id = command.at("repository_id").get<std::int64_t>(),
                                    .path = command.at("path").get<std::string>(), .user_id = *user});
    } else if (op == "force_release") {
      // An administrator's force release of whatever lock the path has.
      reply["released"] =
          state.force_release(command.at("repository_id").get<std::int64_t>(), command.at("path").get<std::string>());
    } else if (op == "set_clock_offset") {
      // The server's clock this many seconds ahead of this machine's (as
      // after a time service set either anew).
      state.set_clock_offset(command.at("seconds").get<std::int64_t>());
    } else if (op == "fault") {
      auto fault = fault_of(server, command);
      if (!fault) return reply_error(fault.error());
      server.add_fault(std::move(*fault));
    } else if (op == "taken_by_faults") {
      std::scoped_lock lock(taken_by_faults().mutex);
      reply["taken"] = std::exchange(taken_by_faults().taken, nlohmann::json::array());
    } else if (op == "add_task_column") {
      reply["id"] = add_task_column(state, command.at("repository_id").get<std::int64_t>(),
                                    command.at("name").get<std::string>(), command.value("is_done", false));
    } else if (op == "add_tasks") {
      // `count` tasks titled "{title} {n}", n from 1; the reply holds the first id.
      const auto repository = command.at("repository_id").get<std::int64_t>();
      const auto column = command.at("column_id").get<std::int64_t>();
      const std::string title = command.at("title").get<std::string>();
      const auto count = command.value("count", std::int64_t{1});
      for (std::int64_t n = 1; n <= count; ++n) {
        const std::int64_t id = add_task(state, repository, column, count == 1 ? title : title + " " + std::to_string(n));
        if (n == 1) reply["id"] = id;
      }
    } else if (op == "add_notification") {
      const auto user = state.user_id(command.at("username").get<std::string>());
      if (!user) return reply_error("no user " + command.at("username").get<std::string>());
      reply["id"] = add_notification(state, *user,
                                     command.at("repository_id").get<std::int64_t>(),
                                     command.value("event_type", std::string("file_changed")),
                                     command.at("message").get<std::string>());
    } else if (op == "set_vendor_file") {
      // A file of the vendor's download host; without `content`, none (404).
      const std::string path = command.at("path").get<std::string>();
      if (command.contains("content")) set_vendor_file(state, path, command.at("content").get<std::string>());
      else set_vendor_file(state, path, std::nullopt);
    } else if (op == "add_audit_entries") {
      // Without "username" the entries are the system's own.
      std::int64_t user = 0;
      if (command.contains("username")) {
        const auto found = state.user_id(command.at("username").get<std::string>());
        if (!found) return reply_error("no user " + command.at("username").get<std::string>());
        user = *found;
      }
      add_audit_entries(state, user, command.value("action", std::string("update")),
                        command.value("entity_type", std::string("user")), command.value("count", std::int64_t{1}));
    } else if (op == "set_server_release") {
      // The vendor's latest server release, as its manifest names it.
      set_server_manifest(state, nlohmann::json{{"version", command.at("version").get<std::string>()}}.dump());
    } else if (op == "stage_server_update") {
      stage_server_update(state, command.value("statuses", std::vector<std::string>{}),
                          command.at("version").get<std::string>());
    } else if (op == "publish_binaries") {
      // {"files": [{"path", "content"}], "platform", "engine_version", optional "commit_hash"}
      std::vector<std::pair<std::string, std::string>> files;
      for (const auto& file : command.at("files"))
        files.emplace_back(file.at("path").get<std::string>(), file.value("content", std::string()));
      std::optional<std::string> commit;
      if (command.contains("commit_hash")) commit = command.at("commit_hash").get<std::string>();
      reply["id"] = publish_binaries(state, command.at("repository_id").get<std::int64_t>(),
                                     command.at("platform").get<std::string>(),
                                     command.value("engine_version", std::string()), files, commit);
    } else if (op == "clear_faults") {
      server.clear_faults();
    } else {
      return reply_error("unknown op " + op);
    }
  } catch (const nlohmann::json::exception& e) {
    return reply_error(e.what());
  }
  return reply.dump();
}

}  // namespace quarvell::fake_server
