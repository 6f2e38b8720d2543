#include "core/leftovers.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>

namespace quarvell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPartMark = ".qrpart.";
constexpr std::string_view kTemporaryMark = ".tmp-";

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

fs::path part_file_path(const fs::path& folder, std::string_view name) {
  return folder / (std::string(name) + std::string(kPartMark) + std::to_string(::getpid()));
}

fs::path part_file_path(const fs::path& folder, std::string_view name, std::uint64_t sequence) {
  fs::path path = part_file_path(folder, name);
  path += "." + std::to_string(sequence);
  return path;
}

std::optional<pid_t> read_process_id(std::string_view digits) {
  if (!all_digits(digits)) return std::nullopt;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

std::optional<pid_t> part_file_owner(std::string_view name) {
  const auto mark = name.rfind(kPartMark);
  if (mark == std::string_view::npos || mark == 0) return std::nullopt;
  std::string_view rest = name.substr(mark + kPartMark.size());
  if (const auto dot = rest.find('.'); dot != std::string_view::npos) {
    if (!all_digits(rest.substr(dot + 1))) return std::nullopt;
    rest = rest.substr(0, dot);
  }
  return read_process_id(rest);
}

std::optional<pid_t> temporary_owner(std::string_view name) {
  const auto mark = name.rfind(kTemporaryMark);
  if (mark == std::string_view::npos) return std::nullopt;
  const std::string_view rest = name.substr(mark + kTemporaryMark.size());
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos || !all_digits(rest.substr(dash + 1))) return std::nullopt;
  return read_process_id(rest.substr(0, dash));
}

bool process_has_ended(pid_t pid) {
  if (pid <= 0 || pid == ::getpid()) return false;
  // EPERM: it runs, as another user.
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

void remove_leftovers(const fs::path& folder, std::optional<pid_t> (*owner)(std::string_view)) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::optional<pid_t> pid = owner(it->path().filename().native());
    if (!pid || !process_has_ended(*pid)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) continue;
    ::unlink(it->path().c_str());
  }
}

void LeftoverSweep::clear_once(const fs::path& folder) {
  std::scoped_lock lock(mutex_);
  if (cleared_.insert(folder).second) remove_leftovers(folder, owner_);
}

}  // namespace quarvell
