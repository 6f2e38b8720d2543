// Replacing a file's whole contents so that a reader, or the next start after
// a crash, sees either the old file or the new one, never a truncated one.
//
//   replace_file(root / ".quarvell/snapshots.json", text);
//
// The text goes to `temporary` (created afresh, never through a link planted
// at that name), is flushed to disk and renamed over `target`; the folder is
// flushed too so the rename survives a power cut. On every failure the
// temporary is removed and `target` is left as it was. Callers serialise the
// writes of one target (two writers of one temporary name would collide).
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.h"

namespace quarvell {

struct ReplaceOptions {
  // Permission bits of the new file, umask applied. With `exact` the bits are
  // set as given whatever the umask (private files: 0600).
  mode_t mode = 0644;
  bool exact = false;
};

[[nodiscard]] Result<void> replace_file(const std::filesystem::path& target, const std::filesystem::path& temporary,
                                        std::string_view contents, ReplaceOptions options = {});

// Opens a new file of our own at `path` for writing (`access`: O_WRONLY or
// O_RDWR), close-on-exec, `mode` before the umask: the one open of every
// temporary and part file. It is always created afresh (O_EXCL) and never
// through a link (O_NOFOLLOW): whatever stands at that name, the leftover
// of a killed run whose process id came back or a link planted there, is
// unlinked first and never followed; a folder there fails with EEXIST.
// The descriptor, or -1 with errno set.
[[nodiscard]] int open_new_file(const std::filesystem::path& path, mode_t mode, int access = O_WRONLY);
// The same for `name` in the open folder `folder` (AT_FDCWD: the current
// one), so that a folder swapped for a link since it was opened is not
// followed.
[[nodiscard]] int open_new_file_at(int folder, const std::filesystem::path& name, mode_t mode, int access = O_WRONLY);

// Writes all of `contents` to `fd`, again after an interruption or a
// partial write: 0, or the errno of the write that failed.
[[nodiscard]] int write_fully(int fd, std::string_view contents);

// The temporary `target` is written through: "<name>.tmp-<run>-<n>" beside
// it, <n> counting the temporaries of this process, so two writers (threads
// or processes) never share one and a leftover names the run that made it
// (core/leftovers.h: a later run clears those of ended runs that recorded
// the folder; whoever makes one notes its folder first).
std::filesystem::path temporary_beside(const std::filesystem::path& target);

// replace_file through temporary_beside(target), the target's folder noted
// as a place of this run first (note_run_place).
[[nodiscard]] Result<void> replace_file(const std::filesystem::path& target, std::string_view contents,
                                        ReplaceOptions options = {});

}  // namespace quarvell
