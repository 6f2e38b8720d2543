// The desktop shell as the rest of the program sees it: one window "main"
// holding the page, the page's calls in, replies and events out, the native
// dialogs, opening things with the system's opener, exit and restart.
//
// Two implementations: the GTK + WebKitGTK window of the product
// (gtk_shell.h) and the loopback HTTP shell that end-to-end tests drive with a
// browser (browser_shell.h). Both serve the same embedded page and the same
// bridge script, and hand every page call to one `CallHandler` on the shell's
// main thread.
//
//   shell->set_call_handler([&](PageCall call) { route(call); });
//   return shell->run([&] { setup(); });
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/event_sink.h"
#include "platform/reply.h"

namespace quarvell::platform {

// One call of the page: a program command or a "plugin:" call of the shell.
struct PageCall {
  std::string name;
  std::string args_json;     // the argument object as the page sent it
  std::string window_label;  // the calling window ("main")
  bool local_origin = true;  // the page came from the application's own origin
  Reply reply;
};

using CallHandler = std::function<void(PageCall call)>;

// Hands a call to the handler (or answers "not found" without one). A
// handler that throws costs that call its answer, never the process.
void deliver_call(const CallHandler& handler, PageCall call);

struct FolderPickerOptions {
  std::string title;
  std::optional<std::string> default_path;
};

// Where a folder picker opens: the nearest folder that exists at or above
// `wanted` (the repositories folder of the settings may not be made yet),
// else `home`.
std::string picker_start_folder(const std::optional<std::string>& wanted, const std::string& home);

// The size a picker window takes on a screen area of `width` x `height`:
// its usual size, but never taller or wider than the area less a margin,
// so that its title and buttons stay on screen.
struct WindowSize {
  int width = 0;
  int height = 0;
  bool operator==(const WindowSize&) const = default;
};
WindowSize picker_size(int area_width, int area_height);

// A yes/no (or information) dialog; empty labels take the shell's defaults.
struct DialogOptions {
  std::string message;
  std::string title;
  std::string kind;  // "info", "warning" or "error"
  std::string ok_label;
  std::string cancel_label;
};

class Shell : public EventSink {
 public:
  // Called on the main thread for every page call; set before `run`.
  virtual void set_call_handler(CallHandler handler) = 0;

  // Runs the event loop on the calling thread; `on_ready` runs once inside
  // it. Returns the exit status when the loop ends (tests); the product
  // ends through `exit`.
  virtual int run(std::function<void()> on_ready) = 0;

  // Runs `task` on the shell's main thread; callable from any thread.
  virtual void post(std::function<void()> task) = 0;

  // Window "main". Failures are ignored, as the callers want.
  virtual void show_main_window() = 0;
  virtual void unminimize_main_window() = 0;
  virtual void focus_main_window() = 0;
  virtual void hide_main_window() = 0;

  // Dialogs: `done` runs on the main thread with the answer (none when the
  // picker was cancelled; false when the question was declined). A dialog
  // that cannot be shown answers with the error.
  virtual void pick_folder(FolderPickerOptions options,
                           std::function<void(Result<std::optional<std::string>>)> done) = 0;
  virtual void ask(DialogOptions options, std::function<void(Result<bool>)> done) = 0;
  virtual void message(DialogOptions options, std::function<void(Result<void>)> done) = 0;

  // Hands a URL (http, https, mailto, tel) or a local folder to the
  // system's opener and reports whether it took it.
  virtual Result<void> open_external(const std::string& target) = 0;

  // Ends the process with `status`; no exit handler runs.
  [[noreturn]] virtual void exit(int status) = 0;
  // Replaces the process with a new start of the same program.
  [[noreturn]] virtual void restart() = 0;

  // The folder of the files that ship with the program.
  virtual Result<std::filesystem::path> resource_dir() const = 0;

  // The stored theme ("dark", "light", "system"), for what the shell draws
  // itself around the page: the desktop window's native pop-ups (a
  // drop-down's open list, a date picker) follow it. Callable from any
  // thread; a shell that draws none (the browser's page has its own
  // `color-scheme`) ignores it, or only records it for tests.
  virtual void follow_theme(const std::string& theme) { (void)theme; }
};

// Whether the native pop-ups of `theme` are dark: "dark" yes, "light" no,
// none for "system" and any other text (the page reads those as "system"):
// the desktop's own preference then stands.
std::optional<bool> prefers_dark(std::string_view theme);

// Ends the process at once, without exit handlers (the shells' `exit`).
[[noreturn]] void exit_now(int status);

// Keeps the program's arguments and path for `restart_process` (called by
// main).
void remember_process_arguments(char** argv);
// Re-executes the program at the remembered path with the remembered
// arguments: after an update that is the new program (see shell.cpp).
[[noreturn]] void restart_process();

// The file of the running program, as it was at start.
Result<std::filesystem::path> program_path();
// The folder of the running program.
Result<std::filesystem::path> program_dir();

// The folder of the files that ship with the program: "resources" beside
// the program, where a packaged build places the command-line program.
Result<std::filesystem::path> program_resource_dir();

// Opens `target` with the desktop's opener ("xdg-open"), without waiting
// for the opened program; fails when the opener cannot be started or
// reports that it found nothing to open the target with.
Result<void> open_with_system(const std::string& target);

}  // namespace quarvell::platform
