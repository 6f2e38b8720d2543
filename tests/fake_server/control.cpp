#include "fake_server/control.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "fake_server/collab.h"
#include "fake_server/fake_server.h"
#include "fake_server/json_field.h"

namespace quarvell::fake_server {
namespace {

std::string reply_error(const std::string& text) {
  nlohmann::ordered_json reply;
  reply["ok"] = false;
  reply["error"] = text;
  return reply.dump();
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
    } else if (op == "fault") {
      Fault fault;
      fault.method = command.value("method", std::string("*"));
      fault.path_pattern = command.at("path_pattern").get<std::string>();
      const std::string kind = command.value("kind", std::string("delay"));
      if (kind == "delay") fault.kind = FaultKind::Delay;
      else if (kind == "status") fault.kind = FaultKind::Status;
      else return reply_error("unknown fault kind " + kind);
      fault.status = command.value("status", 500);
      fault.delay = std::chrono::milliseconds(command.value("delay_ms", 0));
      if (command.contains("times")) fault.times = field(command, "times").get<std::size_t>();
      server.add_fault(std::move(fault));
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
