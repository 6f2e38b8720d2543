// The loopback servers' connection layer: the socket's time limits, the
// connection cap in both of its forms, and the connection threads' ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/log.h"
#include "platform/loopback/polled_socket.h"
#include "platform/loopback/server.h"
#include "support/process_memory.h"
#include "support/raw_client.h"
#include "support/returns_within.h"

namespace {

using namespace quarvell;
using namespace quarvell::platform;
using namespace std::chrono_literals;
using quarvell::testing::RawClient;
using Clock = std::chrono::steady_clock;

// ---- the polled socket ---------------------------------------------------------

// Two connected ends; ours is non-blocking, as the server's connections are.
class SocketPair {
 public:
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    ours = fds[0];
    theirs = fds[1];
    ::fcntl(ours, F_SETFL, ::fcntl(ours, F_GETFL) | O_NONBLOCK);
  }
  ~SocketPair() {
    ::close(ours);
    ::close(theirs);
  }
  int ours = -1;
  int theirs = -1;
};

// Reads until the socket fails; how long that took, the failure and how many
// bytes came before it.
struct ReadEnd {
  Clock::duration took;
  boost::system::error_code error;
  std::size_t bytes = 0;
};

ReadEnd read_until_failure(PolledSocket& socket) {
  const auto begun = Clock::now();
  ReadEnd end;
  char buffer[64];
  for (;;) {
    end.bytes += socket.read_some(boost::asio::buffer(buffer), end.error);
    if (end.error) break;
  }
  end.took = Clock::now() - begun;
  return end;
}

TEST(PolledSocket, AReadIsCutOffAtTheIdleLimitOrAtTheDeadlineHoweverSteadilyBytesTrickleIn) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> idle;
    std::optional<std::chrono::milliseconds> deadline;
    std::optional<std::chrono::milliseconds> trickle;  // a byte this often; none: the peer is silent
    std::chrono::milliseconds trickle_for;
    std::chrono::milliseconds cut_at;
  };
  const Case cases[] = {
      {"a silent peer, at the idle limit", 200ms, std::nullopt, std::nullopt, 0ms, 200ms},
      {"a silent peer, at a deadline before the idle limit", 5000ms, 300ms, std::nullopt, 0ms, 300ms},
      {"bytes within the idle limit each time, at the deadline", 5000ms, 400ms, 50ms, 3000ms, 400ms},
      {"bytes within the idle limit each time, no deadline: once they stop", 300ms, std::nullopt, 50ms, 300ms, 500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    PolledSocket socket(pair.ours, c.idle);
    if (c.deadline) socket.set_deadline(Clock::now() + *c.deadline);
    std::atomic<bool> stop{false};
    std::thread peer([&] {
      const auto until = Clock::now() + c.trickle_for;
      while (c.trickle && !stop && Clock::now() < until) {
        (void)::send(pair.theirs, "a", 1, MSG_NOSIGNAL);
        std::this_thread::sleep_for(*c.trickle);
      }
    });
    const ReadEnd end = read_until_failure(socket);
    stop = true;
    peer.join();
    EXPECT_EQ(end.error, boost::asio::error::timed_out) << end.error.message();
    EXPECT_GE(end.took, c.cut_at - 20ms);
    EXPECT_LT(end.took, c.cut_at + 2500ms) << "the wait outlived its limit";
    EXPECT_EQ(end.bytes > 0, c.trickle.has_value());
  }
}

TEST(PolledSocket, AReadBelowTheMinimumPaceIsCutOffAtTheEndOfAPeriodAndOneAtThePaceGoesOn) {
  const PolledSocket::Pace pace{.bytes = 1000, .per = 300ms};
  struct Case {
    const char* name;
    std::size_t burst;  // bytes every 50 ms; 0: the peer is silent
    std::chrono::milliseconds sending_for;
    std::chrono::milliseconds cut_at;
  };
  const Case cases[] = {
      {"a silent peer, at the end of the first period", 0, 0ms, 300ms},
      {"a byte now and then, each within the idle limit: at the end of the first period", 1, 3000ms, 300ms},
      {"bytes at the pace for many periods: at the end of the period in which they stop", 4096, 1200ms, 1200ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    PolledSocket socket(pair.ours, 5000ms);
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::thread peer([&] {
      const std::string burst(c.burst, 'b');
      while (!go) std::this_thread::yield();
      const auto until = Clock::now() + c.sending_for;
      while (c.burst > 0 && !stop && Clock::now() < until) {
        (void)::send(pair.theirs, burst.data(), burst.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(50ms);
      }
    });
    // The pace, the peer and the read begin together.
    const auto before = Clock::now();
    socket.set_minimum_pace(pace);
    go = true;
    const ReadEnd end = read_until_failure(socket);
    stop = true;
    peer.join();
    EXPECT_EQ(end.error, boost::asio::error::timed_out) << end.error.message();
    EXPECT_GE(end.took, c.cut_at - 20ms);
    EXPECT_LT(end.took, c.cut_at + 2500ms) << "the read outlived the pace";
    // When bytes last came: the socket's making, or the last read.
    if (c.burst == 0) EXPECT_LE(socket.heard(), before);
    else EXPECT_GE(socket.heard(), before + std::min<Clock::duration>(end.took, c.sending_for) - 300ms);
  }
}

TEST(PolledSocket, WithoutLimitsAWaitEndsWhenTheSocketIsShutDownAndAWriteNobodyReadsAtTheIdleLimit) {
  {
    SocketPair pair;
    PolledSocket socket(pair.ours, std::nullopt);
    std::thread closer([&] {
      std::this_thread::sleep_for(300ms);
      ::shutdown(pair.ours, SHUT_RDWR);
    });
    const ReadEnd end = read_until_failure(socket);
    closer.join();
    EXPECT_EQ(end.error, boost::asio::error::eof) << end.error.message();
    EXPECT_GE(end.took, 280ms) << "a wait without limits ended before the shut-down";
  }
  {
    SocketPair pair;
    PolledSocket socket(pair.ours, 200ms);
    const std::string piece(64 * 1024, 'x');
    boost::system::error_code ec;
    const auto begun = Clock::now();
    while (!ec) socket.write_some(boost::asio::buffer(piece), ec);
    EXPECT_EQ(ec, boost::asio::error::timed_out) << ec.message();
    EXPECT_LT(Clock::now() - begun, 5s);
  }
}

// ---- the server ------------------------------------------------------------------

LoopbackOptions options_with(std::size_t max_connections, std::optional<std::string> refusal) {
  LoopbackOptions options;
  options.max_connections = max_connections;
  options.refusal = std::move(refusal);
  options.name = "test server";
  options.log_target = logs::kPlatform;
  return options;
}

std::unique_ptr<LoopbackServer> start(LoopbackOptions options, LoopbackServer::Serve serve) {
  auto listening = LoopbackServer::listen(std::move(options));
  if (!listening) throw std::system_error(listening.error());
  (*listening)->serve(std::move(serve));
  return std::move(*listening);
}

// Reads until the caller closes or the server shuts the connection down.
void read_to_end(PolledSocket& socket) {
  char scrap[256];
  boost::system::error_code ec;
  while (!ec) socket.read_some(boost::asio::buffer(scrap), ec);
}

void say(PolledSocket& socket, std::string_view text) {
  boost::system::error_code ec;
  socket.write_some(boost::asio::buffer(text), ec);
}

// A request here is a line, which may come slowly, read as the caller is
// waited for; false when it failed or the connection was closed to make
// room.
bool read_line_request(LoopbackConnection& connection) {
  if (!connection.waiting_for_caller(true)) return false;
  std::string request;
  boost::system::error_code ec;
  while (!ec && !request.ends_with("\n")) {
    char byte = 0;
    if (connection.socket().read_some(boost::asio::buffer(&byte, 1), ec) == 1) request += byte;
  }
  return connection.waiting_for_caller(false) && !ec;
}

// The caller speaks first: a connection is served once its first bytes
// have come.
TEST(LoopbackServer, PastTheCapANewConnectionGetsTheRefusalAndThePlaceFreesWhenOneEnds) {
  auto server = start(options_with(2, "busy"), [](LoopbackConnection& connection) {
    say(connection.socket(), "hello");
    read_to_end(connection.socket());
  });
  auto first = std::make_unique<RawClient>(server->port());
  RawClient second(server->port());
  ASSERT_TRUE(first->send("?"));
  ASSERT_TRUE(second.send("?"));
  ASSERT_EQ(first->read(5), "hello");
  ASSERT_EQ(second.read(5), "hello");
  RawClient third(server->port());
  EXPECT_EQ(third.read_until_closed(), "busy");

  first.reset();
  // Once the server has seen the first end, a new connection is served.
  const auto deadline = Clock::now() + 30s;
  for (;;) {
    RawClient next(server->port());
    if (next.send("?") && next.read(5) == "hello") break;
    ASSERT_LT(Clock::now(), deadline) << "the place of the ended connection is never freed";
  }
}

// Without a refusal, callers that open connections and send nothing cannot
// keep a new one out, and callers being served are never cut off for one.
// Waits for its caller's one byte, says "serving", and holds the
// connection until the caller ends it.
void serve_after_one_byte(LoopbackConnection& connection) {
  PolledSocket& socket = connection.socket();
  if (!connection.waiting_for_caller(true) || !socket.wait_readable()) return;
  char request = 0;
  boost::system::error_code ec;
  socket.read_some(boost::asio::buffer(&request, 1), ec);
  if (ec || !connection.waiting_for_caller(false)) return;
  say(socket, "serving");
  read_to_end(socket);
}

TEST(LoopbackServer, WithoutARefusalTheConnectionWaitingLongestForARequestMakesRoom) {
  auto server = start(options_with(2, std::nullopt), serve_after_one_byte);
  RawClient waiting(server->port());
  const auto accepted = Clock::now() + 30s;
  while (server->open_connections() < 1) ASSERT_LT(Clock::now(), accepted);
  auto served = std::make_unique<RawClient>(server->port());
  ASSERT_TRUE(served->send("x"));
  ASSERT_EQ(served->read(7), "serving");

  RawClient fresh(server->port());
  EXPECT_EQ(waiting.read_until_closed(), "") << "the waiting connection made room";
  ASSERT_TRUE(fresh.send("x"));
  EXPECT_EQ(fresh.read(7), "serving");

  // Both places serve: a new caller waits, neither refused nor served.
  RawClient queued(server->port());
  ASSERT_TRUE(queued.send("x"));
  EXPECT_FALSE(queued.read(7, 500ms).has_value());
  served.reset();
  EXPECT_EQ(queued.read(7), "serving") << "the ended connection's place went to the caller waiting";
}

// A caller connects, then sends: on a loaded machine the two can be far
// apart. Its connection is not closed to make room before it has had its
// grace; a new caller waits in the listen queue meanwhile, and takes the
// first place that frees.
TEST(LoopbackServer, ACallerIsLeftItsGraceToSendBeforeItsConnectionMakesRoom) {
  LoopbackOptions options = options_with(2, std::nullopt);
  options.grace = 600s;
  auto server = start(std::move(options), serve_after_one_byte);
  auto first = std::make_unique<RawClient>(server->port());
  RawClient second(server->port());
  const auto accepted = Clock::now() + 30s;
  while (server->open_connections() < 2) ASSERT_LT(Clock::now(), accepted);
  RawClient third(server->port());
  ASSERT_TRUE(third.send("x"));
  EXPECT_FALSE(third.read(7, 500ms).has_value()) << "the new caller waits; no silent one was closed for it";
  ASSERT_TRUE(first->send("x"));
  EXPECT_EQ(first->read(7), "serving") << "the caller slow to send is served";
  first.reset();
  EXPECT_EQ(third.read(7), "serving") << "the place that freed went to the caller waiting";
}

// What counts is how long a caller has been silent, not how long ago its
// connection began to wait for it: one that keeps sending (a body coming at
// a useful pace) is not the one to give way while another's caller has
// been silent longer.
TEST(LoopbackServer, TheConnectionWhoseCallerHasBeenSilentLongestGivesWayNotOneThatKeepsSending) {
  auto server = start(options_with(2, std::nullopt), [](LoopbackConnection& connection) {
    if (!read_line_request(connection)) return;
    say(connection.socket(), "serving");
    read_to_end(connection.socket());
  });
  const auto open = [&](std::size_t count) {
    const auto limit = Clock::now() + 30s;
    while (server->open_connections() < count) {
      if (Clock::now() > limit) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  };
  RawClient sending(server->port());
  ASSERT_TRUE(sending.send("a"));
  ASSERT_TRUE(open(1));
  std::atomic<bool> stop{false};
  std::thread keep_sending([&] {
    while (!stop && sending.send("a")) std::this_thread::sleep_for(50ms);
  });
  std::this_thread::sleep_for(300ms);
  RawClient silent(server->port());
  ASSERT_TRUE(silent.send("b"));
  ASSERT_TRUE(open(2));
  std::this_thread::sleep_for(500ms);

  RawClient fresh(server->port());
  ASSERT_TRUE(fresh.send("c\n"));
  EXPECT_EQ(fresh.read(7), "serving");
  EXPECT_EQ(silent.read_until_closed(), "") << "the caller silent longest made room";
  stop = true;
  keep_sending.join();
  ASSERT_TRUE(sending.send("\n"));
  EXPECT_EQ(sending.read(7), "serving") << "the connection whose caller kept sending was closed";
}

// The accepting never waits for the connection that gives way: a new
// caller is served while the thread of the one closed for it is still
// ending; and a caller that has sent nothing holds no thread.
TEST(LoopbackServer, MakingRoomNeverWaitsForTheConnectionThatGivesWay) {
  // A connection given way to lingers until `release`.
  auto released = std::make_shared<std::promise<void>>();
  std::shared_future<void> release = released->get_future().share();
  auto server = start(options_with(1, std::nullopt), [release](LoopbackConnection& connection) {
    if (!read_line_request(connection)) {
      release.wait();
      return;
    }
    say(connection.socket(), "serving");
    read_to_end(connection.socket());
  });
  // Before the stop joins the threads.
  struct Release {
    std::shared_ptr<std::promise<void>> promise;
    ~Release() { promise->set_value(); }
  } release_at_end{released};
  RawClient silent(server->port());
  const auto accepted = Clock::now() + 30s;
  while (server->open_connections() < 1) ASSERT_LT(Clock::now(), accepted);
  const std::size_t threads = quarvell::testing::thread_count();
  RawClient halfway(server->port());  // takes the silent one's place
  ASSERT_TRUE(halfway.send("GET"));
  EXPECT_EQ(silent.read_until_closed(), "") << "the connection that sent nothing made room";

  // Its head begun, the second one has a thread, and it gives way in turn.
  // (Had it still been parked, it would have been served at once instead,
  // one over the cap.)
  while (quarvell::testing::thread_count() < threads + 1) ASSERT_LT(Clock::now(), accepted);
  RawClient next(server->port());
  ASSERT_TRUE(next.send("GET\n"));
  EXPECT_EQ(next.read(7), "serving") << "the new caller waited for the one that gave way to end";
  EXPECT_EQ(halfway.read_until_closed(), "");
  EXPECT_EQ(quarvell::testing::thread_count(), threads + 2) << "the one that gave way, and the one served";
}

TEST(LoopbackServer, StoppingEndsConnectionsLeftOpenAndJoinsTheirThreadsAtOnce) {
  auto ended = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<LoopbackServer> server = start(options_with(16, "busy"), [ended](LoopbackConnection& connection) {
    say(connection.socket(), "ready");
    read_to_end(connection.socket());  // no idle limit: only the stop ends this
    ++*ended;
  });
  std::vector<std::unique_ptr<RawClient>> open;
  for (int k = 0; k < 8; ++k) {
    open.push_back(std::make_unique<RawClient>(server->port()));
    ASSERT_TRUE(open.back()->send("?"));
    ASSERT_EQ(open.back()->read(5), "ready");
  }
  ASSERT_TRUE(quarvell::testing::returns_within([server] { server->stop(); }, 30s))
      << "the stop waits on open connections";
  EXPECT_EQ(ended->load(), 8);
  EXPECT_EQ(server->open_connections(), 0u);
  for (const auto& client : open) EXPECT_EQ(client->read_until_closed(), "");
}

TEST(LoopbackServer, EndedConnectionsDoNotKeepTheirThreads) {
  // An ended thread that is never joined keeps its stack mapped: the
  // process's address space grows by a stack per connection.
  const auto mapped_kib = [] { return static_cast<long>(quarvell::testing::mapped_bytes() / 1024); };
  auto server = start(options_with(16, "busy"), [](LoopbackConnection& connection) { say(connection.socket(), "bye"); });
  const auto exchange = [&] {
    RawClient client(server->port());
    client.send("?");
    return client.read_until_closed();
  };
  for (int i = 0; i < 4; ++i) exchange();
  const long before = mapped_kib();
  constexpr int kConnections = 64;
  for (int i = 0; i < kConnections; ++i) ASSERT_EQ(exchange(), "bye");
  const long grown = mapped_kib() - before;
  EXPECT_LT(grown, kConnections * 1024L) << "KiB: " << grown;
}

}  // namespace
