/*
 * Answers the calls the page makes. Names starting with "plugin:" pass a permission check and are
 * served here by the shell, the context or the updater; the others go to the command dispatch.
 * Replies are copied into callbacks and pool tasks, so an answer may come after route() has
 * returned. Answers given here are JSON text, refusals plain messages. An update check hands the
 * page a number, the rid, which it passes back to install or close that offer.
 */
#include "main/page_router.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <expected>
#include <regex>

#include "core/text.h"
#include "records/record.h"

namespace quarvell::app {

namespace {

using nlohmann::json;

// A missing key and a value of another type both give an empty string: {"title": 5} reads like {}.
std::string text_of(const json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A yes/no option of a shell call: absent gives `fallback`; present, it
// must be a boolean, anything else is the call's argument error.
std::expected<bool, std::string> flag(const json& object, const char* key, bool fallback,
                                      std::string_view command) {
  // Only an absent key gives the fallback; an explicit null is an error like any other
  // non-boolean.
  const auto found = object.find(key);
  if (found == object.end()) return fallback;
  if (found->is_boolean()) return found->get<bool>();
  // The same wording as the commands' own argument errors.
  const records::ReadResult<bool> read =
      records::read_json_argument<bool>(found->dump(-1, ' ', false, json::error_handler_t::replace));
  // A value the reader accepts is still refused here, because it was not a JSON boolean.
  return std::unexpected(argument_error(command, key, read ? std::string("expected a boolean") : read.error().message));
}

// The order must follow the fields of platform::DialogOptions: all five values are strings, so a
// swap would still compile.
platform::DialogOptions dialog_options(const json& args) {
  return {text_of(args, "message"), text_of(args, "title"), text_of(args, "kind"), text_of(args, "okLabel"),
          text_of(args, "cancelLabel")};
}

}  // namespace

bool shell_open_allowed(const std::string& target) {
  // Compiled once, on the first call, and reused afterwards.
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
  // Covers only what runs during this call. A task handed to the pool runs outside this try and
  // has to answer through its own copy of the reply.
  try {
    if (call.name.starts_with("plugin:")) {
      // The permission check comes before the arguments are parsed, so a refused call gets no
      // further than its name, window and origin.
      if (!plugin_call_allowed(call.name, call.window_label, call.local_origin)) {
        reply.reject(acl_refusal(call.name));
        return;
      }
      plugin_call(call);
      return;
    }
    // False means that no command has this name and nothing has answered yet; otherwise the reply
    // belongs to the handler, which may use it later from the pool.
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
    // No table of listeners is kept: the page gets a fresh number, and unlisten merely
    // acknowledges.
    reply.resolve(std::to_string(next_listener_++));
  } else if (name == "plugin:event|unlisten") {
    reply.resolve("null");
  } else if (name == "plugin:resources|close") {
    const auto rid = args.find("rid");
    // A missing or non-integer rid is passed over and still answered with null.
    if (updater_ != nullptr && rid != args.end() && rid->is_number_integer()) updater_->close(rid->get<std::int64_t>());
    reply.resolve("null");
  } else if (name == "plugin:event|emit" || name == "plugin:event|emit_to") {
    const auto payload = args.find("payload");
    // emit_to is treated like emit, its target unread. An event without a payload carries JSON
    // null.
    shell_.emit(text_of(args, "event"), payload != args.end() ? payload->dump() : "null");
    reply.resolve("null");
  } else if (name == "plugin:dialog|open") {
    const auto given = args.find("options");
    // The options may be nested under "options" or stand directly among the arguments.
    const json& options = given != args.end() && given->is_object() ? *given : args;
    const std::expected<bool, std::string> directory = flag(options, "directory", false, name);
    const std::expected<bool, std::string> multiple = flag(options, "multiple", false, name);
    if (!directory || !multiple) {
      reply.reject(!directory ? directory.error() : multiple.error());
      return;
    }
    // An absent "directory" counts as false, so {} is refused; {"directory": true} goes on, and
    // adding "multiple": true refuses it again.
    if (!*directory || *multiple) {
      reply.reject("only the selection of one folder is available");
      return;
    }
    platform::FolderPickerOptions picker{text_of(options, "title"), std::nullopt};
    if (const std::string start = text_of(options, "defaultPath"); !start.empty()) picker.default_path = start;
    // The callback owns a copy of the reply and nothing else, since `args` and `options` are gone
    // once this method returns. No folder chosen resolves to null, which the page can tell from a
    // rejection.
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
    // Both must hold: the context's switch and the pattern. The refusal repeats the address, so
    // the page can show what was turned down.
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
    // A missing or non-integer code exits with 0. Neither exit nor restart sends a reply from
    // here.
    shell_.exit(code != args.end() && code->is_number_integer() ? code->get<int>() : 0);
  } else if (name == "plugin:process|restart") {
    shell_.restart();
  } else if (name == "plugin:app|version" || name == "plugin:app|shell_version") {
    // Going through json adds the quotes and escapes that a JSON answer needs: 1.2.0 is sent as
    // "1.2.0".
    reply.resolve(json(context_.version_text).dump());
  } else if (name == "plugin:app|name") {
    reply.resolve(json(context_.product_name).dump());
  } else if (name == "plugin:app|identifier") {
    reply.resolve(json(context_.identifier).dump());
  } else if (name.starts_with("plugin:updater|")) {
    updater_call(name, args, reply);
  } else {
    reply.reject("`" + name + "` is not available in this shell");
  }
}

void PageRouter::updater_call(const std::string& name, const json& args, const platform::Reply& reply) {
  if (updater_ == nullptr) {
    reply.reject("the updater is not available in this shell");
    return;
  }
  // The pool tasks below keep this reference, so the updater must outlive the pool; main declares
  // it first for that reason.
  SelfUpdater& updater = *updater_;
  if (name == "plugin:updater|check") {
    // The page's time limit for the whole check; 30 s when it gives none.
    std::chrono::milliseconds timeout{30'000};
    // Capped at 86,400,000 ms, one day, before the cast, because converting a double beyond the
    // integer's range is undefined: 1e300 becomes one day. Zero, negative and non-numeric values
    // keep the 30 s.
    if (const auto given = args.find("timeout"); given != args.end() && given->is_number() && given->get<double>() > 0)
      timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(given->get<double>(), 86'400'000.0)));
    pool_.submit([&updater, timeout, reply] {
      Result<std::optional<UpdateOffer>> found = updater.check(timeout);
      if (!found) {
        reply.reject(error_message(found.error()));
        return;
      }
      if (!*found) {
        reply.resolve("null");
        return;
      }
      const UpdateOffer& offer = **found;
      json handle = {{"currentVersion", offer.current_version},
                     {"version", offer.version},
                     {"date", offer.date ? json(*offer.date) : json(nullptr)},
                     {"body", offer.body ? json(*offer.body) : json(nullptr)}};
      // keep() stores the offer and returns the number under which download_and_install finds it
      // again.
      handle["rid"] = updater.keep(offer);
      // dump() throws on invalid UTF-8 by default; replacing the bad bytes lets an offer with such
      // notes still reach the page.
      reply.resolve(handle.dump(-1, ' ', false, json::error_handler_t::replace));
    });
  } else if (name == "plugin:updater|download_and_install") {
    const auto rid = args.find("rid");
    // Looked up before queueing, so an unknown rid is refused at once. The task gets its own copy
    // of the offer and does not depend on the stored one afterwards.
    const std::optional<UpdateOffer> offer =
        rid != args.end() && rid->is_number_integer() ? updater.find(rid->get<std::int64_t>()) : std::nullopt;
    if (!offer) {
      reply.reject("no such update: check for updates again");
      return;
    }
    // Progress goes to the page as events of the name it chose.
    const std::string channel = text_of(args, "onEvent");
    // A plain pointer rather than `this`: main destroys the router before the pool, so a task
    // still running then may use the shell but not the router.
    platform::Shell* shell = &shell_;
    pool_.submit([&updater, offer = *offer, channel, shell, reply] {
      const auto report = [&](const UpdateProgress& step) {
        // Without a channel the page gets no progress, but still the final reply.
        if (channel.empty()) return;
        json record;
        switch (step.kind) {
          case UpdateProgress::Kind::Started:
            // When the length is unknown, "contentLength" is left out rather than sent as zero.
            record = {{"event", "Started"},
                      {"data", step.content_length ? json{{"contentLength", *step.content_length}} : json::object()}};
            break;
          case UpdateProgress::Kind::Progress:
            record = {{"event", "Progress"}, {"data", {{"chunkLength", step.chunk_length}}}};
            break;
          case UpdateProgress::Kind::Finished: record = {{"event", "Finished"}, {"data", json::object()}}; break;
        }
        shell->emit(channel, record.dump());
      };
      Result<void> installed = updater.download_and_install(offer, report);
      if (!installed) {
        reply.reject(error_message(installed.error()));
      } else {
        reply.resolve("null");
      }
    });
  } else {
    // The page downloads and installs in one call.
    reply.reject("`" + name + "` is not available in this shell");
  }
}

}  // namespace quarvell::app
