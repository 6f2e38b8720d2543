/*
 * Asks the system about a recorded editor without waiting, drops its entry once it has ended, and
 * creates the shared table on demand.
 */
#include "unreal/editor_processes.h"

#include <sys/wait.h>

namespace quarvell::unreal {

bool editor_running_locked(state::EditorProcessState& table, const std::string& key) {
  const auto found = table.children.find(key);
  if (found == table.children.end()) return false;
  int status = 0;
  // Zero means still running; a reaped pid or an error falls through to the removal.
  if (::waitpid(found->second, &status, WNOHANG) == 0) return true;
  table.children.erase(found);
  return false;
}

bool is_editor_process_running(state::EditorProcessState& table, const std::string& key) {
  std::lock_guard lock(table.mutex);
  return editor_running_locked(table, key);
}

std::shared_ptr<state::EditorProcessState> editor_table(state::SharedAppState& shared) {
  {
    auto s = shared.read();
    if (s->editor_processes) return s->editor_processes;
  }
  auto s = shared.write();
  // Checked again, since another thread may have made the table between the two locks.
  if (!s->editor_processes) s->editor_processes = std::make_shared<state::EditorProcessState>();
  return s->editor_processes;
}

}  // namespace quarvell::unreal
