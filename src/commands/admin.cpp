// The administration commands: one row each.
#include "commands/server_rows.h"

namespace quarvell::commands::server {

std::span<const CommandSpec> admin_commands() { return {}; }

}  // namespace quarvell::commands::server
