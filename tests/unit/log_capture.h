// Records what the program logs while it lives (replaces the default
// logger; every module's logger writes to its sinks).
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quarvell::testing {

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
};

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()), previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("test", sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const { return sink_->lines(); }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const LogLine& l : lines()) out.push_back(l.text);
    return out;
  }
  // Every line as "<level> <text>\n", the level as spdlog names it
  // ("info", "warning", "error").
  std::string text() const {
    std::string out;
    for (const LogLine& l : lines()) {
      const spdlog::string_view_t level = spdlog::level::to_string_view(l.level);
      out.append(level.data(), level.size());
      out += ' ';
      out += l.text;
      out += '\n';
    }
    return out;
  }

  // A line of that level with exactly that text.
  bool has(spdlog::level::level_enum level, const std::string& text) const {
    const auto all = lines();
    return std::any_of(all.begin(), all.end(), [&](const LogLine& l) { return l.level == level && l.text == text; });
  }
  // `fragment` somewhere in `text()`, so it may begin with the level.
  bool has(const std::string& fragment) const { return text().find(fragment) != std::string::npos; }
  // A line of that level whose text begins with `prefix` (for lines that
  // end in an error's wording).
  bool starts(spdlog::level::level_enum level, const std::string& prefix) const {
    const auto all = lines();
    return std::any_of(all.begin(), all.end(),
                       [&](const LogLine& l) { return l.level == level && l.text.starts_with(prefix); });
  }
  // A line of any level whose text holds `fragment`.
  bool mentions(const std::string& fragment) const {
    const auto all = lines();
    return std::any_of(all.begin(), all.end(),
                       [&](const LogLine& l) { return l.text.find(fragment) != std::string::npos; });
  }

 private:
  class Sink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<LogLine> lines() {
      std::lock_guard lock(mutex_);
      return lines_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

   private:
    std::vector<LogLine> lines_;
  };

  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace quarvell::testing
