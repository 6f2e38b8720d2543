#include "main/desktop_setup.h"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "state/settings_files.h"

namespace quarvell::app {

namespace fs = std::filesystem;

bool points_to_local_bin(std::string_view text) { return text.find(".local/bin") != std::string_view::npos; }

std::optional<std::string> profile_with_path_lines(std::string_view text) {
  if (points_to_local_bin(text)) return std::nullopt;
  std::string out(text);
  if (!out.empty() && !out.ends_with('\n')) out.push_back('\n');
  out += '\n';
  out += kProfileComment;
  out += '\n';
  out += kProfileExport;
  out += '\n';
  return out;
}

std::optional<fs::path> home_from_environment() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return std::nullopt;
  return fs::path(home);
}

namespace {

// Rewrites the profile whole, through a temporary file and a rename, so the
// earlier content survives any failure. A profile that is a link (dotfile
// managers) is written where the link points, so the link stays.
void update_profile(const fs::path& home) {
  fs::path profile = home / ".zprofile";
  std::error_code ec;
  if (fs::is_symlink(profile, ec)) {
    const fs::path target = fs::read_symlink(profile, ec);
    if (!ec) profile = target.is_absolute() ? target : profile.parent_path() / target;
  }
  std::string text;
  if (fs::exists(profile, ec)) {
    std::ifstream in(profile, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) {
      spdlog::warn("quarvell CLI link: cannot update ~/.zprofile: {}", "the file cannot be read");
      return;
    }
  }
  const std::optional<std::string> updated = profile_with_path_lines(text);
  if (!updated) return;
  // Keep the profile's permission bits; write_private_file makes 0600.
  const fs::perms before = fs::exists(profile, ec) ? fs::status(profile, ec).permissions() : fs::perms::unknown;
  if (Result<void> written = state::write_private_file(profile, *updated); !written) {
    spdlog::warn("quarvell CLI link: cannot update ~/.zprofile: {}", error_message(written.error()));
    return;
  }
  if (before != fs::perms::unknown) fs::permissions(profile, before, ec);
}

}  // namespace

void link_cli_program(const Result<fs::path>& resource_dir, const std::optional<fs::path>& home) {
  if (!resource_dir) {
    spdlog::warn("quarvell CLI link: cannot resolve resource dir: {}", error_message(resource_dir.error()));
    return;
  }
  const fs::path program = *resource_dir / "quarvell";
  std::error_code ec;
  const fs::file_status status = fs::status(program, ec);
  if (ec || !fs::exists(status)) {
    spdlog::warn("quarvell CLI link: bundled binary missing at {}", program.string());
    return;
  }
  fs::permissions(program, status.permissions() | static_cast<fs::perms>(0755), ec);
  if (!home) return;
  const fs::path bin = *home / ".local/bin";
  fs::create_directories(bin, ec);
  if (ec) {
    spdlog::warn("quarvell CLI link: cannot create {}: {}", bin.string(), ec.message());
    return;
  }
  const fs::path link = bin / "quarvell";
  const bool in_place = fs::is_symlink(link, ec) && fs::read_symlink(link, ec) == program && !ec;
  if (!in_place) {
    // Like unlink(2): a folder at the link path is not removed, and the link
    // then fails with the folder in its way.
    if (!fs::is_directory(fs::symlink_status(link, ec))) fs::remove(link, ec);
    fs::create_symlink(program, link, ec);
    if (ec) {
      spdlog::warn("quarvell CLI link: symlink failed: {}", ec.message());
      return;
    }
    spdlog::info("quarvell CLI linked at {}", link.string());
  }
  update_profile(*home);
}

}  // namespace quarvell::app
