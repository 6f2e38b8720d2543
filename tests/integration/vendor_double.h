// Points an application state at a test double standing in for the vendor's
// download host, through the same two variables (and the same function) a
// client started with its test flag uses; the variables are cleared again.
#pragma once

#include <cstdlib>
#include <filesystem>

#include "fake_server/fake_server.h"
#include "state/app_state.h"
#include "support/temp_dir.h"

namespace quarvell::testing {

// `dir` receives the double's certificate as "vendor-ca.pem".
[[nodiscard]] inline Result<void> use_vendor_double(state::AppState& state, const fake_server::FakeServer& vendor,
                                                    const std::filesystem::path& dir) {
  write_text(dir / "vendor-ca.pem", vendor.certificate_pem());
  ::setenv("QUARVELL_TEST_VENDOR_URL", vendor.base_url().c_str(), 1);
  ::setenv("QUARVELL_TEST_VENDOR_CA", (dir / "vendor-ca.pem").c_str(), 1);
  auto applied = state::apply_test_vendor_host(state);
  ::unsetenv("QUARVELL_TEST_VENDOR_URL");
  ::unsetenv("QUARVELL_TEST_VENDOR_CA");
  return applied;
}

}  // namespace quarvell::testing
