/*
 * Keeps the progress of one check-in as a JSON state file below the workspace root, and derives
 * chunk and byte figures from it. Saving stamps the session with the owner of the folder, and
 * loading compares that stamp before handing the session back, so a copied file is not resumed.
 * Digests, offsets and sizes are parallel lists matched by position, so has_usable_chunks must
 * hold before they are indexed together.
 */
#include "upload_state/upload_session.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "core/log.h"
#include "core/read_file.h"
#include "core/state_folder.h"
#include "core/uuid.h"
#include "core/text.h"

namespace quarvell::upload_state {

namespace fs = std::filesystem;

namespace {

spdlog::logger& log() { return target_logger("quarvell::upload_state"); }

}  // namespace

DateTime utc_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Rounding down keeps the remainder from 0 to 999999999 even before 1970: 12.25 s gives 12 and
  // 250000000, while -0.25 s gives -1 and 750000000.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  return {seconds.count(), static_cast<std::uint32_t>(std::chrono::nanoseconds(now - seconds).count())};
}

fs::path upload_session_path(const fs::path& root) { return root / kStateFolderName / "upload-session.json"; }

UploadSession new_upload_session(std::string repo_id, std::string message, const UtcClock& now) {
  UploadSession session;
  session.id = new_uuid_v4();
  session.repo_id = std::move(repo_id);
  session.message = std::move(message);
  session.started_at = now();
  session.updated_at = now();
  return session;
}

FileUploadState new_file_state(std::string path) {
  FileUploadState file;
  file.path = std::move(path);
  return file;
}

std::string write_upload_session(const UploadSession& session) { return records::to_json_pretty(session); }

records::ReadResult<UploadSession> read_upload_session(std::string_view text) {
  return records::read_json<UploadSession>(text);
}

Result<void> save_upload_session(const UploadSession& session, const fs::path& root) {
  const fs::path path = upload_session_path(root);
  // The folder has to exist before replace_state_file can write its temporary file there.
  if (auto folder = open_state_folder(root, FolderCreation::Create); !folder)
    return std::unexpected(std::move(folder.error()));
  std::string owner = state_owner_text(root);
  // The session is copied only when its owner differs. The caller's object is left as it was, so
  // its `workspace` can differ from the one in the file.
  if (session.workspace == owner) return replace_state_file(path, write_upload_session(session));
  UploadSession named = session;
  named.workspace = std::move(owner);
  return replace_state_file(path, write_upload_session(named));
}

Result<void> delete_upload_session(const fs::path& root) {
  const fs::path path = upload_session_path(root);
  struct stat info {};
  // lstat looks at the entry itself, so a dangling link still counts as present, and unlink below
  // removes the link, not its target.
  if (::lstat(path.c_str(), &info) != 0) return {};
  if (auto folder = open_state_folder(root, FolderCreation::Existing); !folder)
    return std::unexpected(std::move(folder.error()));
  if (::unlink(path.c_str()) != 0) return std::unexpected(file_error(errno));
  return {};
}

std::expected<std::optional<UploadSession>, std::string> load_upload_session(const fs::path& root) {
  const fs::path path = upload_session_path(root);
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::optional<UploadSession>{};
  // Holds the reason the file is unusable; every path that returns a session or none for a foreign
  // one leaves before the file is set aside.
  std::string fault;
  // Only a file of our own: a link there is set aside itself, and the file
  // it names is neither read nor moved.
  const auto text = S_ISREG(info.st_mode) ? read_whole_file(path)
                                           : std::expected<std::string, std::error_code>(std::unexpected(not_a_regular_file()));
  if (!text) {
    fault = S_ISREG(info.st_mode) ? "cannot read it" : "not a file";
  } else {
    auto session = read_upload_session(*text);
    if (session && names_state_owner(session->workspace, root)) return std::optional<UploadSession>(std::move(*session));
    if (session) {
      // Brought along by a copied or unpacked folder: its chunk lists are
      // not this folder's to trust. The next save replaces it.
      log().warn("Upload session {} belongs to another folder ({}); not resumed", log_escape(path),
                 log_escape(session->workspace));
      return std::optional<UploadSession>{};
    }
    fault = session.error().message;
  }
  // The session only spares work; a damaged one must not stop check-ins.
  auto moved = set_aside_state_file(path);
  // The only error this function returns. It joins both reasons, since the bad file is still in
  // place.
  if (!moved) return std::unexpected(fault + "; not moved aside: " + error_message(moved.error()));
  log().warn("Upload session {} is unreadable ({}); set aside, starting a new one",
             log_escape(path), log_escape(fault));
  return std::optional<UploadSession>{};
}

// With digests a, b, a, sizes 4, 2, 4 and only a uploaded, the total is 4 + 4 = 8. Taking the
// shorter length keeps the index in range when the stored lists disagree.
std::uint64_t uploaded_bytes_total(const std::vector<FileUploadState>& files) {
  std::uint64_t total = 0;
  for (const FileUploadState& file : files) {
    if (file.uploaded_chunks.empty()) continue;
    const std::size_t n = std::min(file.chunk_hashes.size(), file.chunk_sizes.size());
    for (std::size_t k = 0; k < n; ++k)
      if (file.uploaded_chunks.contains(file.chunk_hashes[k])) total += file.chunk_sizes[k];
  }
  return total;
}

// A total of 3 with three digests, three offsets and two sizes fails. A total of 0 fails as well,
// which is how forget_analysis makes a file unusable.
bool has_usable_chunks(const FileUploadState& file) {
  return file.total_chunks > 0 && file.chunk_hashes.size() == file.total_chunks &&
         file.chunk_offsets.size() == file.total_chunks && file.chunk_sizes.size() == file.total_chunks;
}

// Everything derived from the content is cleared together, because uploaded digests and stamps
// mean nothing without the chunk lists they describe. `path` is kept.
void forget_analysis(FileUploadState& file) {
  file.total_chunks = 0;
  file.chunk_hashes.clear();
  file.chunk_offsets.clear();
  file.chunk_sizes.clear();
  file.uploaded_chunks.clear();
  file.analysed_size = 0;
  file.analysed_mtime_ns = 0;
  file.analysed_stamp.clear();
  file.content_hash.clear();
}

// Adds up the recorded digests without matching them against `chunk_hashes`, unlike
// uploaded_bytes_total.
std::uint64_t uploaded_chunk_count(const UploadSession& session) {
  std::uint64_t n = 0;
  for (const FileUploadState& file : session.files) n += file.uploaded_chunks.size();
  return n;
}

// Relies on the stored `total_chunks`, not on the list lengths, so a file reset by forget_analysis
// adds 0.
std::uint64_t total_chunk_count(const UploadSession& session) {
  std::uint64_t n = 0;
  for (const FileUploadState& file : session.files) n += file.total_chunks;
  return n;
}

}  // namespace quarvell::upload_state
