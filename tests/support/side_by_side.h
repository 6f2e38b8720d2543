// Runs pieces of a test at the same moment in processes of their own, as
// two clients working in one folder would: each in a forked child, which
// exits 0 when its piece returned true.
//
//   EXPECT_TRUE(testing::side_by_side({[&] { return update("a"); }, [&] { return update("b"); }}));
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <initializer_list>
#include <vector>

namespace quarvell::testing {

// True when every child ran and its piece returned true.
inline bool side_by_side(std::initializer_list<std::function<bool()>> pieces) {
  std::vector<pid_t> children;
  bool all = true;
  for (const auto& piece : pieces) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(piece() ? 0 : 1);
    if (child < 0) all = false;
    else children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    all = ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0 && all;
  }
  return all;
}

}  // namespace quarvell::testing
