// Where each call of the page goes: "plugin:" calls to the shell's own
// operations, after the permission check; every other name to the command
// dispatch; a name neither knows gets "Command {} not found".
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "main/acl.h"
#include "main/app_context.h"
#include "main/dispatch.h"
#include "main/self_updater.h"
#include "main/task_pool.h"
#include "platform/shell.h"

namespace quarvell::app {

class PageRouter {
 public:
  // Everything is borrowed and must outlive the router. Without an updater
  // its calls are refused.
  PageRouter(const AppContext& context, platform::Shell& shell, CommandContext base, TaskPool& pool,
             SelfUpdater* updater = nullptr)
      : context_(context), shell_(shell), base_(std::move(base)), pool_(pool), updater_(updater) {}

  // On the shell's main thread.
  void route(platform::PageCall call);

 private:
  void plugin_call(const platform::PageCall& call);
  void updater_call(const std::string& name, const nlohmann::json& args, const platform::Reply& reply);

  const AppContext& context_;
  platform::Shell& shell_;
  CommandContext base_;
  TaskPool& pool_;
  SelfUpdater* updater_;
  long next_listener_ = 1;
};

// Whether the shell's open operation accepts `target`.
bool shell_open_allowed(const std::string& target);

}  // namespace quarvell::app
