// The runner every benchmark reports through (bench_run.h): its figures
// come from every run asked for, measured whole, or the benchmark fails
// (status 1, a message naming what was not measured), whatever the size of
// the run (the smoke runs go through the same steps).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "bench_run.h"

namespace {

using quarvell::bench::Figure;
using quarvell::bench::MemoryRuns;

TEST(BenchRunTest, AFigureOfEveryRunGivesMinMedianAndMax) {
  Figure took("list_files", 4, "ms");
  for (const double ms : {12.0, 10.0, 30.0, 11.0}) took.add(ms);
  const auto stats = took.stats();
  EXPECT_EQ(stats.min, 10.0);
  EXPECT_EQ(stats.median, 11.5);
  EXPECT_EQ(stats.max, 30.0);
  EXPECT_EQ(took.spread(1), "10.0 / 11.5 / 30.0 ms");
  EXPECT_EQ(took.values().size(), 4U);
}

// A loopback listener that takes connections and never answers them: the
// service under a storm, as a probe meets it.
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      quarvell::bench::fail("cannot listen on loopback");
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// One request whose answer is waited for `limit_ms`: the milliseconds it
// took, or none when no answer came (a run that did not finish).
std::optional<double> ask(std::uint16_t port, int limit_ms) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::optional<double> took;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, "GET /health HTTP/1.1\r\n\r\n", 24, MSG_NOSIGNAL) == 24) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, limit_ms) > 0) took = 1.0;
  }
  ::close(fd);
  return took;
}

// Three probes, each recorded as it ends; the second meets a service that
// never answers. The benchmark's end: its figures printed.
void probes_with_one_unanswered() {
  const SilentListener silent;
  Figure probes("/health, under storm", 3, "ms");
  for (int k = 0; k < 3; ++k) {
    if (k == 1) {
      const auto answer = ask(silent.port(), 50);
      if (!answer) probes.missed("no answer within 50 ms");
      probes.add(*answer);
    } else {
      probes.add(2.0 + k);
    }
  }
  std::printf("%s\n", probes.spread().c_str());
  std::exit(0);
}

struct Case {
  const char* name;
  std::function<void()> benchmark;
  const char* message;  // what stderr must say
};

class BenchRunFails : public ::testing::TestWithParam<Case> {};

// Each case is a benchmark whose runs were not all measured whole: it must
// end with status 1 and a message, never print its figures and end with 0.
TEST_P(BenchRunFails, EndsWithStatusOneNamingWhatWasNotMeasured) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        GetParam().benchmark();
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), GetParam().message);
}

const Case kCases[] = {
    {"ARunThatDoesNotFinish", probes_with_one_unanswered,
     "/health, under storm: run 2 of 3 not measured: no answer within 50 ms"},
    {"FewerRunsThanAsked",
     [] {
       // A loop that leaves out the runs it could not measure.
       Figure took("sync", 5, "s");
       for (const double s : {1.0, 2.0, 3.0, 4.0}) took.add(s);
       std::printf("%s\n", took.spread().c_str());
     },
     "sync: 4 of 5 runs measured; no figure is given from fewer runs than asked for"},
    {"PerRunValuesOfFewerRuns",
     [] {
       Figure ratio("client / curl", 2);
       ratio.add(0.9);
       (void)ratio.values();
     },
     "client / curl: 1 of 2 runs measured"},
    {"AValueThatIsNotANumber",
     [] {
       // A page mark that was never set.
       Figure shown("first screen", 2, "ms");
       shown.add(std::numeric_limits<double>::quiet_NaN());
     },
     "first screen: run 1 of 2 not measured: its value is not a number"},
    {"AnEndlessRatio",
     [] {
       Figure ratio("question / look", 1);
       ratio.add(1.0 / std::atof("0"));
     },
     "question / look: run 1 of 1 not measured: its value is not a number"},
    {"MoreRunsThanAsked",
     [] {
       Figure took("clone", 1, "s");
       took.add(1.0);
       took.add(2.0);
     },
     "clone: run 2 given, but only 1 were asked for"},
    {"NoRunAskedFor", [] { Figure took("scan", 0, "ms"); }, "scan: asked for 0 runs; a figure needs at least one"},
    {"MadeToMissByTheEnvironment",
     [] {
       ::setenv("QUARVELL_BENCH_MISS", "2", 1);
       Figure first("read", 1, "ms");
       first.add(1.0);
       Figure second("write", 3, "ms");
       second.add(1.0);
     },
     "write: run 1 of 3 not measured: made to miss by QUARVELL_BENCH_MISS"},
    {"AMemoryRunThatDidNotDoItsWork",
     [] {
       MemoryRuns installs("install", 2);
       installs.measure([] { return true; }, [](bool) { return std::string(); });
       installs.measure([] { return false; },
                        [](bool installed) { return installed ? std::string() : std::string("the install failed"); });
       std::printf("%s\n", installs.summary().c_str());
     },
     "install, peak above start: run 2 of 2 not measured: the install failed"},
    {"TooFewRunsOptions",
     [] {
       char program[] = "bench";
       char flag[] = "--runs";
       char value[] = "0";
       char* argv[] = {program, flag, value, nullptr};
       (void)quarvell::bench::run_options(3, argv);
     },
     "--runs must be at least 1"},
};

INSTANTIATE_TEST_SUITE_P(Runs, BenchRunFails, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace
