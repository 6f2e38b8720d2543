// The glob language of ignore files, compiled once and matched against
// whole workspace-relative paths ("/" separators) without touching the file
// system.
//
//   auto glob = Glob::compile("**/Saved/**");     // the reason when invalid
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
//   "**" is a plain "*". An alternative of "{...}" starts where its group
//   starts, and after the "}" the next "**/" is a folder form only when
//   every alternative ends in "/".
// - "[...]" is a class of characters and ranges ("a-z"), negated by a
//   leading "!" or "^"; a "]" right after the opener (and its negation) is a
//   member. "{a,b}" gives alternatives, which may nest ("{a,{b,c}}"). "\"
//   takes the next character literally.
// - Matching is case-sensitive and compares bytes.
// A glob is invalid for an unclosed "[" or "{", a "}" without its "{", a
// range whose end comes before its start, or a "\" at the very end; and it
// is refused when it is longer than kMaxPatternBytes, holds more than
// kMaxAlternatives alternatives or nests braces deeper than kMaxBraceDepth.
//
// Cost: "**/" forms are never multiplied out. A glob whose braces give at
// most a few brace-free forms is matched by the wildcard walk of each,
// which never goes back past the latest "*" or "**/"; a glob with more runs
// as an automaton over the path's characters. Either way a match costs at
// most (path length) x (glob length) steps (times those few forms),
// whatever the number of "**/" forms or alternatives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quarvell::ignore {

// Bounds of one glob: longer paths do not exist on the systems served, and
// the bounds keep the compiled form of a hostile line small.
inline constexpr std::size_t kMaxPatternBytes = 4096;
inline constexpr std::size_t kMaxAlternatives = 256;  // over all its groups
inline constexpr std::size_t kMaxBraceDepth = 16;

namespace detail {

struct CharClass {
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;  // inclusive
  bool contains(char32_t c) const;
};

// One step of a glob without braces. `Folders` is the "**/" form: nothing,
// or any run of characters that ends in "/".
struct Token {
  enum class Kind : std::uint8_t { Literal, AnyChar, Star, Folders, Class };
  Kind kind = Kind::Literal;
  std::string literal;            // Literal
  std::uint32_t class_index = 0;  // Class
};

// One instruction of the automaton of a glob with braces.
struct Op {
  enum class Kind : std::uint8_t {
    Char,       // one character equal to `ch`
    AnyChar,    // one character
    Class,      // one character of class `arg`
    Star,       // any run; also goes on to the next instruction
    FolderRun,  // any run; goes on to the next instruction after a "/"
    Fork,       // goes on to `count` targets listed from `arg` on
    Jump,       // goes on to `arg`
    Match,
  };
  Kind kind = Kind::Match;
  char32_t ch = 0;
  std::uint32_t arg = 0;
  std::uint32_t count = 0;
};

// The compiled form of one glob; its classes are held once, for whichever
// form it uses.
struct Matcher {
  std::vector<CharClass> classes;
  bool automaton = false;
  std::vector<std::vector<Token>> walks;  // each brace-free form, when few
  std::vector<Op> ops;                    // the automaton, otherwise
  std::vector<std::uint32_t> fork_targets;
  bool matches(std::string_view path) const;

 private:
  bool walk(const std::vector<Token>& tokens, std::string_view path) const;
  bool run(std::string_view path) const;
};

struct TransparentHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

}  // namespace detail

class Glob {
 public:
  // The glob, or why it is invalid or refused (a sentence for a log line).
  static std::expected<Glob, std::string> compile(std::string_view pattern);

  bool matches(std::string_view path) const { return matcher_.matches(path); }
  const std::string& pattern() const { return pattern_; }

 private:
  friend class GlobSet;
  std::string pattern_;
  detail::Matcher matcher_;
  // Every plain form of the glob (only "*" and text) when it has few
  // enough for the set's text tests; empty otherwise.
  std::vector<std::vector<detail::Token>> plain_forms_;
};

// Many globs as one matcher. The common shapes (a whole literal path, "*"
// and a literal ending, a literal beginning and "*", "*" literal "*",
// "*" literal "*" literal ending, literal "*" literal) are answered by
// plain text tests; the rest by each glob's own matcher.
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
  std::vector<detail::Matcher> general_;
};

}  // namespace quarvell::ignore
