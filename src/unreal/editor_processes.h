// The editors this client started, one per workspace: a table from the
// workspace id (empty when none was current) to the editor's process.
// Lookups never wait for an editor; an entry whose editor has ended is
// removed (and the process reaped) by the lookup that finds it ended.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "state/app_state.h"

namespace quarvell::state {

struct EditorProcessState {
  std::mutex mutex;
  std::map<std::string, pid_t> children;  // guarded by `mutex`
};

}  // namespace quarvell::state

namespace quarvell::unreal {

// Whether the editor recorded under `key` still runs; the caller holds the
// table's mutex. An ended editor, or one that cannot be asked, is removed.
bool editor_running_locked(state::EditorProcessState& table, const std::string& key);

// The same, taking the mutex.
bool is_editor_process_running(state::EditorProcessState& table, const std::string& key);

// The state's table, made on first use.
std::shared_ptr<state::EditorProcessState> editor_table(state::SharedAppState& shared);

}  // namespace quarvell::unreal
