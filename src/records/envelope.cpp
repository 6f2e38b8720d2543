#include "records/envelope.h"

namespace quarvell::records {

ReadResult<void> read_api_data_empty(std::string_view body) {
  auto envelope = read_json<ApiDataResponse<Unit>>(body);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  return {};
}

}  // namespace quarvell::records
