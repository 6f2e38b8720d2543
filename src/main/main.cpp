// quarvell: the desktop client.
//
//   quarvell                            the desktop window (needs a display)
//   quarvell --test-browser-shell [--port N]
//                                       tests only: the page over loopback HTTP;
//                                       prints {"url","start_url","token","port"};
//                                       QUARVELL_TEST_VENDOR_URL / _CA (in any
//                                       mode) point the vendor's download host
//                                       at a double
//   quarvell --test-smoke DIR           tests only: the window checks itself,
//                                       writes DIR/smoke.json and DIR/window.png
//
// Start-up order: logger; single-instance check (a second start hands over
// to the running one before it touches any file or the display; the first
// listens for later starts at once); the records of runs (what a kill may
// leave behind); settings and their migration; pins merged and written
// back; the pinned HTTP client; the application state; the token keychain;
// the application context; the shell with the command dispatch; then,
// inside the event loop, the setup hook, which starts the background token
// refresher and the local API service.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "api/refresher.h"
#include "commands/checkin.h"
#include "commands/files.h"
#include "commands/workspace_session.h"
#include "core/ignored.h"
#include "core/log.h"
#include "files/snapshots.h"
#include "local_api/server.h"
#include "main/app_context.h"
#include "main/desktop_setup.h"
#include "main/dispatch.h"
#include "main/page_router.h"
#include "main/self_updater.h"
#include "main/server_client.h"
#include "main/startup.h"
#include "main/task_pool.h"
#include "platform/browser_shell.h"
#include "platform/gl_choice.h"
#include "platform/gtk_shell.h"
#include "platform/keychain/keychain.h"
#include "platform/page_assets.h"
#include "platform/single_instance.h"
#include "state/app_state.h"
#include "state/dirs.h"
#include "ui_assets/assets.h"
#include "watcher/file_watcher.h"

namespace {

using namespace quarvell;

struct Options {
  bool browser_shell = false;
  std::uint16_t port = 0;
  std::optional<std::filesystem::path> smoke_dir;
};

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "quarvell: " << problem << "\n"
            << "usage: quarvell [--test-browser-shell [--port N]] [--test-smoke DIR]\n";
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--test-browser-shell") {
      options.browser_shell = true;
    } else if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      const unsigned long port = std::strtoul(argv[++i], &end, 10);
      if (*end != '\0' || port > 65535) usage("--port needs a number up to 65535");
      options.port = static_cast<std::uint16_t>(port);
    } else if (arg == "--test-smoke" && i + 1 < argc) {
      options.smoke_dir = std::filesystem::path(argv[++i]);
    } else {
      usage("unknown argument " + arg);
    }
  }
  return options;
}

// Threads run from the single-instance listener on (and the HTTP engine, the
// command pool): exit handlers and static destructors would pull their
// objects away under them, so a fatal failure ends the process at once,
// after flushing what was written.
[[noreturn]] void fail(const std::string& message, int status = 1) {
  std::cerr << "quarvell: " << message << std::endl;
  spdlog::default_logger()->flush();
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

// "Show the window" requests of later starts. They arrive on the
// single-instance thread, possibly before the shell exists: they wait here
// until it does, then run on the shell's main thread.
class WindowRequests {
 public:
  void show() {
    std::lock_guard lock(mutex_);
    if (shell_ == nullptr) {
      pending_ = true;
      return;
    }
    post_show(*shell_);
  }
  void attach(platform::Shell& shell) {
    std::lock_guard lock(mutex_);
    shell_ = &shell;
    if (pending_) post_show(shell);
    pending_ = false;
  }
  void detach() {
    std::lock_guard lock(mutex_);
    shell_ = nullptr;
  }

 private:
  static void post_show(platform::Shell& shell) {
    shell.post([&shell] {
      shell.show_main_window();
      shell.unminimize_main_window();
      shell.focus_main_window();
    });
  }

  std::mutex mutex_;
  platform::Shell* shell_ = nullptr;
  bool pending_ = false;
};

// Detaches the requests from the shell before the shell goes away.
struct AttachedShell {
  AttachedShell(WindowRequests& to, platform::Shell& shell) : requests(to) { requests.attach(shell); }
  ~AttachedShell() { requests.detach(); }
  AttachedShell(const AttachedShell&) = delete;
  AttachedShell& operator=(const AttachedShell&) = delete;
  WindowRequests& requests;
};

// `token_refresher` belongs to main so that the refresher lives for the whole
// run and is stopped (at its next wait) before the shell goes away.
// The local API service, kept until the program ends (it has no stop of its
// own); set by a task of the pool.
struct LocalApiSlot {
  std::mutex mutex;
  std::unique_ptr<local_api::LocalApiServer> server;
};

void setup_app(platform::Shell& shell, app::TaskPool& pool, const app::AppContext& context,
               const state::AppStateHandle& handle, std::jthread& token_refresher, LocalApiSlot& local_api_slot,
               bool desktop, const std::filesystem::path& program) {
  // This program has started: the one an update replaced goes.
  app::clear_update_backup(program);
  token_refresher = api::start_token_refresher(handle);
  pool.submit([handle, version = context.version_text, &local_api_slot] {
    auto server = local_api::start_local_api(
        handle, version,
        [](const std::filesystem::path& root, const std::vector<UploadedContent>& committed) {
          log_ignored(logs::commands(), files::record_uploaded_files(root, committed),
                      "recording a local tool's baselines", "those files keep their earlier baselines");
        },
        [handle](const std::filesystem::path& root, std::string_view repo_id, const std::vector<std::string>& paths) {
          return commands::workspace_server_states(*handle, root, repo_id, paths);
        },
        [](const std::filesystem::path& root, const std::vector<ServerMatchedContent>& synced) {
          log_ignored(logs::commands(), files::record_server_matched_files(root, synced),
                      "recording the baselines of files a local tool synced", "those files keep their earlier baselines");
        },
        [handle](const state::Repository& workspace, const local_api::CommitRequestFiles& request) {
          return commands::ready_forwarded_commit(*handle, workspace, request);
        },
        [handle](const state::Repository& workspace, local_api::LockAction action,
                 const std::vector<std::string>& paths) {
          return commands::ready_forwarded_locks(*handle, workspace, action, paths, app::changelist_hooks());
        });
    std::lock_guard lock(local_api_slot.mutex);
    local_api_slot.server = std::move(server);
  });
  if (!desktop) return;
  app::link_cli_program(shell.resource_dir(), app::home_from_environment());
  auto runtime = platform::SingleInstance::default_dir();
  platform::TrayOptions tray;
  tray.id = "quarvell";
  tray.title = "Quarvell";
  tray.icon = {app::kIconSize, app::kIconSize, context.icon_rgba};
  // Only a folder of our own: in a shared one another user could have put a
  // link where the icon is written. Without it the tray goes on without the
  // icon file.
  if (runtime) {
    tray.icon_dir = *runtime / "quarvell-icons";
  } else {
    logs::main().warn("tray icon: no private runtime folder for its file: {}", error_message(runtime.error()));
  }
  tray.items = {{"show", "Afficher"}, {"quit", "Quitter"}};
  tray.on_item = [&shell](const std::string& id) {
    if (id == "show") {
      shell.show_main_window();
      shell.focus_main_window();
    } else if (id == "quit") {
      shell.exit(0);
    }
  };
  if (Result<void> made = platform::install_tray(std::move(tray)); !made) {
    fail("error while setting up the tray: " + error_message(made.error()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  platform::remember_process_arguments(argv);
  const Options options = parse_options(argc, argv);
  // Before any thread starts: it changes the environment.
  const bool gl_off = !options.browser_shell && platform::turn_off_gl_without_gpu();
  if (Result<void> logger = app::install_logger(); !logger) fail(error_message(logger.error()));
  if (gl_off) {
    logs::main().info("no GPU render node: the window renders without GL ({}=1 keeps software GL)",
                      platform::kKeepSoftwareGlVariable);
  }

  // Declared before the guard: its listener thread calls into it until the
  // guard is gone.
  WindowRequests window_requests;
  std::unique_ptr<platform::SingleInstance> instance;
  if (!options.browser_shell) {
    auto dir = platform::SingleInstance::default_dir();
    auto guard = dir ? platform::SingleInstance::acquire(*dir, "quarvell") : std::unexpected(dir.error());
    if (!guard) fail("cannot check for a running instance: " + error_message(guard.error()));
    instance = std::move(*guard);
    if (!instance->is_primary()) {
      Result<void> told = instance->notify_primary();
      if (told) return 0;
      // Without the lock nobody was reached; with it, the first start
      // ended meanwhile and this one goes on in its place.
      if (!instance->is_primary()) {
        fail("another instance holds the lock but did not answer: " + error_message(told.error()));
      }
    }
    // At once, not after the slow set-up below: a second start meanwhile
    // must find us listening, and its request waits for the window.
    Result<void> listening = instance->listen([&window_requests] { window_requests.show(); });
    if (!listening) logs::main().warn("second starts cannot reach this instance: {}", error_message(listening.error()));
  }

  const state::UserDirs dirs = state::UserDirs::from_environment();
  // Before any file is written: what may be left of them is recorded there.
  app::start_run_records(dirs);
  state::AppConfig config = app::load_settings_at_start(dirs);
  const state::PinTable pins = app::merge_trusted_servers(dirs, config.pinned_fingerprints);

  state::AppState initial;
  initial.known_workspaces = config.recent_repositories;
  initial.config = std::move(config);
  initial.dirs = dirs;
  // The try-out (scripts/run.sh) sets these too, so the window's update check
  // asks the demo server rather than a host the machine may not reach; an
  // update still installs only with the release key's signature.
  if (Result<void> vendor = state::apply_test_vendor_host(initial); !vendor)
    fail("test vendor host: " + error_message(vendor.error()));
  if (Result<void> client = app::attach_server_client(initial, pins); !client) {
    fail("cannot build the HTTP client with certificate pinning: " + error_message(client.error()) +
         "; Quarvell does not connect without it");
  }
  // Before the shell: the page may call a sign-in command as soon as it loads.
  initial.keychain = platform::make_secret_service_keychain();
  auto handle = std::make_shared<state::SharedAppState>(std::move(initial));

  Result<app::AppContext> built = app::build_app_context(ui::script_hashes());
  if (!built) fail("the application context failed during creation: " + error_message(built.error()), 101);
  const app::AppContext context = std::move(*built);

  std::unique_ptr<platform::Shell> shell;
  platform::BrowserShell* browser = nullptr;
  if (options.browser_shell) {
    auto started = platform::BrowserShell::start(
        {.port = options.port, .csp = context.csp, .assets = platform::ui_asset_lookup(), .token = {}});
    if (!started) fail("error while running the application: " + error_message(started.error()));
    browser = started->get();
    shell = std::move(*started);
  } else {
    platform::GtkShellOptions gtk;
    gtk.window = {context.window.label, context.window.title, context.window.width, context.window.height,
                  context.window.min_width, context.window.min_height};
    gtk.csp = context.csp;
    gtk.assets = platform::ui_asset_lookup();
    gtk.icon = {app::kIconSize, app::kIconSize, context.icon_rgba};
    gtk.theme = handle->read()->config.theme;
    gtk.smoke_test_dir = options.smoke_dir;
    auto made = platform::make_gtk_shell(std::move(gtk));
    if (!made) fail("error while running the application: " + error_message(made.error()));
    shell = std::move(*made);
  }

  // Before the pool, whose task fills it.
  LocalApiSlot local_api_slot;
  // The client's own updater (the context's feed and key, on the vendor host
  // of the state: the test double's under the test flag); before the pool,
  // whose tasks use it.
  app::SelfUpdater updater = [&] {
    const auto s = handle->read();
    const Result<std::filesystem::path> program = platform::program_path();
    return app::SelfUpdater(app::updater_config(context, s->release_host, s->release_host_extra_roots,
                                                program ? *program : std::filesystem::path()));
  }();

  // After the shell, so that it is drained and joined before the shell goes:
  // its tasks hold the shell.
  app::TaskPool pool;
  app::CommandContext base{{}, handle, shell.get(), shell.get()};
  base.watcher = std::make_shared<watcher::FileWatcherState>();
  app::PageRouter router(context, *shell, base, pool, &updater);
  shell->set_call_handler([&router](platform::PageCall call) { router.route(std::move(call)); });

  platform::Shell* raw_shell = shell.get();
  const AttachedShell attached(window_requests, *shell);

  if (browser != nullptr) {
    nlohmann::ordered_json ready;
    ready["url"] = browser->origin() + "/";
    ready["start_url"] = browser->start_url();
    ready["token"] = browser->token();
    ready["port"] = browser->port();
    std::cout << ready.dump() << std::endl;
  }
  const bool desktop = browser == nullptr && !options.smoke_dir;
  std::jthread token_refresher;
  return shell->run([&] { setup_app(*raw_shell, pool, context, handle, token_refresher, local_api_slot, desktop,
                                        updater.config().executable);
  });
}
