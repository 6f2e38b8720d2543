#include "platform/reply.h"

#include <nlohmann/json.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <atomic>
#include <utility>
#include <vector>

#include "core/text.h"

namespace quarvell::platform {

struct Reply::State {
  explicit State(Sink s) : sink(std::move(s)) {}
  ~State() {
    if (!done.exchange(true) && sink) sink(false, kReplyDropped);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  Sink sink;
  std::atomic<bool> done{false};
};

namespace {

// The deepest nesting compacted: the bridge walks a compacted value
// recursively, and a walk this deep stays far inside the page's stack.
constexpr int kMaxCompactDepth = 200;

constexpr std::string_view kTableMark = R"("\u0000rows")";
constexpr std::string_view kTablesHead = R"({"ok":true,"tables":true,"value":)";

// One pass over a JSON text, writing it again with its record lists as
// tables. Any text it does not understand ends the pass (`ok` false) and
// the caller keeps the original.
class Compactor {
 public:
  explicit Compactor(std::string_view in) : in_(in) { out_.reserve(in.size()); }

  bool run() {
    if (!value(0)) return false;
    skip_space();
    return at_ == in_.size();
  }
  bool wrote_table() const { return tables_ > 0; }
  std::string take() { return std::move(out_); }

 private:
  bool more() const { return at_ < in_.size(); }
  char peek() const { return in_[at_]; }

  void skip_space() {
    while (more() && (peek() == ' ' || peek() == '\n' || peek() == '\r' || peek() == '\t')) ++at_;
  }

  // The next quote or backslash from `p` on, or `end`: sixteen bytes at a
  // time, as the texts (paths above all) make up most of a large reply.
  static const char* next_quote_or_escape(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i escape = _mm_set1_epi8('\\');
    for (; end - p >= 16; p += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const int found = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, escape)));
      if (found != 0) return p + __builtin_ctz(static_cast<unsigned>(found));
    }
#endif
    while (p < end && *p != '"' && *p != '\\') ++p;
    return p;
  }

  // The string at `at_` (its quotes included), as it is written.
  bool string_text(std::string_view& text) {
    const std::size_t start = at_;
    const char* p = in_.data() + at_ + 1;
    const char* end = in_.data() + in_.size();
    while ((p = next_quote_or_escape(p, end)) < end) {
      if (*p == '"') {
        at_ = static_cast<std::size_t>(p - in_.data()) + 1;
        text = in_.substr(start, at_ - start);
        return true;
      }
      p += 2;  // the escaped character, whatever it is
    }
    return false;
  }

  bool scalar() {
    const std::size_t start = at_;
    while (more()) {
      const char c = peek();
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '+' || c == '.' || c == 'E')) break;
      ++at_;
    }
    if (at_ == start) return false;
    out_.append(in_.substr(start, at_ - start));
    return true;
  }

  bool value(int depth) {
    skip_space();
    if (!more()) return false;
    switch (peek()) {
      case '"': {
        std::string_view text;
        if (!string_text(text)) return false;
        out_.append(text);
        return true;
      }
      case '{':
        return depth < kMaxCompactDepth && object(depth + 1);
      case '[':
        return depth < kMaxCompactDepth && array(depth + 1);
      default:
        return scalar();
    }
  }

  // Writes the object at `at_` as it is (Write), or its values only as a
  // row: gathering its names (Collect) or holding them to the table's, the
  // same names in the same order (Check).
  enum class Names { Write, Collect, Check };
  bool members(int depth, Names mode, std::vector<std::string_view>& names) {
    ++at_;  // '{'
    out_.push_back(mode == Names::Write ? '{' : '[');
    std::size_t index = 0;
    skip_space();
    if (more() && peek() == '}') {
      ++at_;
      out_.push_back(mode == Names::Write ? '}' : ']');
      return mode != Names::Check || names.empty();
    }
    while (true) {
      skip_space();
      if (!more() || peek() != '"') return false;
      std::string_view name;
      if (!string_text(name)) return false;
      if (mode == Names::Collect) {
        names.push_back(name);
      } else if (mode == Names::Check) {
        if (index >= names.size() || names[index] != name) return false;
      }
      ++index;
      skip_space();
      if (!more() || peek() != ':') return false;
      ++at_;
      if (mode == Names::Write) {
        out_.append(name);
        out_.push_back(':');
      }
      if (!value(depth)) return false;
      skip_space();
      if (!more()) return false;
      if (peek() == ',') {
        ++at_;
        out_.push_back(',');
        continue;
      }
      if (peek() != '}') return false;
      ++at_;
      out_.push_back(mode == Names::Write ? '}' : ']');
      return mode != Names::Check || index == names.size();
    }
  }

  bool object(int depth) {
    std::vector<std::string_view> unused;
    return members(depth, Names::Write, unused);
  }

  bool array(int depth) {
    const std::size_t start_in = at_;
    const std::size_t start_out = out_.size();
    const int tables_before = tables_;
    if (table(depth)) return true;
    // Not a list of records alike: written as it is, its values compacted.
    at_ = start_in;
    out_.resize(start_out);
    tables_ = tables_before;
    ++at_;  // '['
    out_.push_back('[');
    skip_space();
    if (more() && peek() == ']') {
      ++at_;
      out_.push_back(']');
      return true;
    }
    while (true) {
      if (!value(depth)) return false;
      skip_space();
      if (!more()) return false;
      if (peek() == ',') {
        ++at_;
        out_.push_back(',');
        continue;
      }
      if (peek() != ']') return false;
      ++at_;
      out_.push_back(']');
      return true;
    }
  }

  // The array at `at_` as a table, when its elements are all objects with
  // the same names in the same order; false leaves the caller to rewind.
  bool table(int depth) {
    ++at_;  // '['
    skip_space();
    if (!more() || peek() != '{') return false;
    out_.push_back('[');
    out_.append(kTableMark);
    out_.push_back(',');
    const std::size_t names_at = out_.size();
    std::vector<std::string_view> names;
    if (!members(depth, Names::Collect, names)) return false;
    // The names go before the first row, now that they are known.
    std::string header = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) header.push_back(',');
      header.append(names[i]);
    }
    header.append("],");
    out_.insert(names_at, header);
    std::size_t rows = 1;
    while (true) {
      skip_space();
      if (!more()) return false;
      if (peek() == ']') {
        // One record alone is shorter as it is.
        if (rows < 2) return false;
        ++at_;
        out_.push_back(']');
        ++tables_;
        return true;
      }
      if (peek() != ',') return false;
      ++at_;
      out_.push_back(',');
      skip_space();
      if (!more() || peek() != '{' || !members(depth, Names::Check, names)) return false;
      ++rows;
    }
  }

  std::string_view in_;
  std::size_t at_ = 0;
  std::string out_;
  int tables_ = 0;
};

}  // namespace

std::optional<std::string> compact_record_lists(std::string_view json_text) {
  if (json_text.find("\\u0000") != std::string_view::npos) return std::nullopt;
  Compactor compactor(json_text);
  if (!compactor.run() || !compactor.wrote_table()) return std::nullopt;
  return compactor.take();
}

std::string reply_envelope(bool ok, std::string_view text) {
  std::string lossy;
  if (!is_valid_utf8(text)) {
    lossy = utf8_lossy(text);
    text = lossy;
  }
  std::string out;
  if (ok && text.size() >= kCompactRepliesFrom) {
    if (auto tables = compact_record_lists(text)) {
      out.reserve(kTablesHead.size() + tables->size() + 1);
      out.append(kTablesHead);
      out.append(*tables);
      out.push_back('}');
      return out;
    }
  }
  if (ok) {
    out.reserve(text.size() + 32);
    out.append(R"({"ok":true,"value":)");
    out.append(text);
    out.push_back('}');
    return out;
  }
  // Room for the keys and the usual escapes (a JSON text escapes about one
  // byte in six: its quotes).
  out.reserve(text.size() + text.size() / 4 + 32);
  out.append(R"({"error":)");
  append_json_string(out, text);
  out.append(R"(,"ok":false})");
  return out;
}

std::expected<CallEnvelope, std::string> read_call_envelope(std::string_view text) {
  const nlohmann::json call = nlohmann::json::parse(text, nullptr, false);
  if (call.is_object()) {
    const auto name = call.find("name");
    const auto args = call.find("args");
    if (name != call.end() && name->is_string() && args != call.end() && args->is_string())
      return CallEnvelope{name->get<std::string>(), args->get<std::string>()};
  }
  return std::unexpected("the call must be {\"name\": text, \"args\": JSON text}");
}

std::string json_string_text(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string event_record(std::string_view event, std::string_view payload_json) {
  return "{\"event\":" + json_string_text(event) + ",\"payload\":" + std::string(payload_json) + "}";
}

EnvelopeParts reply_envelope_parts(bool ok, std::string text) {
  if (ok && is_valid_utf8(text)) {
    if (text.size() >= kCompactRepliesFrom) {
      if (auto tables = compact_record_lists(text)) return {std::string(kTablesHead), std::move(*tables), "}"};
    }
    return {R"({"ok":true,"value":)", std::move(text), "}"};
  }
  return {reply_envelope(ok, text), {}, {}};
}

Reply::Reply(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

bool Reply::answered() const { return state_->done.load(); }

void Reply::answer(bool ok, std::string text) const {
  if (state_->done.exchange(true)) return;
  if (state_->sink) state_->sink(ok, std::move(text));
}

std::string failed_call_text(std::string_view name, std::string_view what) {
  return "the call `" + std::string(name) + "` failed: " + std::string(what);
}

}  // namespace quarvell::platform
