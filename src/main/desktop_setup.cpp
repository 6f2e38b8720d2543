#include "main/desktop_setup.h"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <system_error>

#include "core/log.h"
#include "core/text.h"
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
  // A home whose name is not UTF-8 text counts as unset: the link and the
  // profile are left alone rather than written under a garbled name.
  const std::string_view text(home);
  if (utf8_lossy(text) != text) return std::nullopt;
  return fs::path(home);
}

namespace {

void profile_warning(const std::string& why) {
  logs::main().warn("quarvell CLI link: cannot update ~/.zprofile: {}", why);
}

// Rewrites the profile whole, through a temporary file and a rename in the
// folder of the file the profile finally names, so the earlier content
// survives any failure and every link on the way stays a link.
void update_profile(const fs::path& home) {
  const Result<fs::path> resolved = state::final_target(home / ".zprofile");
  if (!resolved) {
    profile_warning(error_message(resolved.error()));
    return;
  }
  const fs::path& profile = *resolved;
  const Result<std::optional<std::string>> read = read_file_if_present(profile);
  if (!read) {
    // Replacing a profile we could not read would lose its content.
    profile_warning(error_message(read.error()));
    return;
  }
  const std::optional<std::string> updated = profile_with_path_lines(read->value_or(std::string()));
  if (!updated) return;
  // Keep the profile's permission bits; write_private_file makes 0600.
  std::error_code ec;
  const fs::perms before = read->has_value() ? fs::status(profile, ec).permissions() : fs::perms::unknown;
  if (Result<void> written = state::write_private_file(profile, *updated); !written) {
    profile_warning(error_message(written.error()));
    return;
  }
  if (before != fs::perms::unknown) fs::permissions(profile, before, ec);
}

}  // namespace

void link_cli_program(const Result<fs::path>& resource_dir, const std::optional<fs::path>& home) {
  if (!resource_dir) {
    logs::main().warn("quarvell CLI link: cannot resolve resource dir: {}", error_message(resource_dir.error()));
    return;
  }
  const fs::path program = *resource_dir / "quarvell";
  std::error_code ec;
  const fs::file_status status = fs::status(program, ec);
  if (ec || !fs::exists(status)) {
    // The Linux build ships no command-line program beside the window: there
    // is nothing to put on the path, which is how it should be, not a fault.
    logs::main().info("quarvell CLI link: no command-line program ships with this build ({}), so none is linked",
                      program.string());
    return;
  }
  fs::permissions(program, status.permissions() | static_cast<fs::perms>(0755), ec);
  if (!home) return;
  const fs::path bin = *home / ".local/bin";
  fs::create_directories(bin, ec);
  if (ec) {
    logs::main().warn("quarvell CLI link: cannot create {}: {}", bin.string(), ec.message());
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
      logs::main().warn("quarvell CLI link: symlink failed: {}", ec.message());
      return;
    }
    logs::main().info("quarvell CLI linked at {}", link.string());
  }
  update_profile(*home);
}

}  // namespace quarvell::app
