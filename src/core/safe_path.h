// The one safe way to turn a workspace-relative path (from the page, the
// server or a local tool) into a file-system path, and the checks of a
// workspace folder itself. Every module that writes, reads or removes
// workspace files goes through here.
//
//   auto path = safe_join(workspace, "Content/Hero.uasset");   // InvalidPath on escape
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.h"
#include "core/file_stamp.h"

namespace quarvell {

// `relative` (from the page, the server or a local tool) below `base`, in
// canonical form; InvalidPath when it is empty, holds a zero byte, is
// absolute, climbs with "..", or leads out of the base (also through a
// symbolic link, a dangling one included).
Result<std::filesystem::path> safe_join(const std::filesystem::path& base, std::string_view relative);

// `safe_join` of many paths below one base, which is made canonical once
// (the paths are still resolved one by one). Safe to share between threads.
class SafeJoiner {
 public:
  explicit SafeJoiner(const std::filesystem::path& base);
  [[nodiscard]] Result<std::filesystem::path> operator()(std::string_view relative) const;
  // A file of the workspace's content: also refuses the root itself and
  // anything inside its own state folder (".quarvell" at the root), which a
  // listed path from the server or the page must never overwrite or remove.
  [[nodiscard]] Result<std::filesystem::path> content(std::string_view relative) const;
  // `content` with the last name kept as it is (its folder made canonical):
  // what removing `relative` must unlink, a link itself rather than the file
  // it names.
  [[nodiscard]] Result<std::filesystem::path> entry(std::string_view relative) const;

 private:
  friend class EntryJoiner;
  Result<std::filesystem::path> base_;
};

// SafeJoiner's answers for the many paths of one pass over a workspace (a
// question of consent, a sync's look at every file), each folder made
// canonical once rather than once per path, and each with what stands at
// it. A name that is no link, in a folder already made canonical, is that
// folder and the name; a link, and a path of any other form, goes through
// SafeJoiner whole. Meant for one pass on one thread: a folder swapped for
// a link after its first look is taken as it was (the guarded step, which
// opens folders from the root without following links, refuses it then).
class EntryJoiner {
 public:
  explicit EntryJoiner(SafeJoiner join) : join_(std::move(join)) {}
  explicit EntryJoiner(const std::filesystem::path& base) : join_(base) {}

  struct Entry {
    std::filesystem::path path;
    int error = 0;           // of the look at it: ENOENT when nothing stands there
    struct stat status {};  // what stands there, when `error` is 0

    // What the look saw, as a stamp.
    [[nodiscard]] FileStamp stamp() const;
  };
  // SafeJoiner::entry, with the status of the entry itself (no link followed).
  [[nodiscard]] Result<Entry> entry(std::string_view relative);
  // SafeJoiner::content, with the status of what it names (links followed).
  [[nodiscard]] Result<Entry> content(std::string_view relative);

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  // The entry of a path whose name is no link, looked at: the same for
  // `entry` and `content`. None: the path goes through SafeJoiner whole.
  std::optional<Entry> by_folder(std::string_view relative);
  // The canonical form of a folder of such paths; none when its paths go
  // through SafeJoiner whole.
  const std::optional<std::filesystem::path>& folder(std::string_view relative);

  SafeJoiner join_;
  std::unordered_map<std::string, std::optional<std::filesystem::path>, TextHash, std::equal_to<>> folders_;
};

// A text (a user name, a server and user name, a workspace id) that becomes
// part of one file name in a folder of ours: "/" and NUL, which cannot stand
// in a name, become "_", so that a text read from a settings or state file
// never names a file in another folder. That alone is not one to one ("a/b"
// and "a_b" give one part): texts that must never share a file (an
// account's name) go through percent_escaped first.
//
// A name holds at most 255 bytes, and the one file writer adds
// ".tmp-{run}-{n}" to it for its temporary. A part of up to
// kFileNamePartKept bytes stays as it is: that is the most any name of ours
// could hold and still be written (the shortest wrapper, "config_" and
// ".toml", with the temporary's suffix), so every file stored under such a
// name keeps it. A longer part (a user name of hundreds of characters from a
// server) could never name a file: it becomes its first bytes (whole UTF-8
// sequences, at most kFileNamePartHead) and "-" and the SHA-256 of the whole
// text in hex, short enough for every wrapper and suffix, and two texts that
// share those first bytes still name two files. A shorter text that has
// that very form (at most kFileNamePartHead bytes, "-" and 64 lower-case hex
// digits) is bounded too, so that it never names the file of a longer one.
inline constexpr std::size_t kFileNamePartKept = 204;
inline constexpr std::size_t kFileNamePartHead = 64;
std::string file_name_part(std::string_view text);

// `text` with "%", "/", NUL and every byte of `also` written as "%" and two
// upper-case hex digits: one to one (two texts stay two), without a "/" or
// a NUL, and unchanged when it holds none of those bytes. `also` names a
// byte a caller joins parts with, so that the join stays one to one too.
std::string percent_escaped(std::string_view text, std::string_view also = {});

// SafeJoiner::content's checks that need no look at the disk: not empty,
// no zero byte, not absolute, no "..", not the root itself nor inside its
// state folder. For a path the joiner took once and that is read back
// where nothing is opened by it.
bool lexically_content(std::string_view relative);

// A one-off form of the joiner's content check.
Result<std::filesystem::path> safe_content_path(const std::filesystem::path& root, std::string_view relative);

// A workspace folder as every command keeps it: `folder` without "."
// names and without repeated or trailing separators, so that "/work/L/" and
// "/work/L/." are "/work/L" and a test of the folder itself (is it a
// symbolic link?) sees the folder, not the one a link names. Nothing is
// resolved: ".." stays.
std::filesystem::path lexical_folder(const std::filesystem::path& folder);

// The workspace folder a command may bind, create, watch or delete: the
// lexical form of `folder`. InvalidPath when it is empty or relative (it
// would mean wherever the client runs), holds "..", or is the file-system
// root, the home folder or a folder above it, also when reached through a
// symbolic link: removing such a workspace would take the user's files
// with it. `home` is none when the home folder is unknown.
Result<std::filesystem::path> workspace_root(std::string_view folder,
                                             const std::optional<std::filesystem::path>& home);

}  // namespace quarvell
