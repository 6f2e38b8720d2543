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

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    const unsigned char c = byte(i);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Length and the allowed range of the second byte (Unicode table 3-7),
    // so that a maximal invalid prefix becomes one replacement character.
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) len = 3;
    else if (c == 0xED) len = 3, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) len = 3;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    std::size_t good = 1;
    while (len > 0 && good < len && i + good < n) {
      const unsigned char cc = byte(i + good);
      const bool in_range = good == 1 ? (cc >= lo && cc <= hi) : (cc >= 0x80 && cc <= 0xBF);
      if (!in_range) break;
      ++good;
    }
    if (len > 0 && good == len) {
      out.append(bytes.substr(i, len));
    } else {
      out += kReplacement;
    }
    i += good;
  }
  return out;
}

}  // namespace quarvell::commands
