// The bounds against a hostile local process or server, at their real
// values (the test suite checks the same bounds with small ones):
//   - the browser shell: 16 posts of 60 MB without the token, 1,000
//     connections that drip half a request head, and the threads they hold;
//   - the command pool: threads kept after 200 parallel slow calls;
//   - replies held in memory: a 1 GB sign-in reply and an endless chunked
//     one, against the sign-in endpoint's cap.
// Prints the memory and thread figures before and after each, min / median
// / max of `--runs` runs (5) of each attack. Every attack must be made whole
// and meet its bound's answer (each post refused, each connection opened,
// each call done, each reply stopped at the cap), else the benchmark fails:
// its figures would be of a smaller attack. The smoke run (bench_run.h): 2
// posts of 2 MB, 20 connections against a request limit of 1 s, 20 calls of
// 50 ms, the same two replies, one run each.
//
//   bench_limits [--runs N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_run.h"
#include "api/api_client.h"
#include "api/pin_store.h"
#include "main/task_pool.h"
#include "platform/browser_shell.h"
#include "support/process_memory.h"

namespace {

using namespace quarvell;
using Clock = std::chrono::steady_clock;
using bench::smoke;

long rss_mib() { return static_cast<long>(bench::resident_bytes() >> 20); }
long peak_mib() { return static_cast<long>(bench::peak_resident_bytes() >> 20); }
long threads() {
  long n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

using bench::Figure;

// The figures of every run of each attack.
struct ShellFigures {
  Figure post_peak, drip_threads, drip_closed_at_once, drip_still_open, drip_ended_after;
  explicit ShellFigures(int runs)
      : post_peak("posts without the token, peak resident memory", runs, "MiB"),
        drip_threads("dripping connections, threads while held", runs),
        drip_closed_at_once("dripping connections closed at once", runs),
        drip_still_open("dripping connections still open after the limit", runs),
        drip_ended_after("dripping connections, all ended after", runs, "s") {}
};

// One run of the browser shell's attacks on a shell of its own.
void browser_shell_run(ShellFigures& figures, long& rss_before, long& threads_before) {
  platform::BrowserShellOptions options;
  if (smoke()) options.request_timeout = std::chrono::seconds(1);
  auto started = platform::BrowserShell::start(std::move(options));
  if (!started) quarvell::bench::fail("the browser shell cannot start");
  auto& shell = *started;
  shell->set_call_handler([](platform::PageCall call) { call.reply.resolve("null"); });
  std::thread loop([&] { shell->run({}); });
  const std::uint16_t port = shell->port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";

  // 16 posts of 60 MB without the token, at once.
  const int posts = smoke() ? 2 : 16;
  const int post_mb = smoke() ? 2 : 60;
  bench::reset_peak_resident();
  rss_before = rss_mib();
  std::vector<std::thread> posters;
  std::atomic<long> refused{0};
  std::atomic<long> unconnected{0};
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i < posts; ++i) {
    posters.emplace_back([&] {
      const int fd = connect_to(port);
      if (fd < 0) {
        ++unconnected;
        return;
      }
      std::string head = "POST /__quarvell/invoke HTTP/1.1\r\n" + host +
                         "Content-Length: " + std::to_string(post_mb << 20) + "\r\n\r\n";
      bool sent = send_all(fd, head);
      for (int k = 0; sent && k < post_mb; ++k) sent = send_all(fd, chunk);
      char answer[16] = {};
      if (::recv(fd, answer, sizeof answer - 1, 0) > 0 && std::string_view(answer).starts_with("HTTP/1.1 403"))
        ++refused;
      ::close(fd);
    });
  }
  for (auto& t : posters) t.join();
  if (unconnected.load() != 0)
    figures.post_peak.missed(std::to_string(unconnected.load()) + " of " + std::to_string(posts) +
                             " posts could not connect");
  if (refused.load() != posts)
    figures.post_peak.missed(std::to_string(posts - refused.load()) + " of " + std::to_string(posts) +
                             " posts without the token were not answered 403");
  figures.post_peak.add(static_cast<double>(peak_mib()));

  // 1,000 connections that send half a head and then nothing.
  const int dripping = smoke() ? 20 : 1000;
  threads_before = threads();
  std::vector<int> drips;
  for (int i = 0; i < dripping; ++i) {
    const int fd = connect_to(port);
    if (fd < 0)
      figures.drip_threads.missed("dripping connection " + std::to_string(i + 1) + " of " + std::to_string(dripping) +
                                  " could not connect");
    drips.push_back(fd);
    if (!send_all(fd, "GET / HTTP/1.1\r\n" + host))
      figures.drip_threads.missed("dripping connection " + std::to_string(i + 1) + " could not send its half head");
  }
  const auto started_at = Clock::now();
  // Give the shell time to take every connection in, then count.
  std::this_thread::sleep_for(smoke() ? std::chrono::milliseconds(200) : std::chrono::milliseconds(2000));
  long closed_at_once = 0;
  for (int fd : drips) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) ++closed_at_once;
  }
  figures.drip_threads.add(static_cast<double>(threads()));
  figures.drip_closed_at_once.add(static_cast<double>(closed_at_once));
  // Then wait for the shell's request time limit to end the rest.
  long still_open = 0;
  for (int fd : drips) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60'000) <= 0) ++still_open;
  }
  figures.drip_still_open.add(static_cast<double>(still_open));
  figures.drip_ended_after.add(std::chrono::duration<double>(Clock::now() - started_at).count());
  for (int fd : drips) ::close(fd);
  shell->stop(0);
  loop.join();
  shell.reset();
}

struct PoolFigures {
  Figure during, kept;
  explicit PoolFigures(int runs)
      : during("command pool, threads during the calls", runs), kept("command pool, workers kept after", runs) {}
};

void task_pool_run(PoolFigures& figures, long& before) {
  before = threads();
  app::TaskPool pool;
  std::atomic<int> done{0};
  const int calls = smoke() ? 20 : 200;
  for (int i = 0; i < calls; ++i) {
    pool.submit([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(smoke() ? 50 : 300));
      ++done;
    });
  }
  const long during = threads();
  pool.wait_idle();
  if (done.load() != calls)
    figures.during.missed("the command pool did " + std::to_string(done.load()) + " of " + std::to_string(calls) +
                          " calls");
  figures.during.add(static_cast<double>(during));
  figures.kept.add(static_cast<double>(pool.workers()));
}

// A loopback server whose one reply is `head` and then `body_bytes` bytes
// (chunked when `chunked`), sent until the client stops reading.
class ReplyServer {
 public:
  ReplyServer(bool chunked, std::uint64_t body_bytes) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, chunked, body_bytes] {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char scrap[65536];
      (void)::recv(c, scrap, sizeof scrap, 0);
      const std::string piece(1 << 20, 'a');
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
      head += chunked ? "Transfer-Encoding: chunked\r\n\r\n3\r\n{\"a\r\n"
                      : "Content-Length: " + std::to_string(body_bytes) + "\r\n\r\n{\"a";
      bool ok = send_all(c, head);
      for (std::uint64_t sent = 3; ok && (chunked || sent < body_bytes); sent += piece.size()) {
        ok = chunked ? send_all(c, std::string(size) + piece + "\r\n") : send_all(c, piece);
      }
      ::close(c);
    });
  }
  ~ReplyServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

struct ReplyFigures {
  Figure seconds, peak;
  std::string refusal;
  ReplyFigures(const std::string& what, int runs)
      : seconds("sign-in reply, " + what + ", stopped after", runs, "s"),
        peak("sign-in reply, " + what + ", peak resident memory", runs, "MiB") {}
};

void reply_cap_run(const std::shared_ptr<api::HttpEngine>& engine, bool chunked, ReplyFigures& figures, long& before) {
  ReplyServer server(chunked, std::uint64_t{1} << 30);
  bench::reset_peak_resident();
  before = rss_mib();
  const auto t0 = Clock::now();
  api::ApiClient client(engine, server.url());
  auto reply = client.send(api::EndpointCall(api::Endpoint::AuthLogin), api::RequestBody::json("{}"));
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // Only the cap's own refusal is the figure: an acceptance breaks the
  // bound, and another failure ended the reply before the cap was met.
  if (reply) figures.seconds.missed("accepted, past the cap");
  figures.refusal = error_message(reply.error());
  if (figures.refusal.find("exceeds") == std::string::npos)
    figures.seconds.missed("it failed before the cap: " + figures.refusal);
  figures.seconds.add(seconds);
  figures.peak.add(static_cast<double>(peak_mib()));
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = bench::run_options(argc, argv, bench::runs(5)).runs;
  std::printf("bounds against hostile peers, %d runs of each (min / median / max), load %s\n", runs,
              bench::load_average().c_str());
  ShellFigures shell(runs);
  long rss_before = 0, threads_before = 0;
  for (int r = 0; r < runs; ++r) browser_shell_run(shell, rss_before, threads_before);
  std::printf("browser shell, %d posts of %d MB without the token, each refused with 403: RSS %ld MiB before "
              "(last run), peak %s during\n",
              smoke() ? 2 : 16, smoke() ? 2 : 60, rss_before, shell.post_peak.spread(0).c_str());
  std::printf("browser shell, %d dripping connections: %s closed at once (over the bound), threads %ld before (last "
              "run), %s while held; %s still open after %s\n",
              smoke() ? 20 : 1000, shell.drip_closed_at_once.spread(0).c_str(), threads_before,
              shell.drip_threads.spread(0).c_str(), shell.drip_still_open.spread(0).c_str(),
              shell.drip_ended_after.spread(1).c_str());

  PoolFigures pool(runs);
  long pool_before = 0;
  for (int r = 0; r < runs; ++r) task_pool_run(pool, pool_before);
  std::printf("command pool, %d parallel slow calls, each done: threads %ld before (last run), %s during, %s workers "
              "kept after\n",
              smoke() ? 20 : 200, pool_before, pool.during.spread(0).c_str(), pool.kept.spread(0).c_str());

  auto engine = api::HttpEngine::create(api::pinned_engine_config(std::make_shared<api::PinStore>()));
  if (!engine) quarvell::bench::fail("no HTTP engine");
  for (const bool chunked : {false, true}) {
    ReplyFigures reply(chunked ? "endless chunked" : "1 GB with its length", runs);
    long before = 0;
    for (int r = 0; r < runs; ++r) reply_cap_run(*engine, chunked, reply, before);
    std::printf("sign-in reply, %s: %s after %s; RSS %ld MiB before (last run), peak %s\n",
                chunked ? "endless chunked" : "1 GB with its length", reply.refusal.c_str(),
                reply.seconds.spread(2).c_str(), before, reply.peak.spread(0).c_str());
  }
  return 0;
}
