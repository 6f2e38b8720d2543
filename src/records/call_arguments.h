// The arguments of one call of the page: the object's keys, the rule for a
// key that is absent or null, and the shell's argument error texts. Every
// command reads its arguments through these, whether it takes the parsed
// object (the dispatch table's `Args`) or the members' texts (the
// descriptor rows, so a byte array never becomes one value per byte).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/json_value.h"

namespace quarvell::records {

// "invalid args `{key}` for command `{command}`: {reason}"
std::string argument_error(std::string_view command, std::string_view key, std::string_view reason);
// "invalid args for command `{command}`: {reason}": the call as a whole.
std::string call_arguments_error(std::string_view command, std::string_view reason);

enum class Need : std::uint8_t {
  Required,  // present and not null
  Optional,  // absent or null: not given
  Present,   // the key must be there; null is a value (a JSON argument)
};

// What a call holds under a key.
enum class Member : std::uint8_t { Absent, Null, Value };

// The one rule for a key: whether its value is to be read (false: not
// given), or the argument error of a key the call must give.
std::expected<bool, std::string> key_given(std::string_view command, std::string_view key, Member member, Need need);

// The argument object of one call, read with the command reader's limits
// (nesting 127 deep at most), or the call's error. A value nested deeper
// than the limit never reaches code that walks it recursively.
std::expected<JsonValue, std::string> read_call_arguments(std::string_view command, std::string_view text);

// The argument object of one call as its members' texts, unparsed; a later
// duplicate key wins, as it does in the parsed object.
class CallMembers {
 public:
  // The text of the key's value; none when absent.
  std::optional<std::string_view> find(std::string_view key) const;

 private:
  friend std::expected<CallMembers, std::string> read_call_members(std::string_view, std::string_view);
  std::vector<std::pair<std::string, std::string_view>> members_;
};

// The members of the call's text (which must outlive them), or the call's
// error. An empty text is an empty object.
std::expected<CallMembers, std::string> read_call_members(std::string_view command, std::string_view text);

}  // namespace quarvell::records
