// A workspace file whose baseline matches its bytes but not its time, and
// which is large: whether it is an edit is known only by reading all of it,
// which gives a test (with testing::OnFirstRead) the moment to change it while
// the client judges it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/content_hash.h"
#include "files/snapshots.h"

namespace quarvell::testing {

// Zeros, sparse: no disk is used, and reading them still takes a while.
inline constexpr off_t kJudgedBytes = off_t{256} << 20;

inline void make_judged_by_bytes(const std::filesystem::path& root, const std::string& path, std::int32_t revision) {
  const std::filesystem::path file = root / path;
  std::filesystem::create_directories(file.parent_path());
  std::filesystem::create_directories(root / ".quarvell");
  std::filesystem::remove(file);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, kJudgedBytes), 0);
  ::close(fd);
  struct stat status {};
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  const auto hash = content_hash_of_file(file);
  ASSERT_TRUE(hash.has_value());
  ASSERT_TRUE(files::record_written_files(root, {{path, revision, status, *hash}}).has_value());
  const struct timespec times[2] = {{0, UTIME_OMIT}, {status.st_mtim.tv_sec - 100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// Writes `text` over the file's first bytes: a save of the user's that
// keeps the size.
inline void write_at_start(const std::filesystem::path& file, const std::string& text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)!::pwrite(fd, text.data(), text.size(), 0);
  ::close(fd);
}

}  // namespace quarvell::testing
