// The glob language of ignore files, compiled once and matched against
// whole workspace-relative paths ("/" separators) without touching the file
// system or allocating.
//
//   auto glob = Glob::compile("**/Saved/**");     // none when invalid
//   GlobSet set;
//   set.add(*glob);
//   set.matches("Game/Saved/Logs/x.log");          // true
//
// The language:
// - "*" matches any run of characters, "/" included; "?" any one character
//   (one UTF-8 sequence), "/" included.
// - "**/" at the start matches any number of leading folders, none
//   included; "/**/" inside matches one "/" or "/", folders and "/";
//   "/**" at the end matches the "/" and everything after it. Any other
//   "**" is a plain "*".
// - "[...]" is a class of characters and ranges ("a-z"), negated by a
//   leading "!" or "^"; a "]" right after the opener (and its negation) is a
//   member. "{a,b}" gives alternatives (not nested). "\" takes the next
//   character literally.
// - Matching is case-sensitive and compares bytes.
// A glob is invalid, and `compile` gives none, for an unclosed "[" or "{",
// a "}" without its "{", a "{" inside a "{...}", a range whose end comes
// before its start, a "\" at the very end, or more than kMaxAlternatives
// ways to expand its braces and "**" forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quarvell::ignore {

// Upper bound of the plain sequences one glob may expand to.
inline constexpr std::size_t kMaxAlternatives = 256;

namespace detail {

struct CharClass {
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;  // inclusive
  bool contains(char32_t c) const;
};

struct Token {
  enum class Kind : std::uint8_t { Literal, AnyChar, Star, Class };
  Kind kind = Kind::Literal;
  std::string literal;        // Literal
  std::uint32_t class_index = 0;  // Class
};

// One plain sequence: no braces, no optional parts.
struct Sequence {
  std::vector<Token> tokens;
  std::vector<CharClass> classes;
  bool matches(std::string_view path) const;
};

struct TransparentHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

}  // namespace detail

class Glob {
 public:
  static std::optional<Glob> compile(std::string_view pattern);

  bool matches(std::string_view path) const;
  const std::string& pattern() const { return pattern_; }

 private:
  friend class GlobSet;
  std::string pattern_;
  std::vector<detail::Sequence> sequences_;
};

// Many globs as one matcher. The common shapes (a whole literal path, "*"
// and a literal ending, a literal beginning and "*", "*" literal "*",
// "*" literal "*" literal ending, literal "*" literal) are answered by
// plain text tests; the rest by the general matcher.
class GlobSet {
 public:
  void add(const Glob& glob);
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }  // globs added
  bool matches(std::string_view path) const;

 private:
  std::size_t count_ = 0;
  bool match_all_ = false;
  std::unordered_set<std::string, detail::TransparentHash, std::equal_to<>> exact_;
  std::vector<std::string> suffixes_;
  std::vector<std::string> prefixes_;
  std::vector<std::string> infixes_;
  std::vector<std::pair<std::string, std::string>> infix_suffixes_;
  std::vector<std::pair<std::string, std::string>> prefix_suffixes_;
  std::vector<detail::Sequence> general_;
};

}  // namespace quarvell::ignore
