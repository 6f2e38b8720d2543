// A desktop shell for tests of what the program asks of the shell: every
// operation does nothing (`post` runs its task at once, `exit` and `restart`
// abort), and a test overrides the ones it records or answers.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.h"

namespace quarvell::testing {

class StubShell : public platform::Shell {
 public:
  void emit(std::string_view, std::string) override {}
  void set_call_handler(platform::CallHandler) override {}
  int run(std::function<void()>) override { return 0; }
  void post(std::function<void()> task) override { task(); }
  void show_main_window() override {}
  void unminimize_main_window() override {}
  void focus_main_window() override {}
  void hide_main_window() override {}
  void pick_folder(platform::FolderPickerOptions, std::function<void(Result<std::optional<std::string>>)>) override {}
  void ask(platform::DialogOptions, std::function<void(Result<bool>)>) override {}
  void message(platform::DialogOptions, std::function<void(Result<void>)>) override {}
  Result<void> open_external(const std::string&) override { return {}; }
  [[noreturn]] void exit(int) override { std::abort(); }
  [[noreturn]] void restart() override { std::abort(); }
  Result<std::filesystem::path> resource_dir() const override { return std::filesystem::path("/nowhere"); }
};

}  // namespace quarvell::testing
