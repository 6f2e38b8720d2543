// The page's side of the shell: the script that installs
// `window.__QUARVELL__` ({invoke_command, listen_event}) before the bundle
// runs. One script for both shells: it talks to the native window's script
// message channel when there is one, and to the browser shell's loopback
// HTTP routes otherwise. It also routes the page's `alert`, `confirm` and its
// links to other sites through the shell's dialogs and opener.
//
// Wire form, both transports: the call goes out as {"name", "args"} with
// `args` the argument object's JSON text; the answer is the envelope
// {"ok": true, "value": <the reply's JSON value>} or {"ok": false, "error":
// <text>}, and `invoke_command` resolves with that value, parsed once.
// Events arrive as {"event": name, "payload": value}.
#pragma once

#include <string_view>

namespace quarvell::platform {

std::string_view bridge_script();

// The name of the native script message channel.
inline constexpr std::string_view kMessageChannel = "quarvell";
// The function the native shell calls with each event's JSON text.
inline constexpr std::string_view kEventEntry = "__QUARVELL_EVENT__";
// The channel on which the page says how many keys, and how many presses and
// releases of the mouse, have reached it since it started ([keys, presses],
// [0, 0] as it starts), for the window to keep the user's input in one queue
// (ui/src/lib/typed_keys.ts, input_order.h).
inline constexpr std::string_view kInputSeenChannel = "quarvell_input";

// Browser shell routes.
inline constexpr std::string_view kBridgePath = "/__quarvell/bridge.js";
inline constexpr std::string_view kInvokePath = "/__quarvell/invoke";
inline constexpr std::string_view kEventsPath = "/__quarvell/events";

}  // namespace quarvell::platform
