#include "commands/settings.h"

#include <algorithm>

#include "records/json_writer.h"
#include "state/settings_files.h"

namespace quarvell::commands {

records::ReadResult<SettingsUpdate> read_settings_argument(const records::JsonValue& settings) {
  return records::read_argument<SettingsUpdate>(settings);
}

Result<std::string> get_settings(state::SharedAppState& shared) {
  std::string out;
  {
    auto s = shared.read();
    const state::AppConfig& c = s->config;
    records::JsonWriter w(out);
    w.begin_object();
    w.key("default_server_url");
    w.string(c.default_server_url);
    w.key("default_username");
    w.string(c.default_username);
    w.key("theme");
    w.string(c.theme);
    w.key("show_hidden_files");
    w.boolean(c.show_hidden_files);
    w.key("auto_sync_interval");
    w.u64(c.auto_sync_interval);
    w.key("default_repos_path");
    w.string(utf8_lossy(c.default_repos_path.native()));
    w.key("parallel_uploads");
    w.u64(c.parallel_uploads);
    w.end_object();
  }
  return out;
}

Result<std::string> save_settings(state::SharedAppState& shared, const SettingsUpdate& settings) {
  auto s = shared.write();
  state::AppConfig& c = s->config;
  if (settings.default_server_url) c.default_server_url = *settings.default_server_url;
  if (settings.default_username) c.default_username = *settings.default_username;
  if (settings.theme) c.theme = *settings.theme;
  if (settings.show_hidden_files) c.show_hidden_files = *settings.show_hidden_files;
  if (settings.auto_sync_interval) c.auto_sync_interval = *settings.auto_sync_interval;
  if (settings.default_repos_path) c.default_repos_path = std::filesystem::path(*settings.default_repos_path);
  if (settings.parallel_uploads) {
    c.parallel_uploads = std::clamp(*settings.parallel_uploads, kMinParallelUploads, kMaxParallelUploads);
  }
  if (auto saved = state::save_config(s->dirs, c); !saved) return std::unexpected(std::move(saved.error()));
  return std::string("null");
}


}  // namespace quarvell::commands
