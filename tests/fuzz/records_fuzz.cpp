// Fuzz entry for the JSON readers: any bytes must give a value or a clean
// error. Built with clang's -fsanitize=fuzzer it is a libFuzzer target;
// built normally (as in the test suite) main() replays the files given on
// the command line, or every file of the folders given.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/date_time.h"
#include "records/envelope.h"
#include "records/json_value.h"
#include "records/record.h"
#include "replay.h"

namespace {

struct FuzzUser {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::uint32_t> count;
  std::vector<double> values;
  quarvell::records::JsonValue extra;
  bool flag = false;
};

}  // namespace

namespace quarvell::records {
template <>
struct RecordDef<FuzzUser> {
  static constexpr std::string_view name = "FuzzUser";
  static auto fields() {
    return std::tuple{field("id", &FuzzUser::id),         field("name", &FuzzUser::name),
                      field("count", &FuzzUser::count),   field("values", &FuzzUser::values),
                      field("extra", &FuzzUser::extra),   field("flag", &FuzzUser::flag, false)};
  }
};
}  // namespace quarvell::records

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace r = quarvell::records;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)r::read_api_data<FuzzUser>(text);
  (void)r::read_api_data_list<FuzzUser>(text);
  (void)r::read_api_data_empty(text);
  // A copy of the data, when it gives a text, gives what the typed read writes.
  if (auto copied = r::copy_api_data<FuzzUser>(text)) {
    auto typed = r::read_api_data<FuzzUser>(text);
    if (!typed || !*typed || r::to_json(**typed) != *copied) __builtin_trap();
  }
  if (auto copied = r::copy_api_data<std::vector<FuzzUser>>(text)) {
    auto typed = r::read_api_data<std::vector<FuzzUser>>(text);
    if (!typed || !*typed || r::to_json(**typed) != *copied) __builtin_trap();
  }
  if (auto v = r::read_json_value_body(text)) {
    // What was read must read again to the same value.
    const std::string again = r::json_value_text(*v);
    auto back = r::read_json_value_body(again);
    if (!back || r::json_value_text(*back) != again) __builtin_trap();
  }
  (void)r::parse_rfc3339(text);
  return 0;
}

#ifndef QUARVELL_LIBFUZZER
int main(int argc, char** argv) { return quarvell::fuzz::replay_inputs(argc, argv, LLVMFuzzerTestOneInput); }
#endif
