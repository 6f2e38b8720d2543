#include "main/page_router.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <regex>

#include "core/text.h"
#include "records/record.h"

namespace quarvell::app {

namespace {

using nlohmann::json;

std::string text_of(const json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A yes/no option of a shell call: absent gives `fallback`; present, it
// must be a boolean, anything else is the call's argument error.
std::expected<bool, std::string> flag(const json& object, const char* key, bool fallback,
                                      std::string_view command) {
  const auto found = object.find(key);
  if (found == object.end()) return fallback;
  if (found->is_boolean()) return found->get<bool>();
  // The same wording as the commands' own argument errors.
  const records::ReadResult<bool> read =
      records::read_json_argument<bool>(found->dump(-1, ' ', false, json::error_handler_t::replace));
  return std::unexpected(argument_error(command, key, read ? std::string("expected a boolean") : read.error().message));
}

platform::DialogOptions dialog_options(const json& args) {
  return {text_of(args, "message"), text_of(args, "title"), text_of(args, "kind"), text_of(args, "okLabel"),
          text_of(args, "cancelLabel")};
}

}  // namespace

bool shell_open_allowed(const std::string& target) {
  static const std::regex pattern{std::string(kShellOpenPattern)};
  // The pattern is anchored and decided by the scheme plus two characters,
  // and the regex engine recurses once per character of its trailing `.+`:
  // a long address from the page would exhaust the stack, its head never does.
  constexpr std::size_t kDecidingHead = 16;
  return std::regex_search(target.substr(0, kDecidingHead), pattern);
}

void PageRouter::route(platform::PageCall call) {
  // One malformed call must cost that call its answer, never the process.
  const platform::Reply reply = call.reply;
  try {
    if (call.name.starts_with("plugin:")) {
      if (!plugin_call_allowed(call.name, call.window_label, call.local_origin)) {
        reply.reject(acl_refusal(call.name));
        return;
      }
      plugin_call(call);
      return;
    }
    if (!invoke_handler(base_, call.name, call.args_json, reply, pool_)) {
      reply.reject("Command " + call.name + " not found");
    }
  } catch (const std::exception& failure) {
    reply.reject(platform::failed_call_text(call.name, failure.what()));
  } catch (...) {
    reply.reject(platform::failed_call_text(call.name, "unknown failure"));
  }
}

void PageRouter::plugin_call(const platform::PageCall& call) {
  const platform::Reply reply = call.reply;
  std::expected<json, std::string> read = read_call_arguments(call.name, call.args_json);
  if (!read) {
    reply.reject(std::move(read.error()));
    return;
  }
  const json& args = *read;
  const std::string& name = call.name;

  if (name == "plugin:event|listen") {
    reply.resolve(std::to_string(next_listener_++));
  } else if (name == "plugin:event|unlisten" || name == "plugin:resources|close") {
    reply.resolve("null");
  } else if (name == "plugin:event|emit" || name == "plugin:event|emit_to") {
    const auto payload = args.find("payload");
    shell_.emit(text_of(args, "event"), payload != args.end() ? payload->dump() : "null");
    reply.resolve("null");
  } else if (name == "plugin:dialog|open") {
    const auto given = args.find("options");
    const json& options = given != args.end() && given->is_object() ? *given : args;
    const std::expected<bool, std::string> directory = flag(options, "directory", false, name);
    const std::expected<bool, std::string> multiple = flag(options, "multiple", false, name);
    if (!directory || !multiple) {
      reply.reject(!directory ? directory.error() : multiple.error());
      return;
    }
    if (!*directory || *multiple) {
      reply.reject("only the selection of one folder is available");
      return;
    }
    platform::FolderPickerOptions picker{text_of(options, "title"), std::nullopt};
    if (const std::string start = text_of(options, "defaultPath"); !start.empty()) picker.default_path = start;
    shell_.pick_folder(std::move(picker), [reply](Result<std::optional<std::string>> chosen) {
      if (!chosen) {
        reply.reject(error_message(chosen.error()));
      } else {
        // The picker hands back the path's bytes as they are on disk; a
        // name that is not UTF-8 cannot travel as JSON text unchanged.
        reply.resolve(*chosen ? json(utf8_lossy(**chosen)).dump() : "null");
      }
    });
  } else if (name == "plugin:dialog|ask" || name == "plugin:dialog|confirm") {
    shell_.ask(dialog_options(args), [reply](Result<bool> yes) {
      if (!yes) {
        reply.reject(error_message(yes.error()));
      } else {
        reply.resolve(*yes ? "true" : "false");
      }
    });
  } else if (name == "plugin:dialog|message") {
    shell_.message(dialog_options(args), [reply](Result<void> done) {
      if (!done) {
        reply.reject(error_message(done.error()));
      } else {
        reply.resolve("null");
      }
    });
  } else if (name == "plugin:shell|open") {
    const std::string target = text_of(args, "path");
    if (!context_.shell_open_enabled || !shell_open_allowed(target)) {
      reply.reject("the address `" + target + "` may not be opened");
      return;
    }
    Result<void> opened = shell_.open_external(target);
    if (!opened) {
      reply.reject(error_message(opened.error()));
    } else {
      reply.resolve("null");
    }
  } else if (name == "plugin:process|exit") {
    const auto code = args.find("code");
    shell_.exit(code != args.end() && code->is_number_integer() ? code->get<int>() : 0);
  } else if (name == "plugin:process|restart") {
    shell_.restart();
  } else if (name == "plugin:app|version" || name == "plugin:app|shell_version") {
    reply.resolve(json(context_.version_text).dump());
  } else if (name == "plugin:app|name") {
    reply.resolve(json(context_.product_name).dump());
  } else if (name == "plugin:app|identifier") {
    reply.resolve(json(context_.identifier).dump());
  } else if (name.starts_with("plugin:updater|")) {
    reply.reject(not_built_text(name));
  } else {
    reply.reject("`" + name + "` is not available in this shell");
  }
}

}  // namespace quarvell::app
