// The test double in a process of its own, for the tests and benchmarks
// that measure the client's memory: what the double holds is not counted.
// Call it before this process starts any thread of its own (fork).
//
//   auto child = quarvell::testing::fork_server(2, [](fake_server::FakeServer& server) {
//     ... fill the world ...
//     return std::to_string(server.port()) + " " + server.fingerprint();
//   });
//   std::istringstream(child.reply) >> port >> fingerprint;
//   ...
//   child.stop();
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "fake_server/fake_server.h"

namespace quarvell::testing {

struct ForkedServer {
  pid_t pid = -1;
  int keep_alive = -1;  // closing it tells the child to stop
  std::string reply;    // the line the setup returned; empty when the child failed

  // Stops the child and waits for it.
  void stop() {
    if (keep_alive >= 0) ::close(keep_alive);
    keep_alive = -1;
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    pid = -1;
  }
};

// Starts the double with `threads` threads in a child process, runs
// `setup` on it there and hands its one line (no line break) back.
template <class Setup>
ForkedServer fork_server(int threads, Setup setup) {
  int ready[2];
  int alive[2];
  if (::pipe(ready) != 0 || ::pipe(alive) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(alive[1]);
    // The measured runs send gigabytes: the log keeps none of their bodies.
    auto server = fake_server::FakeServer::start({.threads = threads, .log_request_bodies = false});
    if (!server) ::_exit(2);
    const std::string line = setup(**server) + "\n";
    if (::write(ready[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(3);
    char byte;
    while (::read(alive[0], &byte, 1) > 0) {
    }
    // Destroyed, not only stopped: what the double stored on disk goes.
    server->reset();
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(alive[0]);
  ForkedServer child;
  child.pid = pid;
  child.keep_alive = alive[1];
  std::string text;
  char buffer[512];
  for (ssize_t n; text.find('\n') == std::string::npos && (n = ::read(ready[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(ready[0]);
  child.reply = text.substr(0, text.find('\n'));
  return child;
}

}  // namespace quarvell::testing
