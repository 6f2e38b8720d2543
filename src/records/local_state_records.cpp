/*
 * Reads and writes an upload status in its two JSON forms, a bare state name or an object with a
 * single key, and offers readers for whole texts of local state records. Both forms look the name
 * up through kind_of, and the target is assigned after the complete form has been accepted, so a
 * failed read leaves it as it was.
 */
#include "records/local_state_records.h"

namespace quarvell::records {

namespace {

using Kind = FileUploadStatus::Kind;

// Finds the state named `text`; fails the reader at `at` when there is none.
bool kind_of(JsonReader& r, std::string_view text, const char* at, Kind& kind) {
  for (std::size_t k = 0; k < kFileUploadStatusNames.size(); ++k) {
    if (text == kFileUploadStatusNames[k]) {
      // The index is taken as the enumerator, so the name table and Kind must keep the same order:
      // "Ready" at index 3 gives Kind::Ready.
      kind = static_cast<Kind>(k);
      return true;
    }
  }
  return r.fail(detail::unknown_variant_message(text, kFileUploadStatusNames.data(), kFileUploadStatusNames.size()),
                at);
}

}  // namespace

bool Codec<FileUploadStatus>::read(JsonReader& r, FileUploadStatus& v) {
  const char c = r.peek();
  if (c == '"') {
    // Kept because read_string moves the cursor; errors about the name then point at its opening
    // quote.
    const char* at = r.pos();
    std::string text;
    if (!r.read_string(text)) return false;
    Kind kind{};
    if (!kind_of(r, text, at, kind)) return false;
    // A bare "Failed" lacks the text that state carries.
    if (kind == Kind::Failed) return r.fail("invalid type: unit variant, expected newtype variant", at);
    v = FileUploadStatus{kind, {}};
    return true;
  }
  if (c != '{') return r.fail_invalid_type("enum FileUploadStatus");

  const char* open = r.pos();
  if (!r.begin_object()) return false;
  bool first = true;
  std::string scratch;
  std::string_view key;
  const int more = r.next_key(key, scratch, first);
  if (more < 0) return false;
  if (more == 0) return r.fail("invalid type: map, expected a single-key object", open);
  Kind kind{};
  // key may point into scratch, so it is resolved before the second next_key call reuses both.
  if (!kind_of(r, key, r.key_pos(), kind)) return false;
  FileUploadStatus status{kind, {}};
  // Failed takes a string, as in {"Failed":"disk full"}; the other states take a unit value, as in
  // {"Ready":null}.
  if (kind == Kind::Failed) {
    if (!Codec<std::string>::read(r, status.failure)) return false;
  } else {
    Unit unit;
    if (!Codec<Unit>::read(r, unit)) return false;
  }
  // Marks the place just past the first value, where a second member is reported.
  const char* after = r.pos();
  // This call must find the closer, and takes it: 0 is the one result that lets the read succeed.
  const int rest = r.next_key(key, scratch, first);
  if (rest < 0) return false;
  if (rest > 0) return r.fail("invalid type: map, expected a single-key object", after);
  v = std::move(status);
  return true;
}

void Codec<FileUploadStatus>::write(JsonWriter& w, const FileUploadStatus& v) {
  // Indexes the table unchecked, so kind must be one of the declared states. A failure text held
  // with a state other than Failed is not written.
  const auto name = kFileUploadStatusNames[static_cast<std::size_t>(v.kind)];
  if (v.kind != Kind::Failed) return w.string(name);
  w.begin_object();
  w.key(name);
  w.string(v.failure);
  w.end_object();
}

// The status of a listed file is read by the codec above, so both of its forms are accepted here.
ReadResult<std::vector<FileUploadState>> read_file_upload_state_list(std::string_view text) {
  return read_json<std::vector<FileUploadState>>(text);
}
ReadResult<std::map<std::string, FileSnapshot>> read_file_snapshot(std::string_view text) {
  return read_json<std::map<std::string, FileSnapshot>>(text);
}
ReadResult<SnapshotSyncedBody> read_snapshot_synced_body(std::string_view text) {
  return read_json<SnapshotSyncedBody>(text);
}

}  // namespace quarvell::records
