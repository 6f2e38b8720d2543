// What stands at a path at one moment, told apart well enough to see later
// that it was written, replaced, created or removed in between: a download
// takes the stamp of the file it may replace when its command checks that
// file, and refuses the file when the stamp has changed just before the
// rename.
//
//   const FileStamp seen = stamp_of(target);   // when the command checks
//   ... the download ...
//   if (stamp_of(target) != seen) ...          // changed since: not replaced
//
// The entry itself is stamped (a link is not followed: a rename replaces
// the link). Its status change time moves with every write, truncation,
// change of mode and rename, also when a tool puts the modification time
// back.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quarvell {

struct FileStamp {
  int error = 0;  // of the look-up: ENOENT or ENOTDIR when nothing stands there
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;  // type and permission bits
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;

  [[nodiscard]] bool absent() const;
  bool operator==(const FileStamp&) const = default;
};

// A time of a file's status as nanoseconds since 1970; one beyond what 64
// bits hold (past 2262, before 1677) is held at the nearest bound.
[[nodiscard]] std::int64_t nanoseconds(const struct timespec& t);

[[nodiscard]] FileStamp stamp_of(const std::filesystem::path& path);
// The file a read of `path` reaches: a link is followed.
[[nodiscard]] FileStamp followed_stamp_of(const std::filesystem::path& path);
// `name` in the open folder `folder` (AT_FDCWD: relative to the current one).
[[nodiscard]] FileStamp stamp_at(int folder, const char* name);
// The stamp of what `status` describes.
[[nodiscard]] FileStamp stamp_from(const struct stat& status);

// A stamp as an opaque text, for a question of consent to carry to the
// page and the page's answer to carry back: the command that acts on the
// answer replaces the file only while it still matches the stamp the
// question was asked with. Reading gives none for any text that is not one
// such token (also one with a field out of range or anything after it).
[[nodiscard]] std::string stamp_token(const FileStamp& stamp);
[[nodiscard]] std::optional<FileStamp> parse_stamp_token(std::string_view token);

// The stamp of a file that held still while the client read it whole: the
// one taken before the read, found again after it (the same file, size,
// times and mode; any write moves the change time, also one whose
// modification time a tool put back). A baseline of bytes the client read
// and uploaded is made from one, so it names those bytes and never the
// disk as it was found later.
//
//   const FileStamp before = followed_stamp_of(path);
//   ... read and hash the bytes ...
//   auto read = ReadStamp::held_still(before, followed_stamp_of(path));   // none: changed meanwhile
class ReadStamp {
 public:
  // None when `after` is not `before`, or `before` names no regular file.
  [[nodiscard]] static std::optional<ReadStamp> held_still(const FileStamp& before, const FileStamp& after);
  // The file after a mode change of the client's own, `before` and `after`
  // taken around it on the file's descriptor: where `before` is still this
  // stamp (the bytes read are still there) and the change moved nothing
  // but the mode and the change time, the stamp it left; otherwise this
  // one, which the file no longer matches, so it counts as changed.
  [[nodiscard]] ReadStamp after_own_mode_change(const FileStamp& before, const FileStamp& after) const;
  [[nodiscard]] const FileStamp& stamp() const { return stamp_; }
  bool operator==(const ReadStamp&) const = default;

 private:
  explicit ReadStamp(const FileStamp& stamp) : stamp_(stamp) {}
  FileStamp stamp_;
};

// Bytes the client read whole and uploaded: the second source of a
// baseline (the first is bytes it wrote). `path` is workspace-relative,
// `revision` the server's for those bytes (below 1: the recorded one
// kept), `content_hash` theirs (core/content_hash.h).
struct UploadedContent {
  std::string path;
  std::int32_t revision = 0;
  ReadStamp read;
  std::string content_hash;
};

// Bytes the client read whole while the file held still and whose SHA-256,
// taken in the same read, is the server's hash of the file at `revision`:
// the third source of a baseline, for a file another program (the engine
// plug-in) wrote from the server. Made only by `matching`, which compares
// the two hashes, so a file whose bytes are not the server's keeps its
// baseline.
class ServerMatchedContent {
 public:
  // None when the hashes differ (letter case aside), the server gave none,
  // or `revision` is below 1.
  [[nodiscard]] static std::optional<ServerMatchedContent> matching(std::string path, std::int32_t revision,
                                                                    const ReadStamp& read, std::string content_hash,
                                                                    std::string_view read_sha256,
                                                                    std::string_view server_sha256);
  [[nodiscard]] const UploadedContent& content() const { return content_; }

 private:
  explicit ServerMatchedContent(UploadedContent content) : content_(std::move(content)) {}
  UploadedContent content_;
};

}  // namespace quarvell
