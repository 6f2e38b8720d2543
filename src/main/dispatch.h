// The command dispatch: the one place where a call of the page enters the
// program's own code.
//
// Every command is a row of one table (name, how it runs, its function). A
// command function reads its arguments by their camelCase keys with `Args`,
// runs, and returns its reply as JSON text or its failure:
//
//   CommandOutcome rename_x(CommandContext& c, const records::JsonValue& json) {
//     Args args(c.command, json);
//     auto id = args.required<std::string>("workspaceId");
//     auto name = args.optional<std::string>("newName");
//     if (!args.ok()) return args.failure();   // the body does not run
//     return outcome(do_rename(*c.state, *id, name));
//   }
//
// `invoke_handler` starts the command as a task on the pool (the two watcher
// commands run at once on the calling thread) and answers the call exactly
// once. Before the task is queued it fixes the call's workspace (the tab
// current then), so that however the pool orders its tasks, a tab switch
// received after the call never redirects it to another tab's folder; a
// call that names one (`workspaceId`, a dialog's tab) acts on that one. A
// name that is not in the table is not answered: the caller gives the
// shell's "not found" answer.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/reply.h"
#include "platform/shell.h"
#include "records/call_arguments.h"
#include "records/json_value.h"
#include "state/app_state.h"

namespace quarvell::watcher {
class FileWatcherState;
}

namespace quarvell::commands {
struct ChangelistHooks;
}

namespace quarvell::app {

class TaskPool;

// The changelist store's hooks, through which check-out and revert (the
// file commands, and the engine plug-in's check-outs and releases through
// the local API) keep the changelists.
commands::ChangelistHooks changelist_hooks();

// What a command gets besides its arguments.
struct CommandContext {
  std::string command;  // the name being run
  state::AppStateHandle state;
  platform::EventSink* events = nullptr;  // progress events to the page
  platform::Shell* shell = nullptr;       // opening folders, dialogs
  std::shared_ptr<watcher::FileWatcherState> watcher{};  // the one watcher slot, made at start; null: none to start
  // The call's argument text, for commands that read it themselves.
  std::string_view args_text{};
  // The workspace the call means by "the current one": the one it names by
  // `workspaceId`, else the tab current when it was received (taken by
  // `invoke_handler` before the call is queued).
  state::WorkspaceTarget workspace{};
};

// The rejection text of a call: an error object's JSON text, or one of the
// shell's own messages (argument errors).
struct CommandFailure {
  std::string text;
};

using CommandOutcome = std::expected<std::string, CommandFailure>;

// A command's `Result` as its outcome (the error as its error object). The
// reply text is moved, not copied: a file list is tens of megabytes.
CommandOutcome outcome(Result<std::string> result);
CommandOutcome outcome(const Result<void>& result);  // "null" on success

// "invalid args `{key}` for command `{command}`: {reason}"
using records::argument_error;

// Reads the arguments of one call. Each read that fails records the first
// failure; `ok()` tells whether the body may run.
class Args {
 public:
  Args(std::string_view command, const records::JsonValue& object) : command_(command), object_(object) {}

  template <class T>
  std::optional<T> required(std::string_view key) {
    return read_with<T>(key, true, [](const records::JsonValue& v) { return records::read_argument<T>(v); });
  }
  // Absent and null both give none.
  template <class T>
  std::optional<T> optional(std::string_view key) {
    return read_with<T>(key, false, [](const records::JsonValue& v) { return records::read_argument<T>(v); });
  }
  // With a reader of the record's own (e.g. commands::read_settings_argument).
  template <class T, class Reader>
  std::optional<T> required(std::string_view key, Reader reader) {
    return read_with<T>(key, true, reader);
  }

  bool ok() const { return !failure_; }
  CommandFailure failure() const { return failure_.value_or(CommandFailure{}); }

 private:
  template <class T, class Reader>
  std::optional<T> read_with(std::string_view key, bool is_required, Reader reader) {
    if (failure_) return std::nullopt;
    const auto found = object_.find(std::string(key));
    const auto member = found == object_.end() ? records::Member::Absent
                        : found->is_null()     ? records::Member::Null
                                               : records::Member::Value;
    const auto given =
        records::key_given(command_, key, member, is_required ? records::Need::Required : records::Need::Optional);
    if (!given) failure_ = CommandFailure{given.error()};
    if (!given || !*given) return std::nullopt;
    auto value = reader(*found);
    if (!value) {
      failure_ = CommandFailure{argument_error(command_, key, value.error().message)};
      return std::nullopt;
    }
    return std::optional<T>(std::move(*value));
  }

  std::string command_;
  const records::JsonValue& object_;
  std::optional<CommandFailure> failure_;
};

using CommandFn = CommandOutcome (*)(CommandContext& context, const records::JsonValue& args);

enum class RunMode { Task, CallingThread };

// How a command takes its arguments: as the parsed JSON value, or as the
// call's text (`CommandContext::args_text`), which it reads itself, so that
// a large byte array never becomes one JSON value per byte.
enum class ArgsForm { Value, Text };

struct CommandEntry {
  std::string_view name;
  RunMode mode = RunMode::Task;
  CommandFn fn = nullptr;  // every row has one (checked where the table is built)
  ArgsForm args = ArgsForm::Value;
};

// The 175 commands, in the order of their subsystems.
std::span<const CommandEntry> command_table();
const CommandEntry* find_command(std::string_view name);  // exact, case-sensitive

// Starts the call's command and returns true, or returns false without
// answering when the name is not a command.
bool invoke_handler(const CommandContext& base, std::string_view name, const std::string& args_json,
                    const platform::Reply& reply, TaskPool& pool);

// The argument object of one page call, or the call's argument error
// "invalid args for command `name`: …". Every call of the page, commands
// and the shell's own alike, reads its arguments here.
using records::read_call_arguments;

}  // namespace quarvell::app
