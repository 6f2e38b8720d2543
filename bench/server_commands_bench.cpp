// What the server-command frame costs over reading the records: get_board
// of a 5,000-task board and list_notifications of 10,000 notifications
// through the dispatch against the test double (over pinned TLS on
// loopback), side by side in the same run with the typed read and write of
// the same reply body, and with the copy of that body's data that the
// dispatch writes to the page. The double answers with a body made once, so
// its own work is not measured. The table gives the medians of 15 runs of
// each, and a line for each gives their min / median / max. The smoke run
// (bench_run.h): 100 tasks and 200 notifications, two runs each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "bench_run.h"
#include "api/api_client.h"
#include "api/http_engine.h"
#include "api/pin_store.h"
#include "fake_server/fake_server.h"
#include "main/dispatch.h"
#include "main/task_pool.h"
#include "records/collab_records.h"
#include "records/envelope.h"
#include "state/app_state.h"

namespace bench {

using namespace quarvell;
using Clock = std::chrono::steady_clock;

// A fixed count for each figure, so every row of the table rests on the same number of samples;
// bench_run.h alone decides whether this is a smoke run.
const int kRuns = quarvell::bench::smoke() ? 2 : 15;

// Builds the whole reply by hand, envelope included. run() compares the copy of this data with its
// typed write text for text, so a key added, dropped or moved here must still pass that check.
// Task t = 7 gets id 107, column_id 3 (7 % 5 + 1), position 7 and a null due_date, since 7 % 3 is
// not 0.
std::string board_body(int tasks) {
  std::string out = R"({"success":true,"data":{"columns":[)";
  for (int c = 0; c < 5; ++c) {
    if (c != 0) out += ",";
    out += R"({"id":)" + std::to_string(c + 1) + R"(,"name":"Column )" + std::to_string(c) + R"(","position":)" +
           std::to_string(c) + R"(,"is_review_target":false,"is_done":)" + (c == 4 ? "true" : "false") + "}";
  }
  out += R"(],"tasks":[)";
  for (int t = 0; t < tasks; ++t) {
    // The comma goes before each task but the first, so a count of 0 still gives a valid empty
    // array.
    if (t != 0) out += ",";
    const std::string id = std::to_string(100 + t);
    out += R"({"id":)" + id + R"(,"column_id":)" + std::to_string(t % 5 + 1) + R"(,"title":"Task number )" + id +
           R"( of the board","description":"Fix the lighting of level )" + id +
           R"( before the review \"today\"","priority":"normal","labels":["art","lighting"],"creator_id":3,)"
           R"("creator_name":"alice","position":)" +
           std::to_string(t) + R"(,"due_date":)" + (t % 3 == 0 ? R"("2024-05-01T12:00:00Z")" : "null") +
           R"(,"origin":"manual","assignees":[{"id":3,"username":"alice"},{"id":4,"username":"bob"}],)"
           R"("asset_links":["Content/Maps/Level)" +
           id + R"(.umap"],"commit_links":[],"comment_count":2,"cover_attachment_id":null,)"
           R"("created_at":"2024-04-01T10:00:00Z","updated_at":"2024-04-02T10:00:00Z"})";
  }
  return out + "]}}";
}

// Rows differ on purpose in shape: even n carry a details object, odd n leave the key out
// altogether, and every fourth is read. So n = 0 (id 1) has details and is read, n = 1 (id 2) has
// neither, and n = 2 (id 3) has details but is unread.
std::string notifications_body(int count) {
  std::string out = R"({"success":true,"data":[)";
  for (int n = 0; n < count; ++n) {
    if (n != 0) out += ",";
    const std::string id = std::to_string(n + 1);
    out += R"({"id":)" + id + R"(,"user_id":3,"repository_id":1,"event_type":"checkin","message":"alice checked in )" +
           id + R"( files under Content/Maps",)" +
           (n % 2 == 0 ? R"("details":{"paths":["Content/Maps/A.umap"],"commit":"ab12cd34","count":)" + id + "},"
                       : std::string()) +
           R"("is_read":)" + (n % 4 == 0 ? "true" : "false") + R"(,"created_at":"2024-04-01T10:00:00Z"})";
  }
  return out + "]}";
}

using quarvell::bench::fail;
using quarvell::bench::Figure;

// Calls f kRuns times in a row and keeps each duration as its own sample. Whatever f does counts,
// its checks and the freeing of its locals too, and f must leave things ready for its next call.
template <class F>
Figure timed_ms(const std::string& what, F&& f) {
  Figure times(what, kRuns, "ms");
  for (int k = 0; k < kRuns; ++k) {
    const auto t0 = Clock::now();
    f();
    times.add(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return times;
}

// One row of the table. The function pointers hide the record type, so boards and notifications
// can share one array and one loop. The char pointers are borrowed: the strings behind them must
// outlive the case.
struct Case {
  const char* command;
  const char* args;
  const char* path;
  const char* query;  // what the command adds to the path
  std::string body;
  std::string (*typed)(std::string_view body);
  bool (*read)(std::string_view body);
  std::optional<std::string> (*copy)(std::string_view body);
};

// The text returned here is the reference that both the copy and the dispatch's reply must equal.
// The result is tested at two levels before the double dereference.
template <class T>
std::string read_and_write(std::string_view body) {
  auto data = records::read_api_data<T>(body);
  if (!data || !*data) fail("the typed read of the reply failed");
  return records::to_json(**data);
}

// The records are destroyed on return, so the read figure includes freeing them.
template <class T>
bool read_only(std::string_view body) {
  auto data = records::read_api_data<T>(body);
  return data && *data;
}

int run() {
  auto started = fake_server::FakeServer::start({});
  if (!started) fail("the test double did not start: " + started.error());
  auto& server = *started;
  const auto user = server->state().add_user({.username = "alice", .password = "pw"});
  // The new repository's id is not kept; the board case below has 1 written into both its args and
  // its path.
  server->state().add_repository("game", std::nullopt);

  auto pins = std::make_shared<api::PinStore>();
  pins->set("127.0.0.1", server->fingerprint());
  state::AppState s;
  s.config.default_server_url = server->base_url();
  s.config.default_username = "alice";
  s.token = server->state().mint_token(user, std::nullopt);
  s.user = records::CurrentUser{std::to_string(user), "alice", std::nullopt, "user", false};
  s.http = api::HttpEngine::create(api::pinned_engine_config(pins)).value();
  // s is moved from here on, so the token and the engine are read back through the handle.
  auto handle = std::make_shared<state::SharedAppState>(std::move(s));
  app::TaskPool pool;

  const int tasks = quarvell::bench::smoke() ? 100 : 5000;
  const int notifications = quarvell::bench::smoke() ? 200 : 10000;
  const std::string limit = std::to_string(notifications);
  const std::string notifications_args = R"({"limit":)" + limit + "}";
  // Must match what the command itself adds to the path, so that the bare transfer makes the same
  // request as the dispatch.
  const std::string notifications_query = "?limit=" + limit + "&offset=0&unread_only=false";
  Case cases[] = {
      {"get_board", R"({"repoId":1})", "/api/tasks/1/board", "", board_body(tasks), &read_and_write<records::BoardInfo>,
       &read_only<records::BoardInfo>, &records::copy_api_data<records::BoardInfo>},
      {"list_notifications", notifications_args.c_str(), "/api/watchlist/notifications", notifications_query.c_str(),
       notifications_body(notifications),
       &read_and_write<std::vector<records::NotificationInfo>>, &read_only<std::vector<records::NotificationInfo>>,
       &records::copy_api_data<std::vector<records::NotificationInfo>>},
  };

  // Uses the same engine and token as the dispatch, so the transfer and frame figures share one
  // HTTP setup.
  api::ApiClient raw(handle->read()->http, server->base_url());
  raw.set_token(handle->read()->token);
  std::printf("medians of %d runs, load %s\n", kRuns, quarvell::bench::load_average().c_str());
  std::printf("%-20s %9s %10s %16s %10s %14s %11s %9s %7s %7s\n", "command", "reply MB", "read MB/s",
              "read+write MB/s", "copy MB/s", "transfer MB/s", "frame MB/s", "frame ms", "ratio", "extra");
  std::vector<std::string> spreads;
  for (Case& c : cases) {
    // Drops the previous case's canned reply before this case's is added; the one reply then
    // serves all its transfer and frame runs.
    server->clear_faults();
    server->add_fault({.method = "GET", .path_pattern = c.path, .kind = fake_server::FaultKind::Status,
                       .status = 200, .body = c.body});
    const std::string name = c.command;
    // Reads and writes the body once, untimed, before the first sample; the timed runs below
    // overwrite the result.
    std::string expected = c.typed(c.body);
    const Figure read = timed_ms(name + " read", [&] {
      if (!c.read(c.body)) fail(name + ": the typed read failed");
    });
    const Figure typed = timed_ms(name + " read+write", [&] { expected = c.typed(c.body); });
    std::optional<std::string> copied;
    const Figure copy = timed_ms(name + " copy", [&] { copied = c.copy(c.body); });
    // An empty optional never equals a string, so a copy that gave nothing fails here too. Only
    // the last run's copy is compared.
    if (copied != expected) fail(name + ": the copy differs from the typed write");
    const Figure transfer = timed_ms(name + " transfer", [&] {
      auto got = raw.send(api::Method::Get, std::string(c.path) + c.query);
      if (!got) fail(name + ": the bare transfer failed: " + error_message(got.error()));
      if (got->body.size() != c.body.size())
        fail(name + ": the bare transfer brought " + std::to_string(got->body.size()) + " of " +
             std::to_string(c.body.size()) + " bytes");
      // This falls inside the timed function, as it does in the frame runs, so both figures bear
      // its cost.
      server->clear_requests();
    });
    std::string reply;
    const Figure framed_ms = timed_ms(name + " frame", [&] {
      // A promise can be set only once, so each run makes its own. The callback holds it by
      // reference, and the wait on the future keeps it alive until the answer comes, and puts that
      // wait in the measured time.
      std::promise<std::pair<bool, std::string>> promise;
      auto future = promise.get_future();
      platform::Reply answer([&promise](bool ok, std::string text) { promise.set_value({ok, std::move(text)}); });
      app::CommandContext context;
      context.state = handle;
      app::invoke_handler(context, c.command, c.args, answer, pool);
      auto [ok, text] = future.get();
      if (!ok) fail(name + " failed: " + text.substr(0, 300));
      reply = std::move(text);
      server->clear_requests();
    });
    if (reply != expected) fail(name + ": the reply differs from the typed write");
    // Decimal megabytes of the whole body, envelope included.
    const double mb = static_cast<double>(c.body.size()) / 1e6;
    const double r = read.stats().median, t = typed.stats().median, k = copy.stats().median,
                 x = transfer.stats().median, framed = framed_ms.stats().median;
    // MB over milliseconds, times 1000, gives MB/s: 3 MB in 20 ms is 150 MB/s. With a frame of 30
    // ms, a typed read and write of 20 ms and a transfer of 5 ms, ratio is 30 / 20 = 1.50x and
    // extra is 30 / 25 = 1.20x.
    std::printf("%-20s %9.2f %10.0f %16.0f %10.0f %14.0f %11.0f %9.2f %6.2fx %6.2fx\n", c.command, mb, mb / r * 1000,
                mb / t * 1000, mb / k * 1000, mb / x * 1000, mb / framed * 1000, framed, framed / t, framed / (t + x));
    spreads.push_back(name + " ms, min / median / max: read " + read.spread() + ", read+write " + typed.spread() +
                      ", copy " + copy.spread() + ", transfer " + transfer.spread() + ", frame " + framed_ms.spread());
  }
  // Held back until both cases are done, so the table's rows stay together.
  for (const std::string& line : spreads) std::printf("%s\n", line.c_str());
  std::printf("copy: the data copied from the body as the dispatch gives it to the page (the same text as the "
              "typed write);\n"
              "ratio: time through the dispatch, TLS and the double over the typed read and write of the same "
              "body;\nextra: the same over the typed read and write plus one bare transfer of the body\n");
  // No goal is judged here: slow figures still return 0, and only a failed call or a mismatch ends
  // the run early.
  return 0;
}

}  // namespace bench

int main() { return bench::run(); }
