// The resumable state of a check-in: for every file of the check-in the
// chunk lists that chunking produced and the digests known to be on the
// server, kept in `.quarvell/upload-session.json` of the workspace so that
// the next check-in of the same files with the same message neither
// analyses them again nor uploads what the server already holds.
//
// The file is pretty JSON (two spaces, one member per line, no final
// newline), date-times in UTC with "Z". It is read strictly: every key is
// required, a repeated key is an error, unknown keys are skipped. It is
// only a cache (the server's existence check finds uploaded chunks again),
// so a file that cannot be read is moved aside rather than blocking later
// check-ins, and it is replaced through a temporary file, never truncated
// in place.
//
//   auto stored = load_upload_session(root);            // none, or the session
//   UploadSession s = resumable(stored, repo, message) ? *stored : new_upload_session(repo, message, now);
//   (void)save_upload_session(s, root);
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "records/date_time.h"
#include "records/local_state_records.h"
#include "records/record.h"

namespace quarvell::upload_state {

using records::DateTime;
using records::FileUploadState;
using records::FileUploadStatus;

struct UploadSession {
  std::string id;  // UUID v4, lower-case, hyphenated
  std::string repo_id;
  std::string message;
  std::vector<FileUploadState> files;  // in the order they were added
  DateTime started_at;
  DateTime updated_at;
  // The workspace folder it belongs to (core/state_folder.h:
  // state_owner_text); a session that names another one is not resumed.
  std::string workspace;
  bool operator==(const UploadSession&) const = default;
};

using UtcClock = std::function<DateTime()>;
DateTime utc_now();

std::filesystem::path upload_session_path(const std::filesystem::path& root);

// A fresh session: new id, no files, both dates read from `now` (once each).
UploadSession new_upload_session(std::string repo_id, std::string message, const UtcClock& now = utc_now);

// A file as a session first lists it: not analysed, nothing uploaded.
FileUploadState new_file_state(std::string path);

std::string write_upload_session(const UploadSession& session);
records::ReadResult<UploadSession> read_upload_session(std::string_view text);

// Creates `.quarvell` when missing (one that is a link or not a folder is
// refused: FileError); writes it through a temporary and renames that over
// the file (core/state_folder.h: replace_state_file). The file names the
// folder it is saved in, whatever `session.workspace` holds.
[[nodiscard]] Result<void> save_upload_session(const UploadSession& session, const std::filesystem::path& root);

// Nothing to do (success) when there is no file.
[[nodiscard]] Result<void> delete_upload_session(const std::filesystem::path& root);

// The stored session, or none when there is none. A file that cannot be
// read or is not a session (a link there included) is moved aside to
// "upload-session.json.unreadable-<UTC stamp>" with a warning naming the
// fault, and counts as none; should even that fail, the fault comes back
// as text. A session that names another folder counts as none, with a
// warning.
[[nodiscard]] std::expected<std::optional<UploadSession>, std::string> load_upload_session(
    const std::filesystem::path& root);

// Bytes of the chunks known to be on the server: for every file, the size
// at each position (of the shorter of the digest and size lists) whose
// digest is in `uploaded_chunks`; a digest at two positions counts twice.
std::uint64_t uploaded_bytes_total(const std::vector<FileUploadState>& files);

// Whether a file's chunk lists can be used: analysed, and the three lists
// agree with `total_chunks`. Anything else is analysed again.
bool has_usable_chunks(const FileUploadState& file);

// Back to "not analysed": lists, uploaded digests, stamps and content hash cleared.
void forget_analysis(FileUploadState& file);

// The resume line's figures: uploaded digests and chunks over all files.
std::uint64_t uploaded_chunk_count(const UploadSession& session);
std::uint64_t total_chunk_count(const UploadSession& session);

}  // namespace quarvell::upload_state

namespace quarvell::records {
template <>
struct RecordDef<upload_state::UploadSession> {
  static constexpr std::string_view name = "UploadSession";
  static auto fields() {
    using T = upload_state::UploadSession;
    return std::tuple{field("id", &T::id),           field("repo_id", &T::repo_id),
                      field("message", &T::message), field("files", &T::files),
                      field("started_at", &T::started_at), field("updated_at", &T::updated_at),
                      field("workspace", &T::workspace, std::string())};
  }
};
}  // namespace quarvell::records
