#include "records/call_arguments.h"

#include "records/json_reader.h"

namespace quarvell::records {

namespace {

constexpr std::string_view kNotAnObject = "the arguments must be a JSON object";

}  // namespace

std::string argument_error(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

std::string call_arguments_error(std::string_view command, std::string_view reason) {
  return "invalid args for command `" + std::string(command) + "`: " + std::string(reason);
}

std::expected<bool, std::string> key_given(std::string_view command, std::string_view key, Member member, Need need) {
  if (member == Member::Value || (member == Member::Null && need == Need::Present)) return true;
  if (need == Need::Optional) return false;
  return std::unexpected(argument_error(
      command, key, "command " + std::string(command) + " missing required key " + std::string(key)));
}

std::expected<JsonValue, std::string> read_call_arguments(std::string_view command, std::string_view text) {
  if (text.empty()) text = "{}";
  // The text is checked whole before any value is made: what cannot be read
  // (nested past the limit, cut short) is refused after one pass over its
  // bytes, never after a tree of up to kMaxDepth levels was built and torn
  // down; that cost, paid again for every cut of one deep argument, grew
  // with the square of its depth. The same reader gives the same error.
  JsonReader check(text);
  if (!check.skip_value() || !check.finish()) return std::unexpected(call_arguments_error(command, check.error_message()));
  ReadResult<JsonValue> args = read_json_value_body(text);
  if (!args) return std::unexpected(call_arguments_error(command, args.error().message));
  if (!args->is_object()) return std::unexpected(call_arguments_error(command, kNotAnObject));
  return std::move(*args);
}

std::optional<std::string_view> CallMembers::find(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it)
    if (it->first == key) return it->second;
  return std::nullopt;
}

std::expected<CallMembers, std::string> read_call_members(std::string_view command, std::string_view text) {
  if (text.empty()) text = "{}";
  CallMembers call;
  JsonReader r(text);
  bool object = r.peek() == '{';
  if (object && r.begin_object()) {
    bool first = true;
    std::string scratch;
    std::string_view key;
    for (;;) {
      const int more = r.next_key(key, scratch, first);
      if (more <= 0) {
        object = more == 0;
        break;
      }
      r.peek();
      const char* start = r.pos();
      if (!r.skip_value()) {
        object = false;
        break;
      }
      call.members_.emplace_back(std::string(key), std::string_view(start, static_cast<std::size_t>(r.pos() - start)));
    }
    object = object && r.finish();
  }
  if (!object) return std::unexpected(call_arguments_error(command, r.failed() ? r.error_message() : std::string(kNotAnObject)));
  return call;
}

}  // namespace quarvell::records
