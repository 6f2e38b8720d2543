// Fuzz entry for the calls of the page: any bytes as the arguments of any
// shell call, or of a command, must get exactly one answer and leave the
// process standing (no deep recursion, no exception escaping). Built with
// clang's -fsanitize=fuzzer it is a libFuzzer target; built normally main()
// replays the files given on the command line, or every file of the
// folders given.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "main/app_context.h"
#include "main/dispatch.h"
#include "main/page_router.h"
#include "main/task_pool.h"
#include "platform/shell.h"
#include "replay.h"

namespace {

using namespace quarvell;

// Answers every dialog at once and never ends the process: exit and
// restart throw, which the router turns into the call's answer.
class QuietShell final : public platform::Shell {
 public:
  void set_call_handler(platform::CallHandler) override {}
  int run(std::function<void()>) override { return 0; }
  void post(std::function<void()> task) override { task(); }
  void emit(std::string_view, std::string) override {}
  void show_main_window() override {}
  void unminimize_main_window() override {}
  void focus_main_window() override {}
  void hide_main_window() override {}
  void pick_folder(platform::FolderPickerOptions,
                   std::function<void(Result<std::optional<std::string>>)> done) override {
    done(std::optional<std::string>("/w"));
  }
  void ask(platform::DialogOptions, std::function<void(Result<bool>)> done) override { done(true); }
  void message(platform::DialogOptions, std::function<void(Result<void>)> done) override { done({}); }
  Result<void> open_external(const std::string&) override { return {}; }
  [[noreturn]] void exit(int) override { throw std::runtime_error("exit"); }
  [[noreturn]] void restart() override { throw std::runtime_error("restart"); }
  Result<std::filesystem::path> resource_dir() const override { return std::filesystem::path("/nowhere"); }
};

constexpr std::string_view kCalls[] = {
    "plugin:event|listen",  "plugin:event|emit",     "plugin:event|emit_to", "plugin:dialog|open",
    "plugin:dialog|ask",    "plugin:dialog|message", "plugin:shell|open",    "plugin:process|exit",
    "plugin:app|version",   "plugin:updater|check",  "plugin:fs|read_file",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static QuietShell shell;
  static app::TaskPool pool;
  static const app::AppContext context = [] {
    app::AppContext c;
    c.shell_open_enabled = true;
    return c;
  }();
  static app::PageRouter router(context, shell, app::CommandContext{}, pool);
  const std::string args(reinterpret_cast<const char*>(data), size);
  for (std::string_view name : kCalls) {
    int answers = 0;
    router.route({std::string(name), args, "main", true, platform::Reply([&](bool, std::string) { ++answers; })});
    if (answers != 1) __builtin_trap();
  }
  // The commands read their arguments the same way, before any body runs.
  (void)app::read_call_arguments("save_settings", args);
  return 0;
}

#ifndef QUARVELL_LIBFUZZER
int main(int argc, char** argv) { return quarvell::fuzz::replay_inputs(argc, argv, LLVMFuzzerTestOneInput); }
#endif
