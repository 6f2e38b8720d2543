#include "ignore/glob.h"

#include <algorithm>

namespace quarvell::ignore {

namespace {

using detail::CharClass;
using detail::Sequence;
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
std::optional<CharClass> parse_class(std::string_view s, std::size_t open, std::size_t& end) {
  CharClass out;
  std::size_t i = open + 1;
  if (i < s.size() && (s[i] == '!' || s[i] == '^')) {
    out.negated = true;
    ++i;
  }
  bool first = true;
  for (;;) {
    if (i >= s.size()) return std::nullopt;
    if (s[i] == ']' && !first) {
      end = i + 1;
      return out;
    }
    first = false;
    const auto lo = class_char(s, i);
    if (!lo) return std::nullopt;
    char32_t hi = *lo;
    if (i + 1 < s.size() && s[i] == '-' && s[i + 1] != ']') {
      ++i;
      const auto upper = class_char(s, i);
      if (!upper || *upper < *lo) return std::nullopt;
      hi = *upper;
    }
    out.ranges.emplace_back(*lo, hi);
  }
}

// The pattern with its "{a,b}" groups multiplied out; escapes and classes
// are kept as written.
std::optional<std::vector<std::string>> expand_braces(std::string_view s) {
  std::vector<std::string> done{std::string()};
  std::vector<std::string> options;  // of the open group
  bool in_group = false;
  auto append = [&](std::string_view text) {
    if (in_group) {
      options.back().append(text);
    } else {
      for (std::string& d : done) d.append(text);
    }
  };
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\\') {
      if (i + 1 >= s.size()) return std::nullopt;
      append(s.substr(i, 2));
      i += 2;
    } else if (c == '[') {
      std::size_t end = 0;
      if (!parse_class(s, i, end)) return std::nullopt;
      append(s.substr(i, end - i));
      i = end;
    } else if (c == '{') {
      if (in_group) return std::nullopt;
      in_group = true;
      options.assign(1, std::string());
      ++i;
    } else if (c == ',' && in_group) {
      options.emplace_back();
      ++i;
    } else if (c == '}') {
      if (!in_group) return std::nullopt;
      in_group = false;
      if (done.size() * options.size() > kMaxAlternatives) return std::nullopt;
      std::vector<std::string> next;
      next.reserve(done.size() * options.size());
      for (const std::string& d : done)
        for (const std::string& o : options) next.push_back(d + o);
      done = std::move(next);
      ++i;
    } else {
      append(s.substr(i, 1));
      ++i;
    }
  }
  if (in_group) return std::nullopt;
  return done;
}

// One step of a plain pattern; `optional_folders` stands for "**/" and
// the inner "**/" of "/**/": nothing, or any run that ends in "/".
struct Item {
  Token token;
  bool optional_folders = false;
};

std::optional<std::vector<Item>> tokenize(std::string_view s, std::vector<CharClass>& classes) {
  std::vector<Item> items;
  bool after_slash = false;  // the last item is an unescaped "/"
  auto literal = [&](std::string_view text) {
    Item item;
    item.token.literal = std::string(text);
    items.push_back(std::move(item));
  };
  auto simple = [&](Token::Kind kind) {
    Item item;
    item.token.kind = kind;
    items.push_back(std::move(item));
  };
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '*') {
      std::size_t j = i;
      while (j < s.size() && s[j] == '*') ++j;
      const bool component = j - i == 2 && (i == 0 || after_slash);
      if (component && j < s.size() && s[j] == '/') {
        Item item;
        item.optional_folders = true;
        items.push_back(std::move(item));
        i = j + 1;
        after_slash = true;
        continue;
      }
      // "/**" at the end is the "/" already taken and a star; every other
      // run of stars is one star.
      simple(Token::Kind::Star);
      i = j;
    } else if (c == '?') {
      simple(Token::Kind::AnyChar);
      ++i;
    } else if (c == '[') {
      std::size_t end = 0;
      auto parsed = parse_class(s, i, end);
      if (!parsed) return std::nullopt;
      Item item;
      item.token.kind = Token::Kind::Class;
      item.token.class_index = static_cast<std::uint32_t>(classes.size());
      classes.push_back(std::move(*parsed));
      items.push_back(std::move(item));
      i = end;
    } else if (c == '\\') {
      if (i + 1 >= s.size()) return std::nullopt;
      const std::size_t len = char_length(s, i + 1);
      literal(s.substr(i + 1, len));
      i += 1 + len;
    } else {
      literal(s.substr(i, 1));
      ++i;
      after_slash = c == '/';
      continue;
    }
    after_slash = false;
  }
  return items;
}

// Appends a token, joining literal runs and runs of stars.
void push(std::vector<Token>& tokens, const Token& token) {
  if (!tokens.empty()) {
    Token& last = tokens.back();
    if (token.kind == Token::Kind::Literal && last.kind == Token::Kind::Literal) {
      last.literal += token.literal;
      return;
    }
    if (token.kind == Token::Kind::Star && last.kind == Token::Kind::Star) return;
  }
  tokens.push_back(token);
}

// Every plain sequence the items stand for (each optional part taken and
// left out).
bool expand_optional(const std::vector<Item>& items, const std::vector<CharClass>& classes,
                     std::vector<Sequence>& out) {
  std::vector<std::vector<Token>> partial{{}};
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Item& item = items[i];
    if (!item.optional_folders) {
      for (auto& p : partial) push(p, item.token);
      continue;
    }
    // Before a "*" the folders add nothing: "*/*" matches no more than "*".
    const bool star_follows = i + 1 < items.size() && !items[i + 1].optional_folders &&
                              items[i + 1].token.kind == Token::Kind::Star;
    if (star_follows) continue;
    if (partial.size() * 2 > kMaxAlternatives) return false;
    const std::size_t n = partial.size();
    for (std::size_t k = 0; k < n; ++k) {
      std::vector<Token> with = partial[k];
      push(with, Token{Token::Kind::Star, {}, 0});
      push(with, Token{Token::Kind::Literal, "/", 0});
      partial.push_back(std::move(with));
    }
  }
  if (out.size() + partial.size() > kMaxAlternatives) return false;
  for (auto& tokens : partial) out.push_back(Sequence{std::move(tokens), classes});
  return true;
}

bool is(const Sequence& s, std::initializer_list<Token::Kind> kinds) {
  if (s.tokens.size() != kinds.size()) return false;
  return std::equal(kinds.begin(), kinds.end(), s.tokens.begin(),
                    [](Token::Kind k, const Token& t) { return t.kind == k; });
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

// The classic wildcard walk: tokens other than "*" match in one way only,
// so on a mismatch it is enough to let the latest "*" take one more
// character and try again from there.
bool Sequence::matches(std::string_view s) const {
  const std::size_t nt = tokens.size();
  std::size_t ti = 0;
  std::size_t si = 0;
  std::size_t star_ti = SIZE_MAX;
  std::size_t star_si = 0;
  while (ti < nt || si < s.size()) {
    if (ti < nt) {
      const Token& t = tokens[ti];
      switch (t.kind) {
        case Token::Kind::Star:
          star_ti = ti++;
          star_si = si;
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
    star_si += char_length(s, star_si);
    si = star_si;
    ti = star_ti + 1;
  }
  return true;
}

}  // namespace detail

std::optional<Glob> Glob::compile(std::string_view pattern) {
  const auto expanded = expand_braces(pattern);
  if (!expanded) return std::nullopt;
  Glob glob;
  glob.pattern_ = std::string(pattern);
  for (const std::string& plain : *expanded) {
    std::vector<CharClass> classes;
    const auto items = tokenize(plain, classes);
    if (!items) return std::nullopt;
    if (!expand_optional(*items, classes, glob.sequences_)) return std::nullopt;
  }
  return glob;
}

bool Glob::matches(std::string_view path) const {
  return std::any_of(sequences_.begin(), sequences_.end(), [&](const Sequence& s) { return s.matches(path); });
}

void GlobSet::add(const Glob& glob) {
  using K = Token::Kind;
  ++count_;
  for (const Sequence& s : glob.sequences_) {
    if (s.tokens.empty()) {
      exact_.emplace();
    } else if (is(s, {K::Literal})) {
      exact_.insert(s.tokens[0].literal);
    } else if (is(s, {K::Star})) {
      match_all_ = true;
    } else if (is(s, {K::Star, K::Literal})) {
      suffixes_.push_back(s.tokens[1].literal);
    } else if (is(s, {K::Literal, K::Star})) {
      prefixes_.push_back(s.tokens[0].literal);
    } else if (is(s, {K::Star, K::Literal, K::Star})) {
      infixes_.push_back(s.tokens[1].literal);
    } else if (is(s, {K::Star, K::Literal, K::Star, K::Literal})) {
      infix_suffixes_.emplace_back(s.tokens[1].literal, s.tokens[3].literal);
    } else if (is(s, {K::Literal, K::Star, K::Literal})) {
      prefix_suffixes_.emplace_back(s.tokens[0].literal, s.tokens[2].literal);
    } else {
      general_.push_back(s);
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
  return std::any_of(general_.begin(), general_.end(), [&](const detail::Sequence& s) { return s.matches(path); });
}

}  // namespace quarvell::ignore
