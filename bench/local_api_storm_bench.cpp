// The local API's "/health" under a storm of connects from another process,
// beside the same probe without the storm in the same run: the storm opens
// connections (no token needed) as fast as it can or at a given rate, holds
// each one open, sending nothing or a request, and lets go of its oldest
// when it holds 512; the probe asks "/health" on a fresh connection every
// 20 ms and times the answer (connect to last byte). Reports the probe's
// min / median / max in each phase, the storm's connects per second, and
// how many of its connections the service closed or refused. A probe not
// answered within 30 s (or answered otherwise) fails the benchmark: its
// figures would leave out the slowest answer of all.
//
//   bench_local_api_storm [seconds per phase] [connects per second] [what each sends]
//     defaults: 10, 0 (as fast as it can), silent; also health (a whole
//     "/health" request), api (a request without the token), partial (half
//     a head), slowbody (with the token, the head of a snapshot report and
//     then its body at a byte every 5 s on each of 260 connections, a
//     closed one opened again at the next byte; the rate is not used)
//   The smoke run (bench_run.h) defaults to 1 s per phase.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_run.h"
#include "local_api/server.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int connect_to(std::uint16_t port, bool blocking) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One "/health" on a fresh connection: seconds from the connect to the
// last byte of the answer, or what went wrong (none within 30 s, a refused
// connection, another answer).
struct Probe {
  double seconds = 0;
  std::string failure;  // empty: answered
};

Probe probe(std::uint16_t port) {
  const auto start = Clock::now();
  const int fd = connect_to(port, true);
  if (fd < 0) return {0, std::string("the connection was refused: ") + std::strerror(errno)};
  const std::string request =
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return {0, "the request could not be sent"};
  }
  std::string reply;
  char buffer[512];
  bool timed_out = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const double left = 30 - seconds_since(start);
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left * 1000)) <= 0) {
      timed_out = true;
      break;
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (reply.starts_with("HTTP/1.1 200") && reply.ends_with("\r\n\r\nok")) return {seconds_since(start), {}};
  if (timed_out) return {0, "no whole answer within 30 s (" + std::to_string(reply.size()) + " bytes came)"};
  return {0, reply.empty() ? "the connection was closed without an answer"
                           : "answered \"" + reply.substr(0, reply.find('\r')) + "\", not the service's \"ok\""};
}

// Probes every 20 ms for `seconds`: the time of each. Every probe counts: one
// not answered ends the benchmark (left out, the figures would show the
// service faster than it was).
quarvell::bench::Figure probe_for(const std::string& name, std::uint16_t port, double seconds) {
  std::vector<double> times;
  const auto start = Clock::now();
  while (seconds_since(start) < seconds) {
    const double begun = seconds_since(start);
    const Probe answer = probe(port);
    if (!answer.failure.empty()) {
      char when[64];
      std::snprintf(when, sizeof when, " (begun %.1f s into the phase)", begun);
      quarvell::bench::fail(name + ": probe " + std::to_string(times.size() + 1) + when +
                            " not measured: " + answer.failure);
    }
    times.push_back(answer.seconds);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  quarvell::bench::Figure figure(name, static_cast<int>(times.size()), "s");
  for (const double t : times) figure.add(t);
  return figure;
}

// The storm, in a process of its own: connects for `seconds`, then writes
// "<connects> <closed by the service>" to stdout. Each connection sends
// `say` (nothing when empty) and is held.
int storm(std::uint16_t port, double seconds, double rate, const std::string& say) {
  std::deque<int> held;
  std::size_t connects = 0;
  std::size_t closed = 0;
  const auto reap = [&](int fd) {
    // Closed (or refused) by the service: the peer's end, or a reset.
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++closed;
    ::close(fd);
  };
  const auto start = Clock::now();
  if (rate < 0) {
    // Slow bodies: `say` is a head; each held connection then gets a byte
    // of its body every 5 s, and one the service answered or closed is
    // opened again.
    constexpr std::size_t kHeld = 260;
    std::vector<int> slow;
    while (seconds_since(start) < seconds) {
      std::vector<int> kept;
      for (const int fd : slow) {
        char byte = 0;
        const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        const bool open = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        if (open && ::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
          kept.push_back(fd);
        } else {
          ++closed;
          ::close(fd);
        }
      }
      slow.swap(kept);
      while (slow.size() < kHeld) {
        const int fd = connect_to(port, false);
        if (fd < 0) break;
        ++connects;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 1000) > 0) (void)::send(fd, say.data(), say.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        slow.push_back(fd);
      }
      const double left = seconds - seconds_since(start);
      if (left > 0) std::this_thread::sleep_for(std::chrono::duration<double>(std::min(5.0, left)));
    }
    for (const int fd : slow) ::close(fd);
    std::printf("%zu %zu\n", connects, closed);
    return 0;
  }
  while (seconds_since(start) < seconds) {
    if (rate > 0 && static_cast<double>(connects) >= rate * seconds_since(start)) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    const int fd = connect_to(port, false);
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      continue;
    }
    ++connects;
    if (!say.empty()) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 1000) > 0) (void)::send(fd, say.data(), say.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    held.push_back(fd);
    if (held.size() > 512) {
      reap(held.front());
      held.pop_front();
    }
  }
  for (const int fd : held) reap(fd);
  std::printf("%zu %zu\n", connects, closed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quarvell;
  if (argc == 6 && std::string(argv[1]) == "--storm") {
    return storm(static_cast<std::uint16_t>(std::atoi(argv[2])), std::atof(argv[3]), std::atof(argv[4]), argv[5]);
  }
  const double seconds = argc > 1 ? std::atof(argv[1]) : quarvell::bench::smoke() ? 1 : 10;
  const double rate = argc > 2 ? std::atof(argv[2]) : 0;
  const std::string mode = argc > 3 ? argv[3] : "silent";
  state::AppState initial;
  auto service =
      local_api::LocalApiServer::start({.state = std::make_shared<state::SharedAppState>(std::move(initial))}).value();
  const std::uint16_t port = service->port();
  std::printf("bench_local_api_storm: %.0f s per phase, storm of %s connections at %s, %u hardware threads, load %s\n",
              seconds, mode.c_str(),
              mode == "slowbody" ? "a byte every 5 s"
              : rate > 0         ? (std::to_string(static_cast<long>(rate)) + "/s").c_str()
                                 : "full speed",
              std::thread::hardware_concurrency(), quarvell::bench::load_average().c_str());

  const auto quiet = probe_for("/health, quiet", port, seconds);

  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  std::string say;
  if (mode == "health") say = "GET /health HTTP/1.1\r\n" + host + "\r\n";
  if (mode == "api") say = "GET /api/repositories HTTP/1.1\r\n" + host + "\r\n";
  if (mode == "partial") say = "GET /health HTTP/1.1\r\n";
  if (mode == "slowbody") {
    say = "POST /local/snapshot-synced HTTP/1.1\r\n" + host + "x-local-token: " + service->token() +
          "\r\nContent-Length: 1000000\r\n\r\n";
  }
  const double storm_rate = mode == "slowbody" ? -1 : rate;
  quarvell::bench::Program storm_process(
      {argv[0], "--storm", std::to_string(port), std::to_string(seconds), std::to_string(storm_rate), say},
      {.piped = STDOUT_FILENO});
  // The storm's first moments (the service's queue filling) are part of
  // what is measured.
  const auto stormy = probe_for("/health, under storm", port, seconds);
  const std::string counts = storm_process.read_all();
  const int status = storm_process.wait();
  unsigned long long connects = 0, closed = 0;
  if (status != 0 || std::sscanf(counts.c_str(), "%llu %llu", &connects, &closed) != 2)
    quarvell::bench::fail("the storm's process failed");

  const auto row = [](const quarvell::bench::Figure& f) {
    std::printf("  %-22s min / median / max %s   (%d probes, every one answered)\n", f.what().c_str(),
                f.spread(4).c_str(), f.asked());
  };
  row(quiet);
  row(stormy);
  std::printf("  storm: %.0f connects/s, %llu of %llu closed or refused by the service; max ratio %.1f (goal: "
              "under storm max < 1 s)\n",
              static_cast<double>(connects) / seconds, closed, connects, stormy.stats().max / quiet.stats().max);
  std::printf("  load after: %s\n", quarvell::bench::load_average().c_str());
  return 0;
}
