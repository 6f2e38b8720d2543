// The chunk store and commits: existence checks, chunk uploads, commits.
//
// Chunks are content-addressed and shared by every repository, as a real
// server's store is: a chunk one repository uploaded is reported present
// to all. An upload is checked before it is kept: the body must be a valid
// zstd frame when marked compressed, its size must match X-Chunk-Size, and
// its SHA-256 must equal the digest in the path (a client that sends stale
// bytes under a recorded digest is refused, never stored).
//
// Decompression and hashing run outside the world's mutex, so that
// parallel uploads are parallel here too.
#include <zstd.h>

#include <algorithm>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include "fake_server/api_common.h"
#include "fake_server/json_field.h"

namespace quarvell::fake_server::detail {
namespace {

// Caps on what one request may make this server hold.
constexpr std::size_t kMaxChunkBytes = 256U * 1024U * 1024U;
constexpr std::size_t kMaxHashesPerCheck = 1000;

bool has_chunk_locked(const World& world, const std::string& hash) { return world.chunks.contains(hash); }

Response chunks_exist(Call& call) {
  if (repository_of(call) == nullptr) return no_repository(call);
  const auto body = json_object_body(call.request);
  if (!body || !field(*body, "hashes").is_array()) return bad_request("Expected {\"hashes\": [...]}");
  if (field(*body, "hashes").size() > kMaxHashesPerCheck) return bad_request("Too many hashes");
  Json existing = Json::array();
  for (const Json& hash : field(*body, "hashes")) {
    if (!hash.is_string()) return bad_request("hashes must be text");
    if (has_chunk_locked(call.world, hash.get<std::string>())) existing.push_back(hash);
  }
  Json data;
  data["existing"] = std::move(existing);
  return Response::envelope(data.dump());
}

std::optional<std::string> zstd_decompress(const std::string& frame) {
  // A single frame that announces its size is decoded straight into its
  // place; anything else (no size, several frames, a broken frame) goes
  // through the stream below, which decides.
  if (const auto announced = ZSTD_getFrameContentSize(frame.data(), frame.size());
      announced <= kMaxChunkBytes) {
    std::string out;
    std::size_t code = 0;
    out.resize_and_overwrite(static_cast<std::size_t>(announced), [&](char* buffer, std::size_t size) {
      code = ZSTD_decompress(buffer, size, frame.data(), frame.size());
      return ZSTD_isError(code) ? std::size_t{0} : code;
    });
    if (!ZSTD_isError(code) && code == announced) return out;
  }
  ZSTD_DStream* stream = ZSTD_createDStream();
  std::string out;
  if (const auto announced = ZSTD_getFrameContentSize(frame.data(), frame.size()); announced <= kMaxChunkBytes)
    out.reserve(static_cast<std::size_t>(announced));
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  std::size_t last = 1;
  std::string buffer(ZSTD_DStreamOutSize(), '\0');
  while (in.pos < in.size || last != 0) {
    ZSTD_outBuffer piece{buffer.data(), buffer.size(), 0};
    last = ZSTD_decompressStream(stream, &piece, &in);
    if (ZSTD_isError(last) || out.size() + piece.pos > kMaxChunkBytes) {
      ZSTD_freeDStream(stream);
      return std::nullopt;
    }
    out.append(buffer.data(), piece.pos);
    if (in.pos == in.size && piece.pos < piece.size && last != 0) {  // truncated frame
      ZSTD_freeDStream(stream);
      return std::nullopt;
    }
  }
  ZSTD_freeDStream(stream);
  return out;
}

// Runs without the world's mutex (Locking::ByHandler).
Response chunk_upload(Call& call) {
  {
    std::scoped_lock lock(call.world.mutex);
    if (repository_of(call) == nullptr) return no_repository(call);
  }
  const std::string& hash = call.params.at("hash");
  std::string bytes;
  const auto compressed = call.request.header("X-Compressed");
  if (compressed && *compressed == "true") {
    auto plain = zstd_decompress(call.request.body);
    if (!plain) return bad_request("Chunk body is not a valid zstd frame");
    bytes = std::move(*plain);
  } else {
    bytes = call.request.body;
  }
  if (const auto size = call.request.header("X-Chunk-Size")) {
    const auto expected = parse_int(*size);
    if (!expected || static_cast<std::uint64_t>(*expected) != bytes.size())
      return bad_request("X-Chunk-Size does not match the chunk");
  }
  if (sha256_hex(bytes.data(), bytes.size()) != hash)
    return bad_request("Chunk content does not match its hash " + hash);
  std::scoped_lock lock(call.world.mutex);
  const std::uint64_t size = bytes.size();
  call.world.chunk_sizes[hash] = size;
  call.world.chunks[hash] = call.world.keep_chunk_bytes ? std::move(bytes) : std::string();
  return Response::envelope(R"({"stored":true})");
}

struct PlannedFile {
  std::string path;
  bool remove = false;
  std::string bytes;
  std::uint64_t size = 0;
};

// How a lax server reads what this one refuses (World::loose_commits).
std::string loose_text(const Json& value, std::string fallback) {
  return value.is_string() ? value.get<std::string>() : std::move(fallback);
}

Response commit(Call& call) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  const auto body = json_object_body(call.request);
  const bool loose = call.world.loose_commits;
  if (!body || !field(*body, "files").is_array() ||
      (!loose && (!field(*body, "message").is_string() || !field(*body, "commit_hash").is_string())))
    return bad_request("Expected message, files and commit_hash");
  call.world.prune_locks_locked(*repo);

  // Everything is checked before anything changes: a refused batch leaves
  // the repository as it was.
  std::vector<PlannedFile> planned;
  const auto locks = locks_by_path(*repo);
  for (const Json& entry : field(*body, "files")) {
    if (!entry.is_object() || !field(entry, "path").is_string() || !field(entry, "action").is_string())
      return bad_request("Each file needs path and action");
    PlannedFile file{field(entry, "path").get<std::string>(), false, {}, 0};
    std::string action = field(entry, "action").get<std::string>();
    if (loose)
      std::transform(action.begin(), action.end(), action.begin(),
                     [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (const Lock* lock = lock_at(locks, file.path); lock != nullptr && lock->user_id != call.user->id)
      return Response::error(409, "LOCKED", file.path + " is checked out by another user");
    if (action == "delete") {
      const auto existing = repo->files.find(file.path);
      if (existing == repo->files.end() || existing->second.latest().deleted)
        return Response::error(404, "NOT_FOUND", file.path + " is not on the server");
      file.remove = true;
    } else if (action == "add") {
      const Json& chunks = loose && field(entry, "chunks").is_null() ? Json::array() : field(entry, "chunks");
      if (!chunks.is_array()) return bad_request("add needs chunks");
      std::vector<std::pair<std::uint64_t, std::string>> pieces;
      for (const Json& chunk : chunks) {
        if (!chunk.is_object() || !field(chunk, "hash").is_string() ||
            (!loose && !field(chunk, "offset").is_number_unsigned()))
          return bad_request("Each chunk needs hash and offset");
        std::string chunk_hash = field(chunk, "hash").get<std::string>();
        if (loose)
          std::transform(chunk_hash.begin(), chunk_hash.end(), chunk_hash.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
        if (!has_chunk_locked(call.world, chunk_hash))
          return Response::error(400, "MISSING_CHUNKS", "Missing chunk " + chunk_hash);
        // Lax: the chunks as listed, their offsets unread.
        pieces.emplace_back(loose ? pieces.size() : field(chunk, "offset").get<std::uint64_t>(), chunk_hash);
      }
      std::sort(pieces.begin(), pieces.end());
      for (const auto& [offset, chunk_hash] : pieces) {
        if (!loose && offset != file.size)
          return bad_request("Chunks of " + file.path + " do not cover the file contiguously");
        file.size += call.world.chunk_sizes.at(chunk_hash);
        if (call.world.keep_chunk_bytes) file.bytes += call.world.chunks.at(chunk_hash);
      }
    } else {
      return bad_request("Unknown action " + action);
    }
    planned.push_back(std::move(file));
  }

  Commit& target = call.world.open_commit_locked(
      *repo, loose_text(field(*body, "commit_hash"), "loose-" + std::to_string(repo->commits.size())),
      loose_text(field(*body, "message"), ""), call.user->spec.username);
  Json revisions = Json::array();
  for (PlannedFile& file : planned) {
    std::optional<Content> content;
    if (!file.remove) {
      content.emplace();
      if (call.world.keep_chunk_bytes) {
        content->bytes = std::make_shared<const std::string>(std::move(file.bytes));
      } else {
        content->size = file.size;  // generated stand-in bytes of the right size
      }
    }
    Json revision;
    revision["path"] = file.path;
    revision["revision_number"] =
        call.world.add_revision_locked(*repo, file.path, std::move(content), target);
    revisions.push_back(std::move(revision));
  }
  // As the service does, a commit ends the committer's locks on what it committed.
  std::unordered_set<std::string_view> committed;
  for (const PlannedFile& file : planned) committed.insert(file.path);
  std::erase_if(repo->locks,
                [&](const Lock& lock) { return lock.user_id == call.user->id && committed.contains(lock.path); });
  Json data;
  data["commit_hash"] = target.hash;
  data["files_committed"] = planned.size();
  data["revisions"] = std::move(revisions);
  return Response::envelope(data.dump());
}

}  // namespace

void add_chunk_routes(Router& router) {
  router.add({"POST", "/api/files/{repo}/chunks/exists", Auth::Bearer, chunks_exist});
  router.add({"PUT", "/api/files/{repo}/chunks/{hash}", Auth::Bearer, chunk_upload, Locking::ByHandler});
  router.add({"POST", "/api/files/{repo}/commit", Auth::Bearer, commit});
}

}  // namespace quarvell::fake_server::detail
