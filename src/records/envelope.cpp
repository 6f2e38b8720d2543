/*
 * Checks the envelope of a server reply, either by a typed read whose record is dropped or by one
 * walk over the members that hands the data to a copy function.
 */
#include "records/envelope.h"

namespace quarvell::records {

ReadResult<void> read_api_data_empty(std::string_view body) {
  auto envelope = read_json<ApiDataResponse<Unit>>(body);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  return {};
}

bool copy_api_data_erased(std::string_view body, JsonWriter& w, bool (*copy)(JsonReader&, JsonWriter&)) {
  JsonReader r(body, ReadMode::Text);
  if (r.peek() != '{') return false;
  bool success = false;
  bool data = false;
  const bool read = r.read_members([&](std::string_view key) {
    if (key == "success") {
      bool flag = false;
      if (success || !Codec<bool>::read(r, flag)) return false;
      success = true;
      return true;
    }
    if (key == "data") {
      // A null is told by its first letter, before anything of it reaches the writer.
      if (data || r.peek() == 'n' || !copy(r, w)) return false;
      data = true;
      return true;
    }
    return r.skip_value();
  });
  if (!read) return false;
  // Members may come in either order, so both are asked for only after the object has ended.
  return success && data && r.finish();
}

}  // namespace quarvell::records
