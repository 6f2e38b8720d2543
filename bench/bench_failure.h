// A benchmark that meets a failure stops there: it names what failed and
// exits with status 1, so that no figure of a failed run is printed and
// scripts/bench.sh counts the benchmark as failed.
//
//   if (!done) quarvell::bench::fail("check-in: " + error_message(done.error()));
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace quarvell::bench {

[[noreturn]] inline void fail(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, message.c_str());
  std::exit(1);
}

}  // namespace quarvell::bench
