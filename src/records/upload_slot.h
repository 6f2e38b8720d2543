// One upload in flight, as the "upload-progress" event lists it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "records/record.h"

namespace quarvell::records {

struct UploadSlot {
  std::string file_name;  // the file's workspace-relative path
  std::string chunk_hash;
  std::uint64_t total_bytes = 0;  // uncompressed
  bool active = true;
  bool operator==(const UploadSlot&) const = default;
};

template <>
struct RecordDef<UploadSlot> {
  static constexpr std::string_view name = "UploadSlot";
  static auto fields() {
    return std::tuple{field("file_name", &UploadSlot::file_name), field("chunk_hash", &UploadSlot::chunk_hash),
                      field("total_bytes", &UploadSlot::total_bytes), field("active", &UploadSlot::active)};
  }
};

}  // namespace quarvell::records
