/*
 * Turns what the system reports of a path into a FileStamp whose equality tells whether the entry
 * changed. Each look-up ends in stamp_from on success, or in a stamp holding just the errno on
 * failure. stamp_token and parse_stamp_token carry a stamp through text and have to agree on tag
 * and field order. ReadStamp and ServerMatchedContent have private constructors, so the checks
 * here decide when one is made.
 */
#include "core/file_stamp.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <system_error>

#include "core/text.h"

namespace quarvell {

std::int64_t nanoseconds(const struct timespec& t) {
  // 64 bits of nanoseconds reach from 1677 to 2262; a file may be dated
  // beyond (an archive, a tool that sets any time). Such a time is held at
  // the bound: the change time, which the system sets, still moves.
  std::int64_t whole = 0;
  std::int64_t total = 0;
  // tv_nsec counts forward even before 1970: -1 s with 500,000,000 ns gives -500,000,000.
  if (__builtin_mul_overflow(static_cast<std::int64_t>(t.tv_sec), std::int64_t{1'000'000'000}, &whole) ||
      __builtin_add_overflow(whole, static_cast<std::int64_t>(t.tv_nsec), &total))
    return t.tv_sec < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return total;
}

namespace {

// The token's fields, in this order, each in decimal after the tag.
constexpr std::string_view kTokenTag = "s1";
constexpr char kTokenSeparator = '.';
// Seven 20-digit fields with their separators and the tag fit well within.
constexpr std::size_t kMaxTokenSize = 192;

// Takes one separator and number off the front: ".42.7" gives 42 and leaves ".7". A failure may
// already have consumed the separator, so the caller has to stop there.
template <typename T>
bool read_field(std::string_view& rest, T& value) {
  if (rest.empty() || rest.front() != kTokenSeparator) return false;
  rest.remove_prefix(1);
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  // from_chars also refuses a number too large for T, and a minus sign where T is unsigned.
  if (ec != std::errc() || end == rest.data()) return false;
  rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
  return true;
}

}  // namespace

std::string stamp_token(const FileStamp& stamp) {
  std::string token(kTokenTag);
  auto add = [&token](auto value) {
    token += kTokenSeparator;
    token += std::to_string(value);
  };
  add(stamp.error);
  add(stamp.device);
  add(stamp.inode);
  add(stamp.mode);
  add(stamp.size);
  add(stamp.mtime_ns);
  add(stamp.ctime_ns);
  return token;
}

std::optional<FileStamp> parse_stamp_token(std::string_view token) {
  if (token.size() > kMaxTokenSize || !token.starts_with(kTokenTag)) return std::nullopt;
  std::string_view rest = token.substr(kTokenTag.size());
  FileStamp stamp;
  // && reads left to right and stops at the first failure; the order has to match stamp_token.
  const bool read = read_field(rest, stamp.error) && read_field(rest, stamp.device) &&
                    read_field(rest, stamp.inode) && read_field(rest, stamp.mode) && read_field(rest, stamp.size) &&
                    read_field(rest, stamp.mtime_ns) && read_field(rest, stamp.ctime_ns);
  if (!read || !rest.empty()) return std::nullopt;
  return stamp;
}

// ENOTDIR means a part of the path above the entry is no folder. Other errors, such as EACCES,
// leave open whether something stands there.
bool FileStamp::absent() const { return error == ENOENT || error == ENOTDIR; }

FileStamp stamp_of(const std::filesystem::path& path) { return stamp_at(AT_FDCWD, path.c_str()); }

FileStamp followed_stamp_of(const std::filesystem::path& path) {
  struct stat status {};
  // A link whose target is gone fails here with ENOENT and counts as absent, while stamp_of would
  // stamp the link itself.
  if (::stat(path.c_str(), &status) != 0) {
    FileStamp stamp;
    stamp.error = errno;
    return stamp;
  }
  return stamp_from(status);
}

FileStamp stamp_at(int folder, const char* name) {
  struct stat status {};
  // The flag covers just the last part of `name`; links in folders before it are still followed.
  if (::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    FileStamp stamp;
    stamp.error = errno;
    return stamp;
  }
  return stamp_from(status);
}

FileStamp stamp_from(const struct stat& status) {
  FileStamp stamp;
  stamp.device = status.st_dev;
  stamp.inode = status.st_ino;
  stamp.mode = status.st_mode;
  stamp.size = status.st_size;
  stamp.mtime_ns = nanoseconds(status.st_mtim);
  stamp.ctime_ns = nanoseconds(status.st_ctim);
  return stamp;
}

std::optional<ReadStamp> ReadStamp::held_still(const FileStamp& before, const FileStamp& after) {
  // Two failed look-ups with the same errno compare equal, so the error is tested first.
  if (before.error != 0 || !S_ISREG(before.mode) || before != after) return std::nullopt;
  return ReadStamp(before);
}

ReadStamp ReadStamp::after_own_mode_change(const FileStamp& before, const FileStamp& after) const {
  // Mode and change time are left out because a chmod moves both, as from 0644 to 0600.
  const bool only_the_mode = after.error == 0 && after.device == before.device && after.inode == before.inode &&
                             after.size == before.size && after.mtime_ns == before.mtime_ns &&
                             S_ISREG(after.mode);
  return before == stamp_ && only_the_mode ? ReadStamp(after) : *this;
}

std::optional<ServerMatchedContent> ServerMatchedContent::matching(std::string path, std::int32_t revision,
                                                                  const ReadStamp& read, std::string content_hash,
                                                                  std::string_view read_sha256,
                                                                  std::string_view server_sha256) {
  // The empty server hash has its own test, as an empty read hash would otherwise match it.
  if (revision < 1 || server_sha256.empty() || !iequals_ascii(read_sha256, server_sha256)) return std::nullopt;
  return ServerMatchedContent(UploadedContent{std::move(path), revision, read, std::move(content_hash)});
}

}  // namespace quarvell
