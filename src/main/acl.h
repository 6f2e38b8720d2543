// Which of the shell's own calls ("plugin:<name>|<command>") the page may
// make: a fixed table granted to the window "main" and to pages of the
// application's own origin only. The program's own commands are not listed
// here; they go to the command dispatch.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quarvell::app {

// Every allowed key, e.g. "plugin:dialog|open".
std::span<const std::string_view> acl_keys();

bool plugin_call_allowed(std::string_view name, std::string_view window_label, bool local_origin);

// "Command {name} not allowed by ACL"
std::string acl_refusal(std::string_view name);

}  // namespace quarvell::app
