// Records the client keeps in a workspace's `.quarvell` folder or receives
// from local tools: the per-file state of a resumable check-in
// (`FileUploadState`, in upload-session.json), the baseline of a synced file
// (`FileSnapshot`, in snapshots.json) and a file a local tool synced by
// itself (`SyncedRevision`, body of POST /local/snapshot-synced).
//
//   auto files = read_file_upload_state_list(files_member_text);
//   auto baselines = read_file_snapshot(files_member_text);   // path -> snapshot
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "records/record.h"

namespace quarvell::records {

// A set of texts travels as a JSON array; a repeated text is held once.
template <class X>
struct Codec<std::set<X>> {
  static bool read(JsonReader& r, std::set<X>& v) {
    std::vector<X> items;
    if (!Codec<std::vector<X>>::read(r, items)) return false;
    v = std::set<X>(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    return true;
  }
  static void write(JsonWriter& w, const std::set<X>& v) {
    w.begin_array();
    for (const X& x : v) Codec<X>::write(w, x);
    w.end_array();
  }
};

// The state of one file of a check-in. `Failed` carries the failure text.
struct FileUploadStatus {
  enum class Kind : std::uint8_t { Pending, Chunking, Uploading, Ready, Completed, Failed };
  Kind kind = Kind::Pending;
  std::string failure;  // Failed only

  static FileUploadStatus failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  bool operator==(const FileUploadStatus&) const = default;
};

inline constexpr std::array<std::string_view, 6> kFileUploadStatusNames{"Pending", "Chunking", "Uploading",
                                                                       "Ready",   "Completed", "Failed"};

// Written as "Pending" ... "Completed", or {"Failed":"text"}; read from
// those forms and from {"Pending":null} and the like.
template <>
struct Codec<FileUploadStatus> {
  static bool read(JsonReader& r, FileUploadStatus& v);
  static void write(JsonWriter& w, const FileUploadStatus& v);
};

struct FileUploadState {
  std::string path;
  std::uint64_t total_chunks = 0;
  std::vector<std::string> chunk_hashes;
  std::vector<std::uint64_t> chunk_offsets;
  std::vector<std::uint64_t> chunk_sizes;
  std::set<std::string> uploaded_chunks;
  FileUploadStatus status;
  // The file's size and modification time (ns since 1970) when the chunk
  // lists were made. 0 in files written without them.
  std::uint64_t analysed_size = 0;
  std::int64_t analysed_mtime_ns = 0;
  // The whole stamp (core/file_stamp.h: stamp_token) the file had before
  // its bytes were read and still had after: only while it has that stamp
  // do the lists and `content_hash` describe it, so that a resumed check-in
  // analyses a file edited since (its time put back included) again.
  // Empty in files written without it: analysed again.
  std::string analysed_stamp{};
  // The content hash (core/content_hash.h, hex) of the bytes the chunk
  // lists were cut from, which the commit's baseline records; empty in
  // files written without it.
  std::string content_hash{};
  bool operator==(const FileUploadState&) const = default;
};

struct FileSnapshot {
  std::uint64_t size = 0;
  // -1: committed bytes the disk was never seen to hold, which no file
  // matches (files/snapshots.h, record_unread_committed_files).
  std::int64_t mtime_ms = 0;
  std::int32_t revision = 0;  // absent: 0; null is refused
  // The content hash (core/content_hash.h, hex) of what the client itself
  // wrote at this size and time; empty when it did not (then not written).
  std::string xxh64{};
  // The status change time (ns since 1970) and the inode of the file at
  // this baseline; 0 when not known (stores written without them). Any
  // write moves the change time, also one whose modification time a tool
  // put back.
  std::int64_t ctime_ns = 0;
  std::uint64_t inode = 0;
  // The change time and inode at which the file was last found to hold
  // other bytes than `xxh64` (0: none), so that an unchanged edit is not
  // read again.
  std::int64_t edited_ctime_ns = 0;
  std::uint64_t edited_inode = 0;
  bool operator==(const FileSnapshot&) const = default;
};

struct SyncedRevision {
  std::string path;
  std::int32_t revision_number = 0;
  bool operator==(const SyncedRevision&) const = default;
};

template <>
struct RecordDef<FileUploadState> {
  static constexpr std::string_view name = "FileUploadState";
  static auto fields() {
    using T = FileUploadState;
    return std::tuple{field("path", &T::path),
                      field("total_chunks", &T::total_chunks),
                      field("chunk_hashes", &T::chunk_hashes),
                      field("chunk_offsets", &T::chunk_offsets),
                      field("chunk_sizes", &T::chunk_sizes),
                      field("uploaded_chunks", &T::uploaded_chunks),
                      field("status", &T::status),
                      field("analysed_size", &T::analysed_size, std::uint64_t{0}),
                      field("analysed_mtime_ns", &T::analysed_mtime_ns, std::int64_t{0}),
                      omitted_at_default("analysed_stamp", &T::analysed_stamp, std::string{}),
                      omitted_at_default("content_hash", &T::content_hash, std::string{})};
  }
};
template <>
struct RecordDef<FileSnapshot> {
  static constexpr std::string_view name = "FileSnapshot";
  static auto fields() {
    return std::tuple{field("size", &FileSnapshot::size), field("mtime_ms", &FileSnapshot::mtime_ms),
                      field("revision", &FileSnapshot::revision, std::int32_t{0}),
                      omitted_at_default("xxh64", &FileSnapshot::xxh64, std::string{}),
                      omitted_at_default("ctime_ns", &FileSnapshot::ctime_ns, std::int64_t{0}),
                      omitted_at_default("inode", &FileSnapshot::inode, std::uint64_t{0}),
                      omitted_at_default("edited_ctime_ns", &FileSnapshot::edited_ctime_ns, std::int64_t{0}),
                      omitted_at_default("edited_inode", &FileSnapshot::edited_inode, std::uint64_t{0})};
  }
};
template <>
struct RecordDef<SyncedRevision> {
  static constexpr std::string_view name = "SyncedRevision";
  static auto fields() {
    return std::tuple{field("path", &SyncedRevision::path),
                      field("revision_number", &SyncedRevision::revision_number)};
  }
};

// The body of a snapshot report sent to the local API by a local tool.
struct SnapshotSyncedBody {
  std::string repo_id;
  std::vector<SyncedRevision> revisions;
  bool operator==(const SnapshotSyncedBody&) const = default;
};

template <>
struct RecordDef<SnapshotSyncedBody> {
  static constexpr std::string_view name = "SnapshotSyncedBody";
  static auto fields() {
    return std::tuple{field("repo_id", &SnapshotSyncedBody::repo_id),
                      field("revisions", &SnapshotSyncedBody::revisions)};
  }
};

// Readers of the members named above (null refused everywhere).
ReadResult<std::vector<FileUploadState>> read_file_upload_state_list(std::string_view text);
// A later entry for the same path replaces an earlier one.
ReadResult<std::map<std::string, FileSnapshot>> read_file_snapshot(std::string_view text);
ReadResult<SnapshotSyncedBody> read_snapshot_synced_body(std::string_view text);

}  // namespace quarvell::records
