#include "platform/reply.h"

#include <nlohmann/json.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <atomic>
#include <utility>
#include <vector>

#include "core/large_pages.h"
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
constexpr std::string_view kValueHead = R"({"ok":true,"value":)";
constexpr std::string_view kTablesHead = R"({"ok":true,"tables":true,"value":)";

// One pass over a JSON text, writing it again with its record lists as
// tables. Any text it does not understand ends the pass (`run` false) and
// the caller keeps the original.
class Compactor {
 public:
  explicit Compactor(std::string_view in) : in_(in) {
    result_.reserve(in.size() / 2);
    advise_large_pages(result_.data(), result_.capacity());
  }

  bool run() {
    if (!value(0)) return false;
    skip_space();
    return at_ == in_.size();
  }
  bool wrote_table() const { return tables_ > 0; }
  std::string take() { return std::move(result_); }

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
    out_->append(in_.substr(start, at_ - start));
    return true;
  }

  // Writes the value at `at_` to `*out_`.
  bool value(int depth) {
    skip_space();
    if (!more()) return false;
    switch (peek()) {
      case '"': {
        std::string_view text;
        if (!string_text(text)) return false;
        out_->append(text);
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

  // Steps over the separator after an element: true at a ',' (with more to
  // come), false at `close` or at anything else (`ended` tells which).
  bool next_element(char close, bool& ended) {
    skip_space();
    ended = more() && peek() == close;
    if (ended) {
      ++at_;
      return false;
    }
    if (!more() || peek() != ',') return false;
    ++at_;
    return true;
  }

  // Copies the opening bracket at `at_`, and the closing one too when the
  // object or list is empty (true then).
  bool copied_empty(char close) {
    out_->push_back(peek());
    ++at_;
    skip_space();
    if (!more() || peek() != close) return false;
    ++at_;
    out_->push_back(close);
    return true;
  }

  bool object(int depth) {
    if (copied_empty('}')) return true;
    bool ended = false;
    for (;;) {
      skip_space();
      std::string_view name;
      if (!more() || peek() != '"' || !string_text(name)) return false;
      skip_space();
      if (!more() || peek() != ':') return false;
      ++at_;
      out_->append(name);
      out_->push_back(':');
      if (!value(depth)) return false;
      if (!next_element('}', ended)) break;
      out_->push_back(',');
    }
    if (!ended) return false;
    out_->push_back('}');
    return true;
  }

  bool array(int depth) {
    const std::size_t start = at_;
    const int tables_before = tables_;
    std::string* const outer = out_;
    const bool as_table = table(depth);
    out_ = outer;
    if (as_table) return true;
    // Not a list of records alike: written as it is, its values compacted.
    at_ = start;
    tables_ = tables_before;
    if (copied_empty(']')) return true;
    bool ended = false;
    while (value(depth)) {
      if (!next_element(']', ended)) break;
      out_->push_back(',');
    }
    if (!ended) return false;
    out_->push_back(']');
    return true;
  }

  // One column of a table: its cells' texts joined by commas, and whether
  // every cell so far is the same plain value as the first (a text, number,
  // true, false or null: an object or a list written once would become one
  // object shared by every row).
  struct Column {
    std::string cells;      // while `same`, the first cell alone
    std::size_t first = 0;  // the first cell's length
    std::size_t count = 0;  // cells so far
    bool same = true;
  };

  // The record at `at_` as one row of the table: its names those of the
  // first row (gathered then), in the same order, its values added to the
  // columns.
  bool row(int depth, bool first, std::vector<std::string_view>& names, std::vector<Column>& columns) {
    ++at_;  // '{'
    skip_space();
    std::size_t index = 0;
    if (more() && peek() == '}') {
      ++at_;
      return names.empty();
    }
    bool ended = false;
    do {
      skip_space();
      std::string_view name;
      if (!more() || peek() != '"' || !string_text(name)) return false;
      if (first) {
        names.push_back(name);
        columns.emplace_back();
      } else if (index >= names.size() || names[index] != name) {
        return false;
      }
      skip_space();
      if (!more() || peek() != ':') return false;
      ++at_;
      Column& column = columns[index];
      if (!first) column.cells.push_back(',');
      const std::size_t cell_at = column.cells.size();
      out_ = &column.cells;
      if (!value(depth)) return false;
      const std::string_view cell = std::string_view(column.cells).substr(cell_at);
      if (first) {
        column.first = cell.size();
        column.same = cell.front() != '{' && cell.front() != '[';
      } else if (column.same) {
        const std::string_view first_cell = std::string_view(column.cells).substr(0, column.first);
        if (cell == first_cell) {
          column.cells.resize(column.first);  // kept once while every cell is the same
        } else {
          // The first cell written out for every row so far, then this one.
          const std::string differing(cell);
          const std::string repeated(first_cell);
          column.cells.resize(0);
          column.cells.reserve((column.count + 1) * (repeated.size() + 1) + differing.size());
          for (std::size_t i = 0; i < column.count; ++i) {
            column.cells.append(repeated);
            column.cells.push_back(',');
          }
          column.cells.append(differing);
          column.same = false;
        }
      }
      ++column.count;
      ++index;
    } while (next_element('}', ended));
    return ended && index == names.size();
  }

  // The array at `at_` as a table, when it holds two records or more, all
  // with the same names in the same order: [mark,[names],count,columns...],
  // a column written whole, or as its one value when every row has the same.
  // False leaves the caller to read the array again from its start.
  bool table(int depth) {
    std::string& out = *out_;
    const std::size_t start = at_;
    ++at_;  // '['
    skip_space();
    if (!more() || peek() != '{') return false;
    std::vector<std::string_view> names;
    std::vector<Column> columns;
    std::size_t count = 0;
    bool ended = false;
    do {
      skip_space();
      if (!more() || peek() != '{' || !row(depth, count == 0, names, columns)) return false;
      ++count;
    } while (next_element(']', ended));
    // One record alone is shorter as it is.
    if (!ended || count < 2) return false;
    const std::size_t written = out.size();
    out.push_back('[');
    out.append(kTableMark);
    out.append(",[");
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) out.push_back(',');
      out.append(names[i]);
    }
    out.append("],");
    out.append(std::to_string(count));
    for (const Column& column : columns) {
      out.append(",[");
      out.append(column.same ? std::string_view(column.cells).substr(0, column.first) : std::string_view(column.cells));
      out.push_back(']');
    }
    out.push_back(']');
    // A table is never longer than the list it stands for (a list of a few
    // small records can be), so no reply grows on its way to the page.
    if (out.size() - written >= at_ - start) {
      out.resize(written);
      return false;
    }
    ++tables_;
    return true;
  }

  std::string_view in_;
  std::size_t at_ = 0;
  std::string result_;
  std::string* out_ = &result_;
  int tables_ = 0;
};

}  // namespace

std::optional<std::string> compact_record_lists(std::string_view json_text) {
  if (json_text.find("\\u0000") != std::string_view::npos) return std::nullopt;
  Compactor compactor(json_text);
  if (!compactor.run() || !compactor.wrote_table()) return std::nullopt;
  return compactor.take();
}

namespace {

// A successful reply's text as tables, when it is large enough to gain.
std::optional<std::string> as_tables(std::string_view text) {
  if (text.size() < kCompactRepliesFrom) return std::nullopt;
  return compact_record_lists(text);
}

}  // namespace

std::string reply_envelope(bool ok, std::string_view text) {
  std::string lossy;
  if (!is_valid_utf8(text)) {
    lossy = utf8_lossy(text);
    text = lossy;
  }
  std::string out;
  if (ok) {
    const std::optional<std::string> tables = as_tables(text);
    const std::string_view head = tables ? kTablesHead : kValueHead;
    const std::string_view value = tables ? std::string_view(*tables) : text;
    out.reserve(head.size() + value.size() + 1);
    out.append(head);
    out.append(value);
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
    if (auto tables = as_tables(text)) return {std::string(kTablesHead), std::move(*tables), "}"};
    return {std::string(kValueHead), std::move(text), "}"};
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
