// The shell for browser-driven tests: the same page and bridge as the
// desktop window, served over loopback HTTP so that a test browser can drive
// the client. Started only with the program's explicit test flag.
//
// Safety: it listens on 127.0.0.1 only; every request must carry the random
// token (the cookie "quarvell_token_<port>" set by the start URL, or the
// "X-Quarvell-Token" header), name this server in its Host header, and, when
// it has an Origin, come from this server's own origin. Anything else gets 403
// before its body is read. Connections, request heads and the time a request
// takes to arrive are bounded (see BrowserShellOptions).
//
// Routes: the page and its assets (the fallback to "/index.html" and the
// content security policy as in the desktop window; the bridge script linked
// into the page's head), "/__quarvell/start?token=…" (sets the cookie and
// opens the page), POST "/__quarvell/invoke" (one envelope per call), GET
// "/__quarvell/events" (Server-Sent Events; what a page has not read yet
// waits within BrowserShellOptions::events, see event_queue.h), and for tests: POST
// "/__quarvell/test/dialog-answers" with {"kind": "folder" | "ask", "value": …}
// queues the answer of the next folder picker (a path or null) or yes/no
// question (true or false; `confirm` takes these too), GET
// "/__quarvell/test/opened" lists what the page asked to open, and GET
// "/__quarvell/test/theme" gives the theme the window was last told to
// follow (`Shell::follow_theme`; null before the first).
//
//   auto shell = BrowserShell::start({.csp = csp, .assets = ui_asset_lookup()});
//   std::cout << (*shell)->start_url() << "\n";
//   (*shell)->set_call_handler(route);
//   return (*shell)->run(on_ready);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/event_queue.h"
#include "platform/page_assets.h"
#include "platform/shell.h"

namespace quarvell::platform {

struct BrowserShellOptions {
  std::uint16_t port = 0;  // 0: any free port
  std::string csp;
  AssetLookup assets;
  std::string token;  // empty: a new random one
  // Bounds against any other local process: connections open at once (one
  // more is closed at once), the bytes of a request's head, the body of a
  // request that passed the checks, and the time from waiting for a
  // request (also on a kept-alive connection, or from a connection's opening
  // on) until the whole of it has arrived, which also bounds every wait to
  // write an answer. A request's body is read only after its head passed the
  // token, Host and Origin checks.
  std::size_t max_connections = 64;
  std::uint32_t header_limit = 16 * 1024;
  std::uint64_t body_limit = std::uint64_t{64} << 20;
  std::chrono::milliseconds request_timeout{30'000};
  // The events waiting for each page's event stream.
  EventQueueLimits events{};
};

class BrowserShell final : public Shell {
 public:
  static Result<std::unique_ptr<BrowserShell>> start(BrowserShellOptions options);
  ~BrowserShell() override;

  std::uint16_t port() const;
  const std::string& token() const;
  std::string origin() const;     // "http://127.0.0.1:<port>"
  std::string start_url() const;  // opens the page with the token

  // Answers of the next dialogs, in order (what the test route does).
  void queue_folder_answer(std::optional<std::string> path);
  std::vector<std::string> opened() const;

  // Ends `run` with `status` (tests; `exit` ends the process).
  void stop(int status);

  void set_call_handler(CallHandler handler) override;
  int run(std::function<void()> on_ready) override;
  void post(std::function<void()> task) override;
  void emit(std::string_view event, std::string payload_json) override;
  std::size_t pending(std::string_view event) const override;
  void show_main_window() override {}
  void unminimize_main_window() override {}
  void focus_main_window() override {}
  void hide_main_window() override {}
  void pick_folder(FolderPickerOptions options,
                   std::function<void(Result<std::optional<std::string>>)> done) override;
  void ask(DialogOptions options, std::function<void(Result<bool>)> done) override;
  void message(DialogOptions options, std::function<void(Result<void>)> done) override;
  Result<void> open_external(const std::string& target) override;
  void follow_theme(const std::string& theme) override;
  [[noreturn]] void exit(int status) override;
  [[noreturn]] void restart() override;
  Result<std::filesystem::path> resource_dir() const override;

  struct Impl;

 private:
  explicit BrowserShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarvell::platform
