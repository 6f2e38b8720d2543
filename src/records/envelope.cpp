#include "records/envelope.h"

namespace quarvell::records {

ReadResult<void> read_api_data_empty(std::string_view body) {
  auto envelope = read_json<ApiDataResponse<Unit>>(body);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  return {};
}

bool copy_api_data_erased(std::string_view body, JsonWriter& w, bool (*copy)(JsonReader&, JsonWriter&)) {
  JsonReader r(body, ReadMode::Text);
  if (r.peek() != '{' || !r.begin_object()) return false;
  bool success = false;
  bool data = false;
  bool first = true;
  std::string scratch;
  std::string_view key;
  for (;;) {
    const int more = r.next_key(key, scratch, first);
    if (more < 0) return false;
    if (more == 0) break;
    if (key == "success") {
      bool flag = false;
      if (success || !Codec<bool>::read(r, flag)) return false;
      success = true;
    } else if (key == "data") {
      if (data || r.peek() == 'n' || !copy(r, w)) return false;
      data = true;
    } else if (!r.skip_value()) {
      return false;
    }
  }
  return success && data && r.finish();
}

}  // namespace quarvell::records
