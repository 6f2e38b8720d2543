// The client a benchmark drives against the test double: signed in as the
// double's benchmark user, its current workspace a folder bound to one
// repository of the double.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/http_engine.h"
#include "api/url.h"
#include "state/app_state.h"

namespace quarvell::testing {

// Signed in with `token` to the double at https://127.0.0.1:{port} as user
// "bench" (id 1), through `engine`; the current workspace "bench" is
// repository `repo` in `root`.
inline state::AppState bench_client_state(std::uint16_t port, const std::string& token,
                                          std::shared_ptr<api::HttpEngine> engine, std::int64_t repo,
                                          const std::filesystem::path& root) {
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  state::AppState s;
  s.config.default_server_url = base;
  s.token = token;
  s.user = records::CurrentUser{"1", "bench", std::nullopt, "user", false};
  s.http = std::move(engine);
  records::Repository workspace;
  workspace.workspace_id = "bench";
  workspace.id = std::to_string(repo);
  workspace.server_url = base;
  workspace.local_path = root;
  s.current_repo = workspace;
  return s;
}

// Fetches `paths` of repository `repo` from the double at
// https://127.0.0.1:{port} into `root` with curl, 16 transfers at a time, as
// the client asks for them (signed in with `token`, zstd accepted): curl's
// exit status.
inline int curl_fetch(std::uint16_t port, const std::string& token, std::int64_t repo,
                      const std::filesystem::path& root, const std::vector<std::string>& paths) {
  std::filesystem::create_directories(root);
  const std::filesystem::path config = root.string() + ".curl";
  {
    std::ofstream out(config);
    out << "header = \"X-Accept-Compression: zstd\"\n";
    out << "header = \"Authorization: Bearer " << token << "\"\n";
    out << "insecure\nsilent\nshow-error\nfail\ncreate-dirs\n";
    for (const std::string& path : paths) {
      out << "url = \"https://127.0.0.1:" << port << "/api/files/" << repo
          << "/content?path=" << api::percent_encode(path) << "\"\n";
      out << "output = \"" << (root / path).string() << "\"\n";
    }
  }
  const int status = std::system(("curl --parallel --parallel-max 16 -K " + config.string()).c_str());
  std::filesystem::remove(config);
  return status;
}

}  // namespace quarvell::testing
