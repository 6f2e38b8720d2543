// Writers of one object entry (key and value) into an object being written.
// The writer carries the style, so the same entry comes out compact or
// pretty as the document asks; every writer in the program prints the same
// bytes for the same value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/admin_records.h"
#include "records/date_time.h"
#include "records/record.h"
#include "records/server_records.h"
#include "records/upload_slot.h"

namespace quarvell::records {

template <class T>
void write_entry(JsonWriter& w, std::string_view key, const T& value) {
  w.key(key);
  Codec<T>::write(w, value);
}

inline void write_string_list_entry(JsonWriter& w, std::string_view key, const std::vector<std::string>& v) {
  write_entry(w, key, v);
}
inline void write_optional_string_entry(JsonWriter& w, std::string_view key, const std::optional<std::string>& v) {
  write_entry(w, key, v);
}
inline void write_signed_i32_entry(JsonWriter& w, std::string_view key, std::int32_t v) { write_entry(w, key, v); }
inline void write_u32_entry(JsonWriter& w, std::string_view key, std::uint32_t v) { write_entry(w, key, v); }
inline void write_i64_entry(JsonWriter& w, std::string_view key, std::int64_t v) { write_entry(w, key, v); }
inline void write_optional_i64_entry(JsonWriter& w, std::string_view key, const std::optional<std::int64_t>& v) {
  write_entry(w, key, v);
}
inline void write_u64_entry(JsonWriter& w, std::string_view key, std::uint64_t v) { write_entry(w, key, v); }
inline void write_f64_entry(JsonWriter& w, std::string_view key, double v) { write_entry(w, key, v); }
inline void write_bool_entry(JsonWriter& w, std::string_view key, bool v) { write_entry(w, key, v); }
inline void write_members_entry(JsonWriter& w, const std::vector<GroupMemberInfo>& v) {
  write_entry(w, "members", v);
}
inline void write_per_user_entry(JsonWriter& w, const std::vector<UserActivityReport>& v) {
  write_entry(w, "per_user", v);
}
inline void write_lock_stats_entry(JsonWriter& w, const LockActivityReport& v) { write_entry(w, "lock_stats", v); }
inline void write_upload_slots_entry(JsonWriter& w, const std::vector<UploadSlot>& v) { write_entry(w, "slots", v); }
inline void write_assignees_entry(JsonWriter& w, const std::vector<TaskUser>& v) { write_entry(w, "assignees", v); }

// The same entries in a pretty document (the writer's style decides).
inline void write_string_entry_pretty(JsonWriter& w, std::string_view key, const std::string& v) {
  write_entry(w, key, v);
}
inline void write_u32_entry_pretty(JsonWriter& w, std::string_view key, std::uint32_t v) { write_entry(w, key, v); }
inline void write_string_list_entry_pretty(JsonWriter& w, std::string_view key, const std::vector<std::string>& v) {
  write_entry(w, key, v);
}
inline void write_date_time_entry_pretty(JsonWriter& w, std::string_view key, const DateTime& v) {
  write_entry(w, key, v);
}

}  // namespace quarvell::records
