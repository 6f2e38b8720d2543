#include "ignore/glob.h"

#include <algorithm>
#include <iterator>
#include <optional>

namespace quarvell::ignore {

namespace {

using detail::CharClass;
using detail::Matcher;
using detail::Op;
using detail::Token;

// A byte that starts no valid UTF-8 sequence stands for itself, as a value
// no class range can hold.
constexpr char32_t kInvalidByte = 0x80000000;

// Decodes the character at `at`; returns its length in bytes (1 for a byte
// that begins no valid sequence).
std::size_t decode(std::string_view s, std::size_t at, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(s[at]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    out = kInvalidByte | b0;
    return 1;
  }
  if (at + len > s.size()) {
    out = kInvalidByte | b0;
    return 1;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[at + k]);
    if ((b & 0xC0) != 0x80) {
      out = kInvalidByte | b0;
      return 1;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms and surrogates are not characters.
  const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    out = kInvalidByte | b0;
    return 1;
  }
  out = cp;
  return len;
}

std::size_t char_length(std::string_view s, std::size_t at) {
  char32_t ignored = 0;
  return decode(s, at, ignored);
}

// Reads one member character of a class at `i` (a "\" takes the next one
// literally); none at the end of the pattern.
std::optional<char32_t> class_char(std::string_view s, std::size_t& i) {
  if (i >= s.size()) return std::nullopt;
  if (s[i] == '\\') {
    if (++i >= s.size()) return std::nullopt;
  }
  char32_t c = 0;
  i += decode(s, i, c);
  return c;
}

// Parses the class opened at `open` ("["); on success `end` is the index
// after its "]".
std::expected<CharClass, std::string> parse_class(std::string_view s, std::size_t open, std::size_t& end) {
  CharClass out;
  std::size_t i = open + 1;
  if (i < s.size() && (s[i] == '!' || s[i] == '^')) {
    out.negated = true;
    ++i;
  }
  bool first = true;
  for (;;) {
    if (i >= s.size()) return std::unexpected("an unclosed \"[\"");
    if (s[i] == ']' && !first) {
      end = i + 1;
      return out;
    }
    first = false;
    const auto lo = class_char(s, i);
    if (!lo) return std::unexpected("an unclosed \"[\"");
    char32_t hi = *lo;
    if (i + 1 < s.size() && s[i] == '-' && s[i + 1] != ']') {
      ++i;
      const auto upper = class_char(s, i);
      if (!upper) return std::unexpected("an unclosed \"[\"");
      if (*upper < *lo) return std::unexpected("a range whose end comes before its start");
      hi = *upper;
    }
    out.ranges.emplace_back(*lo, hi);
  }
}

// The parsed glob: a sequence of steps, where a group holds the sequences
// of its alternatives.
struct Node;
using Seq = std::vector<Node>;
struct Node {
  enum class Kind : std::uint8_t { Literal, AnyChar, Star, Folders, Class, Group };
  Kind kind = Kind::Literal;
  std::string literal;            // Literal: whole characters
  std::uint32_t class_index = 0;  // Class
  std::vector<Seq> alternatives;  // Group
};

// Appends a step, joining literal runs and runs of stars. "**/" before a
// "*" adds nothing ("*/*" matches no more than "*"), and two "**/" in a
// row are one.
void append(Seq& seq, Node node) {
  using K = Node::Kind;
  if (!seq.empty()) {
    Node& last = seq.back();
    if (node.kind == K::Literal && last.kind == K::Literal) {
      last.literal += node.literal;
      return;
    }
    if (node.kind == K::Star && (last.kind == K::Star || last.kind == K::Folders)) {
      last.kind = K::Star;
      return;
    }
    if (node.kind == K::Folders && last.kind == K::Folders) return;
  }
  seq.push_back(std::move(node));
}

class Parser {
 public:
  Parser(std::string_view pattern, std::vector<CharClass>& classes) : s_(pattern), classes_(classes) {}

  std::expected<Seq, std::string> parse() {
    Seq seq;
    bool at_folder = true;
    if (!sequence(seq, 0, at_folder)) return std::unexpected(std::move(error_));
    if (i_ < s_.size()) return std::unexpected("a \"}\" without its \"{\"");
    return seq;
  }

 private:
  // Parses steps up to the end of the pattern or, inside a group, up to
  // its next "," or "}". `at_folder` says whether the steps start where a
  // folder does (the start, or after "/") and on return whether they end
  // there.
  bool sequence(Seq& out, std::size_t depth, bool& at_folder) {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (depth > 0 && (c == ',' || c == '}')) return true;
      if (depth == 0 && c == '}') return true;  // reported by `parse`
      Node node;
      if (c == '*') {
        std::size_t j = i_;
        while (j < s_.size() && s_[j] == '*') ++j;
        const bool folders = j - i_ == 2 && at_folder && j < s_.size() && s_[j] == '/';
        // "/**" at the end is the "/" already taken and a star; every other
        // run of stars is one star.
        node.kind = folders ? Node::Kind::Folders : Node::Kind::Star;
        i_ = folders ? j + 1 : j;
        at_folder = folders;
      } else if (c == '?') {
        node.kind = Node::Kind::AnyChar;
        ++i_;
        at_folder = false;
      } else if (c == '[') {
        std::size_t end = 0;
        auto parsed = parse_class(s_, i_, end);
        if (!parsed) return fail(std::move(parsed.error()));
        node.kind = Node::Kind::Class;
        node.class_index = static_cast<std::uint32_t>(classes_.size());
        classes_.push_back(std::move(*parsed));
        i_ = end;
        at_folder = false;
      } else if (c == '\\') {
        if (i_ + 1 >= s_.size()) return fail("a \"\\\" at the very end");
        const std::size_t len = char_length(s_, i_ + 1);
        node.literal = std::string(s_.substr(i_ + 1, len));
        i_ += 1 + len;
        at_folder = false;
      } else if (c == '{') {
        if (!group(node, depth + 1, at_folder)) return false;
      } else {
        const std::size_t len = char_length(s_, i_);
        node.literal = std::string(s_.substr(i_, len));
        i_ += len;
        at_folder = c == '/';
      }
      append(out, std::move(node));
    }
    if (depth > 0) return fail("an unclosed \"{\"");
    return true;
  }

  // The group opened at `i_`; afterwards `at_folder` holds when every
  // alternative ends where a folder starts.
  bool group(Node& node, std::size_t depth, bool& at_folder) {
    if (depth > kMaxBraceDepth) {
      return fail("braces nested more than " + std::to_string(kMaxBraceDepth) + " deep");
    }
    node.kind = Node::Kind::Group;
    bool all_at_folder = true;
    for (;;) {
      ++i_;  // the "{" or ","
      if (++alternatives_ > kMaxAlternatives) {
        return fail("more than " + std::to_string(kMaxAlternatives) + " alternatives");
      }
      Seq alternative;
      bool end_at_folder = at_folder;
      if (!sequence(alternative, depth, end_at_folder)) return false;
      all_at_folder = all_at_folder && end_at_folder;
      node.alternatives.push_back(std::move(alternative));
      if (s_[i_] == '}') break;
    }
    ++i_;
    at_folder = all_at_folder;
    return true;
  }

  bool fail(std::string reason) {
    error_ = std::move(reason);
    return false;
  }

  std::string_view s_;
  std::vector<CharClass>& classes_;
  std::size_t i_ = 0;
  std::size_t alternatives_ = 0;
  std::string error_;
};

Token token_of(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Literal: return Token{Token::Kind::Literal, node.literal, 0};
    case Node::Kind::AnyChar: return Token{Token::Kind::AnyChar, {}, 0};
    case Node::Kind::Star: return Token{Token::Kind::Star, {}, 0};
    case Node::Kind::Folders: return Token{Token::Kind::Folders, {}, 0};
    case Node::Kind::Class: return Token{Token::Kind::Class, {}, node.class_index};
    case Node::Kind::Group: break;
  }
  return Token{};
}

// Lays out the automaton of `seq` from the end of `m.ops` on.
void emit(const Seq& seq, Matcher& m) {
  auto push = [&](Op::Kind kind, std::uint32_t arg = 0) {
    m.ops.push_back(Op{kind, 0, arg, 0});
  };
  auto here = [&] { return static_cast<std::uint32_t>(m.ops.size()); };
  for (const Node& node : seq) {
    switch (node.kind) {
      case Node::Kind::Literal:
        for (std::size_t at = 0; at < node.literal.size();) {
          char32_t c = 0;
          at += decode(node.literal, at, c);
          m.ops.push_back(Op{Op::Kind::Char, c, 0, 0});
        }
        break;
      case Node::Kind::AnyChar: push(Op::Kind::AnyChar); break;
      case Node::Kind::Class: push(Op::Kind::Class, node.class_index); break;
      case Node::Kind::Star: push(Op::Kind::Star); break;
      case Node::Kind::Folders: {
        // Nothing (on past the run), or the run.
        const std::uint32_t at = here();
        m.ops.push_back(Op{Op::Kind::Fork, 0, static_cast<std::uint32_t>(m.fork_targets.size()), 2});
        m.fork_targets.push_back(at + 1);
        m.fork_targets.push_back(at + 2);
        push(Op::Kind::FolderRun);
        break;
      }
      case Node::Kind::Group: {
        const std::size_t first = m.fork_targets.size();
        m.ops.push_back(Op{Op::Kind::Fork, 0, static_cast<std::uint32_t>(first),
                           static_cast<std::uint32_t>(node.alternatives.size())});
        m.fork_targets.resize(first + node.alternatives.size());
        std::vector<std::size_t> jumps;
        for (std::size_t k = 0; k < node.alternatives.size(); ++k) {
          m.fork_targets[first + k] = here();
          emit(node.alternatives[k], m);
          jumps.push_back(m.ops.size());
          push(Op::Kind::Jump);
        }
        for (const std::size_t jump : jumps) m.ops[jump].arg = here();
        break;
      }
    }
  }
}

// A glob whose braces give at most this many brace-free forms is matched
// by walking each of them; one with more runs as the automaton. A walk is
// cheaper than the automaton, whose work grows with the stars it has
// passed.
constexpr std::size_t kMaxWalks = 8;

// Extends `forms` by every brace-free form of `seq`; false when there
// would be more than `limit`. "**/" after a group still follows a "/" or
// the start in each form: it is a folder form only when every alternative
// ends where a folder starts.
bool walk_forms(const Seq& seq, std::vector<Seq>& forms, std::size_t limit) {
  for (const Node& node : seq) {
    if (node.kind != Node::Kind::Group) {
      for (Seq& form : forms) append(form, node);
      continue;
    }
    std::vector<Seq> next;
    for (const Seq& alternative : node.alternatives) {
      std::vector<Seq> branch = forms;
      if (!walk_forms(alternative, branch, limit)) return false;
      if (next.size() + branch.size() > limit) return false;
      std::move(branch.begin(), branch.end(), std::back_inserter(next));
    }
    forms = std::move(next);
  }
  return true;
}

// Appends a token to a plain form, joining literal runs and runs of stars.
void push_plain(std::vector<Token>& tokens, Token token) {
  if (!tokens.empty()) {
    Token& last = tokens.back();
    if (token.kind == Token::Kind::Literal && last.kind == Token::Kind::Literal) {
      last.literal += token.literal;
      return;
    }
    if (token.kind == Token::Kind::Star && last.kind == Token::Kind::Star) return;
  }
  tokens.push_back(std::move(token));
}

// Extends `forms` by every plain form (text and "*" only) of `seq`; false
// when a step has no plain form or there would be more than `limit`.
bool plain_forms(const Seq& seq, std::vector<std::vector<Token>>& forms, std::size_t limit) {
  for (const Node& node : seq) {
    switch (node.kind) {
      case Node::Kind::Literal:
      case Node::Kind::Star:
        for (auto& form : forms) push_plain(form, token_of(node));
        break;
      case Node::Kind::AnyChar:
      case Node::Kind::Class:
        return false;
      case Node::Kind::Folders: {
        if (forms.size() * 2 > limit) return false;
        const std::size_t n = forms.size();
        for (std::size_t k = 0; k < n; ++k) {
          std::vector<Token> with = forms[k];
          push_plain(with, Token{Token::Kind::Star, {}, 0});
          push_plain(with, Token{Token::Kind::Literal, "/", 0});
          forms.push_back(std::move(with));
        }
        break;
      }
      case Node::Kind::Group: {
        std::vector<std::vector<Token>> next;
        for (const Seq& alternative : node.alternatives) {
          std::vector<std::vector<Token>> branch = forms;
          if (!plain_forms(alternative, branch, limit)) return false;
          if (next.size() + branch.size() > limit) return false;
          std::move(branch.begin(), branch.end(), std::back_inserter(next));
        }
        forms = std::move(next);
        break;
      }
    }
  }
  return true;
}

// Globs with at most this many plain forms may be answered by the set's
// text tests.
constexpr std::size_t kMaxPlainForms = 8;

enum class Shape : std::uint8_t { General, Exact, All, Suffix, Prefix, Infix, InfixSuffix, PrefixSuffix };

Shape shape_of(const std::vector<Token>& tokens) {
  using K = Token::Kind;
  auto is = [&](std::initializer_list<K> kinds) {
    return tokens.size() == kinds.size() &&
           std::equal(kinds.begin(), kinds.end(), tokens.begin(), [](K k, const Token& t) { return t.kind == k; });
  };
  if (tokens.empty() || is({K::Literal})) return Shape::Exact;
  if (is({K::Star})) return Shape::All;
  if (is({K::Star, K::Literal})) return Shape::Suffix;
  if (is({K::Literal, K::Star})) return Shape::Prefix;
  if (is({K::Star, K::Literal, K::Star})) return Shape::Infix;
  if (is({K::Star, K::Literal, K::Star, K::Literal})) return Shape::InfixSuffix;
  if (is({K::Literal, K::Star, K::Literal})) return Shape::PrefixSuffix;
  return Shape::General;
}

// The automaton's working lists, kept per thread so that a match allocates
// nothing once the thread has met its largest glob.
struct StateList {
  std::vector<std::uint32_t> dense;
  std::vector<std::uint32_t> sparse;
  std::size_t size = 0;
  bool contains(std::uint32_t pc) const { return sparse[pc] < size && dense[sparse[pc]] == pc; }
};

struct Scratch {
  StateList lists[2];
  std::vector<std::uint32_t> stack;
  // Room for `states` instructions; an instruction is put on the stack
  // once per edge that leads to it.
  void fit(std::size_t states, std::size_t edges) {
    if (lists[0].dense.size() < states) {
      for (StateList& list : lists) {
        list.dense.resize(states);
        list.sparse.resize(states);
      }
    }
    if (stack.size() < edges) stack.resize(edges);
  }
};

Scratch& scratch() {
  thread_local Scratch instance;
  return instance;
}

}  // namespace

namespace detail {

bool CharClass::contains(char32_t c) const {
  bool found = false;
  for (const auto& [lo, hi] : ranges) {
    if (c >= lo && c <= hi) {
      found = true;
      break;
    }
  }
  return found != negated;
}

bool Matcher::matches(std::string_view path) const {
  if (automaton) return run(path);
  return std::any_of(walks.begin(), walks.end(), [&](const std::vector<Token>& tokens) { return walk(tokens, path); });
}

// The classic wildcard walk: tokens other than "*" and "**/" match in one
// way only, so on a mismatch it is enough to let the latest of those take
// more of the path and try again from there. "**/" is a "*" whose run must
// end in "/": the text after it starts where it started or after a "/".
// Text placed later by an earlier "*" could only start at such a place too,
// because "**/" always follows a "/" or the start; so the walk never needs
// to go back past the latest one.
bool Matcher::walk(const std::vector<Token>& tokens, std::string_view s) const {
  const std::size_t nt = tokens.size();
  std::size_t ti = 0;
  std::size_t si = 0;
  std::size_t star_ti = SIZE_MAX;
  std::size_t star_si = 0;
  bool star_folders = false;
  while (ti < nt || si < s.size()) {
    if (ti < nt) {
      const Token& t = tokens[ti];
      switch (t.kind) {
        case Token::Kind::Star:
          if (ti + 1 == nt) return true;  // takes the rest
          [[fallthrough]];
        case Token::Kind::Folders:
          star_ti = ti++;
          star_si = si;
          star_folders = t.kind == Token::Kind::Folders;
          continue;
        case Token::Kind::Literal:
          if (s.substr(si).starts_with(t.literal)) {
            si += t.literal.size();
            ++ti;
            continue;
          }
          break;
        case Token::Kind::AnyChar:
          if (si < s.size()) {
            si += char_length(s, si);
            ++ti;
            continue;
          }
          break;
        case Token::Kind::Class:
          if (si < s.size()) {
            char32_t c = 0;
            const std::size_t len = decode(s, si, c);
            if (classes[t.class_index].contains(c)) {
              si += len;
              ++ti;
              continue;
            }
          }
          break;
      }
    }
    if (star_ti == SIZE_MAX || star_si >= s.size()) return false;
    if (star_folders) {
      const std::size_t slash = s.find('/', star_si);
      if (slash == std::string_view::npos) return false;
      star_si = slash + 1;
    } else {
      star_si += char_length(s, star_si);
    }
    si = star_si;
    ti = star_ti + 1;
  }
  return true;
}

// Runs the automaton over the path's characters, keeping every instruction
// the text so far can have reached, each once: at most (path length) x
// (instructions) steps.
bool Matcher::run(std::string_view s) const {
  Scratch& work = scratch();
  work.fit(ops.size(), ops.size() + fork_targets.size() + 1);
  StateList* now = &work.lists[0];
  StateList* next = &work.lists[1];
  auto add = [&](StateList& list, std::uint32_t start) {
    std::size_t depth = 0;
    work.stack[depth++] = start;
    while (depth > 0) {
      const std::uint32_t pc = work.stack[--depth];
      if (list.contains(pc)) continue;
      list.sparse[pc] = static_cast<std::uint32_t>(list.size);
      list.dense[list.size++] = pc;
      const Op& op = ops[pc];
      switch (op.kind) {
        case Op::Kind::Star: work.stack[depth++] = pc + 1; break;
        case Op::Kind::Jump: work.stack[depth++] = op.arg; break;
        case Op::Kind::Fork:
          for (std::uint32_t k = op.count; k-- > 0;) work.stack[depth++] = fork_targets[op.arg + k];
          break;
        default: break;
      }
    }
  };
  now->size = 0;
  add(*now, 0);
  for (std::size_t si = 0; si < s.size();) {
    if (now->size == 0) return false;
    char32_t c = 0;
    si += decode(s, si, c);
    next->size = 0;
    for (std::size_t k = 0; k < now->size; ++k) {
      const std::uint32_t pc = now->dense[k];
      const Op& op = ops[pc];
      switch (op.kind) {
        case Op::Kind::Char:
          if (c == op.ch) add(*next, pc + 1);
          break;
        case Op::Kind::AnyChar: add(*next, pc + 1); break;
        case Op::Kind::Class:
          if (classes[op.arg].contains(c)) add(*next, pc + 1);
          break;
        case Op::Kind::Star: add(*next, pc); break;
        case Op::Kind::FolderRun:
          add(*next, pc);
          if (c == '/') add(*next, pc + 1);
          break;
        default: break;
      }
    }
    std::swap(now, next);
  }
  return now->contains(static_cast<std::uint32_t>(ops.size() - 1));
}

}  // namespace detail

std::expected<Glob, std::string> Glob::compile(std::string_view pattern) {
  if (pattern.size() > kMaxPatternBytes) {
    return std::unexpected("longer than " + std::to_string(kMaxPatternBytes) + " bytes");
  }
  Glob glob;
  glob.pattern_ = std::string(pattern);
  detail::Matcher& m = glob.matcher_;
  Parser parser(pattern, m.classes);
  auto seq = parser.parse();
  if (!seq) return std::unexpected(std::move(seq.error()));
  std::vector<Seq> walks{{}};
  if (walk_forms(*seq, walks, kMaxWalks)) {
    for (const Seq& form : walks) {
      std::vector<Token>& tokens = m.walks.emplace_back();
      tokens.reserve(form.size());
      for (const Node& node : form) tokens.push_back(token_of(node));
    }
  } else {
    m.automaton = true;
    emit(*seq, m);
    m.ops.push_back(Op{Op::Kind::Match, 0, 0, 0});
  }
  std::vector<std::vector<Token>> forms{{}};
  if (plain_forms(*seq, forms, kMaxPlainForms)) glob.plain_forms_ = std::move(forms);
  return glob;
}

void GlobSet::add(const Glob& glob) {
  ++count_;
  const auto& forms = glob.plain_forms_;
  const bool plain = !forms.empty() && std::all_of(forms.begin(), forms.end(), [](const auto& tokens) {
    return shape_of(tokens) != Shape::General;
  });
  if (!plain) {
    general_.push_back(glob.matcher_);
    return;
  }
  for (const std::vector<Token>& t : forms) {
    switch (shape_of(t)) {
      case Shape::Exact: exact_.insert(t.empty() ? std::string() : t[0].literal); break;
      case Shape::All: match_all_ = true; break;
      case Shape::Suffix: suffixes_.push_back(t[1].literal); break;
      case Shape::Prefix: prefixes_.push_back(t[0].literal); break;
      case Shape::Infix: infixes_.push_back(t[1].literal); break;
      case Shape::InfixSuffix: infix_suffixes_.emplace_back(t[1].literal, t[3].literal); break;
      case Shape::PrefixSuffix: prefix_suffixes_.emplace_back(t[0].literal, t[2].literal); break;
      case Shape::General: break;
    }
  }
}

bool GlobSet::matches(std::string_view path) const {
  if (match_all_) return true;
  if (!exact_.empty() && exact_.contains(path)) return true;
  for (const std::string& suffix : suffixes_)
    if (path.ends_with(suffix)) return true;
  for (const std::string& prefix : prefixes_)
    if (path.starts_with(prefix)) return true;
  for (const std::string& infix : infixes_)
    if (path.find(infix) != std::string_view::npos) return true;
  // The literals may not overlap: the first must end before the ending starts.
  for (const auto& [infix, suffix] : infix_suffixes_) {
    if (path.size() >= suffix.size() && path.ends_with(suffix) &&
        path.substr(0, path.size() - suffix.size()).find(infix) != std::string_view::npos)
      return true;
  }
  for (const auto& [prefix, suffix] : prefix_suffixes_) {
    if (path.size() >= prefix.size() + suffix.size() && path.starts_with(prefix) && path.ends_with(suffix))
      return true;
  }
  return std::any_of(general_.begin(), general_.end(), [&](const detail::Matcher& m) { return m.matches(path); });
}

}  // namespace quarvell::ignore
