/*
 * Builds the HTTP engine around one shared pin store and puts both into the state only on success,
 * so a failed build leaves the state unchanged.
 */
#include "main/server_client.h"

#include <memory>

#include "api/http_engine.h"
#include "api/pin_store.h"

namespace quarvell::app {

Result<void> attach_server_client(state::AppState& state, const state::PinTable& pins) {
  auto store = std::make_shared<api::PinStore>(pins);
  Result<std::shared_ptr<api::HttpEngine>> engine = api::HttpEngine::create(api::pinned_engine_config(store));
  if (!engine) return std::unexpected(engine.error());
  state.pins = std::move(store);
  state.http = std::move(*engine);
  return {};
}

}  // namespace quarvell::app
