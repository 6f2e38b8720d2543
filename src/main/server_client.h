// The one HTTP client of all server traffic, built at start with the pin
// store as its only certificate check. There is no fallback: when the pinned
// client cannot be built, start-up stops with the reason, because a client
// without the pin check would trust any server.
#pragma once

#include "core/error.h"
#include "state/app_state.h"

namespace quarvell::app {

// Fills `state.pins` from `pins` and sets `state.http` to the pinned client.
Result<void> attach_server_client(state::AppState& state, const state::PinTable& pins);

}  // namespace quarvell::app
