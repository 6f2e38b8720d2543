// quarvell-fake-server: the fake server as a program. Prints one line of
// JSON when it is ready to serve, then serves until SIGTERM or SIGINT.
//
//   quarvell-fake-server --seed-demo
//   quarvell-fake-server --port 8443 --files 10000 --folders 100 --size-mix mixed --seed 7
//   quarvell-fake-server --seed-demo --user tess:tess-password:playtester --user new:temp-pass:user:must-change
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_server/control.h"
#include "fake_server/fake_server.h"

namespace fs = quarvell::fake_server;

namespace {

constexpr std::string_view kUsage =
    "usage: quarvell-fake-server [--port N] [--http] [--seed-demo]\n"
    "         [--files N --folders M --size-mix small|mixed|large --seed S]\n"
    "         [--token-lifetime SECONDS] [--threads N] [--discard-chunk-bytes] [--loose-commits]\n"
    "         [--user NAME:PASSWORD:ROLE[:must-change]]... [--control-stdin]\n";

// Exits with 2, where a server that fails to start makes `main` return 1. Being noreturn lets
// callers go on after a check as if it had passed: `number_arg` reads `*value` right after its
// null check.
[[noreturn]] void usage_error(const std::string& message) {
  std::cerr << "quarvell-fake-server: " << message << "\n" << kUsage;
  std::exit(2);
}

std::uint64_t number_arg(const std::string& flag, const char* value) {
  if (value == nullptr) usage_error(flag + " needs a value");
  char* end = nullptr;
  // `end` stops at the first character that is not part of the number, so "80x" leaves it at "x"
  // and is refused. An empty string leaves it on the terminator, which is why `*value` is tested
  // as well.
  const unsigned long long parsed = std::strtoull(value, &end, 10);
  if (*value == '\0' || *end != '\0') usage_error(flag + " needs a number, got " + value);
  return parsed;
}

// NAME:PASSWORD:ROLE[:must-change]; none of the three may be empty.
fs::UserSpec user_arg(const char* value) {
  if (value == nullptr) usage_error("--user needs NAME:PASSWORD:ROLE");
  std::vector<std::string> parts;
  std::string_view rest(value);
  // Each colon cuts one part off the front of `rest`, and what follows the last colon is added
  // after the loop. "new:temp-pass:user:must-change" gives three parts here and the fourth below.
  for (std::size_t colon; (colon = rest.find(':')) != std::string_view::npos; rest.remove_prefix(colon + 1))
    parts.emplace_back(rest.substr(0, colon));
  parts.emplace_back(rest);
  // A fourth part counts only when it is exactly "must-change". "a:b:user:x" has four parts but
  // leaves this false, so the size check below refuses it.
  const bool must_change = parts.size() == 4 && parts[3] == "must-change";
  if ((parts.size() != 3 && !must_change) || parts[0].empty() || parts[1].empty() || parts[2].empty())
    usage_error(std::string("--user needs NAME:PASSWORD:ROLE[:must-change], got ") + value);
  return {.username = parts[0], .password = parts[1], .role = parts[2], .must_change_password = must_change};
}

}  // namespace

int main(int argc, char** argv) {
  fs::Options options;
  bool demo = false;
  fs::GeneratedSeed generated;
  std::vector<fs::UserSpec> users;
  bool discard_chunk_bytes = false;
  bool loose_commits = false;
  bool control_stdin = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // The next argument, or null at the end of the command line. An option that takes a value
    // steps over it with `++i`, so that it is not read as an option itself.
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--port") {
      const std::uint64_t port = number_arg(arg, value);
      // Checked before the cast to 16 bits, which would turn 65536 into 0.
      if (port > 65535) usage_error("--port must be at most 65535");
      options.port = static_cast<std::uint16_t>(port);
      ++i;
    } else if (arg == "--http") {
      options.transport = fs::Transport::Http;
    } else if (arg == "--seed-demo") {
      demo = true;
    } else if (arg == "--files") {
      generated.files = number_arg(arg, value);
      ++i;
    } else if (arg == "--folders") {
      generated.folders = number_arg(arg, value);
      ++i;
    } else if (arg == "--seed") {
      generated.seed = number_arg(arg, value);
      ++i;
    } else if (arg == "--size-mix") {
      const std::string mix = value == nullptr ? "" : value;
      if (mix == "small") generated.size_mix = fs::SizeMix::Small;
      else if (mix == "mixed") generated.size_mix = fs::SizeMix::Mixed;
      else if (mix == "large") generated.size_mix = fs::SizeMix::Large;
      else usage_error("--size-mix must be small, mixed or large");
      ++i;
    } else if (arg == "--token-lifetime") {
      options.token_lifetime_seconds = static_cast<std::int64_t>(number_arg(arg, value));
      ++i;
    } else if (arg == "--threads") {
      options.threads = static_cast<int>(number_arg(arg, value));
      ++i;
    } else if (arg == "--user") {
      users.push_back(user_arg(value));
      ++i;
    } else if (arg == "--discard-chunk-bytes") {
      discard_chunk_bytes = true;
      // Set on the options because `start` takes them, whereas the chunk switch is a setting of
      // the state and has to wait until the server exists.
      options.log_request_bodies = false;
    } else if (arg == "--loose-commits") {
      loose_commits = true;
    } else if (arg == "--control-stdin") {
      control_stdin = true;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else {
      usage_error("unknown argument " + arg);
    }
  }

  // Block the stop signals before any thread starts, so that only sigwait
  // below receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // A new thread inherits the mask of the thread that creates it, so the I/O threads made by
  // `start` have both signals blocked too.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto started = fs::FakeServer::start(options);
  if (!started) {
    std::cerr << "quarvell-fake-server: " << started.error() << "\n";
    return 1;
  }
  // The first star opens the expected, the second the unique_ptr inside it, which keeps owning the
  // server until `main` returns.
  fs::FakeServer& server = **started;
  fs::State& state = server.state();
  if (discard_chunk_bytes) state.set_keep_chunk_bytes(false);
  if (loose_commits) state.set_loose_commits(true);

  // Without --seed-demo a generated seed still needs an account to sign in with.
  fs::DemoAccount account;
  if (demo) {
    account = fs::seed_demo(state);
  } else {
    state.add_user({.username = account.username, .password = account.password, .role = "admin"});
  }
  for (const fs::UserSpec& user : users) state.add_user(user);
  // With no files to make, the folder count, the size mix and the seed have no effect.
  if (generated.files > 0)
    fs::seed_generated(state, generated);

  nlohmann::ordered_json ready;
  ready["port"] = server.port();
  ready["fingerprint"] = server.fingerprint();
  ready["base_url"] = server.base_url();
  ready["certificate_pem"] = server.certificate_pem();
  ready["user"] = account.username;
  ready["password"] = account.password;
  // For a client that reaches this server as the vendor's download host too.
  ready["certificate_pem"] = server.certificate_pem();
  // Printed after the seeding, so a client that waits for this line finds the accounts and files
  // in place. `std::endl` flushes, so a parent process reading a pipe gets the line at once.
  std::cout << ready.dump() << std::endl;

  // Control lines until standard input ends; the thread is left to the
  // process's exit, as it may be blocked reading.
  if (control_stdin)
    std::thread([&server] {
      std::string line;
      while (std::getline(std::cin, line)) std::cout << fs::run_control_line(server, line) << std::endl;
    }).detach();

  int received = 0;
  // A signal that came earlier stays pending while it is blocked and is picked up here, so a stop
  // sent during seeding is not lost.
  sigwait(&signals, &received);
  server.stop();
  return 0;
}
