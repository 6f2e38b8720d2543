// Packaged builds and distribution links.
//
// Builds: content is uploaded by its SHA-256 in pieces that must continue
// exactly where the held bytes end (another offset is refused with 409), is
// checked against its hash when finalised, and a publish registers a build
// whose every file names finalised content. Manifests and files are served
// back per build; file bodies are the stored bytes. The bytes are kept in
// files of a folder of the double's own, never in memory (a benchmark
// publishes, and serves back, gigabytes): made with the first piece,
// removed with the world.
//
// Distribution links: a link copies the latest files of its source
// repository whose path matches one of its patterns ("*" matches within and
// across folders, "?" one character) into the target as one commit,
// leaving alone target files that are locked or already equal.
#include <fcntl.h>
#include <fnmatch.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string_view>

#include "fake_server/api_common.h"
#include "fake_server/content.h"

namespace quarvell::fake_server::detail {

// Keeps packaged builds and the links that copy files between repositories, all hanging off one
// BuildsWorld that is created the first time a route asks for it. Uploaded pieces gather in a
// partial entry, finalising moves that entry to the finished content, and publishing accepts only
// hashes found there, so a client has to upload, finalise and publish in that order. Builds refer
// to content by hash and so share stored files. Links store no file data: each status or publish
// request compares the two repositories afresh. The handlers call the world's _locked functions
// without taking its mutex themselves.
struct BuildFile {
  std::string path;
  std::string hash;
  std::int64_t size = 0;
};

// Registered by publish_build once its files have passed the checks. The executable path is kept
// as the client sent it and is not compared with the file list.
struct Build {
  std::int64_t id = 0;
  std::int64_t repo_id = 0;
  std::string version;
  std::string config;
  std::string platform;
  std::optional<std::string> executable_path;
  std::optional<std::string> release_notes;
  std::string published_by;
  std::string created_at;
  std::vector<BuildFile> files;
  // Summed on demand from the declared sizes, which publishing has already matched against the
  // stored bytes. Files of 100 and 250 bytes give 350, and two paths that share one hash are both
  // counted.
  [[nodiscard]] std::int64_t total_size() const {
    std::int64_t total = 0;
    for (const BuildFile& file : files) total += file.size;
    return total;
  }
};

// One entry per publish of a link, including a publish that copied nothing. link_publish fills it
// by position, so the order of these fields matters.
struct DistHistory {
  std::int64_t id = 0;
  // Empty when the publish opened no commit.
  std::string commit_hash;
  std::int32_t files_updated = 0;
  // Counts only the files held back by a lock. Files that were already equal are not recorded
  // here.
  std::int32_t files_skipped = 0;
  std::string published_by;
  std::string created_at;
};

// The two repositories are named by id and looked up on each use, so link_json and pending_files
// must cope with one that is no longer found.
struct DistLink {
  std::int64_t id = 0;
  std::int64_t source = 0;
  std::int64_t target = 0;
  std::vector<std::string> patterns;
  bool is_active = true;
  std::string created_by;
  std::string created_at;
  std::string updated_at;
  // Stays empty until the first publish and is then set even if that publish updated no file.
  std::optional<std::string> last_publish_at;
  std::vector<DistHistory> history;  // newest last
};

// Content held in a file of the builds' folder.
struct StoredFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
};

// Content being uploaded: its bytes so far, and their hash as they came.
struct PartialUpload {
  StoredFile file;
  // The context is allocated here but not yet set up for SHA-256. The upload route does that
  // straight after inserting the entry, before the first bytes reach it.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

// A hash is in at most one of the two maps: a piece for finalised content is not stored, and
// finalising takes the partial entry out before the finished one goes in.
struct BuildsWorld {
  std::filesystem::path folder;                // empty until the first file
  // Names the next file and only ever grows, so a name is not used again after its file has been
  // removed.
  std::uint64_t files_made = 0;
  std::map<std::string, PartialUpload> partial;  // hash -> bytes so far
  std::map<std::string, StoredFile> content;     // hash -> finalised bytes
  std::vector<Build> builds;                     // oldest first
  std::int64_t next_build_id = 1;
  std::vector<DistLink> links;
  // Ids are handed out from counters, not from the size of the list, so deleting a link never
  // makes its id come back for another.
  std::int64_t next_link_id = 1;
  std::int64_t next_history_id = 1;

  BuildsWorld() = default;
  // A copy would hold the same folder path, and whichever object died first would delete the files
  // under the other.
  BuildsWorld(const BuildsWorld&) = delete;
  BuildsWorld& operator=(const BuildsWorld&) = delete;
  ~BuildsWorld() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
  }

  // A new empty file of the folder; none when the disk refuses.
  std::optional<std::filesystem::path> new_file() {
    if (folder.empty()) {
      // mkdtemp replaces the six trailing X characters in place, which is why it gets a writable
      // string and why the name has to end with them.
      std::string name = (std::filesystem::temp_directory_path() / "quarvell-fake-builds-XXXXXX").string();
      if (::mkdtemp(name.data()) == nullptr) return std::nullopt;
      // Set only after the directory exists, so a failed attempt leaves the member empty and the
      // next call tries again.
      folder = name;
    }
    std::filesystem::path path = folder / std::to_string(files_made++);
    // O_EXCL makes an existing file an error instead of reusing it, so the path returned always
    // names a new, empty file. Mode 0600 limits it to the owner.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    ::close(fd);
    return path;
  }
};

namespace {

// Appends `bytes` to the stored file: false when the disk refuses.
bool append(StoredFile& file, std::string_view bytes) {
  const int fd = ::open(file.path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool written = true;
  while (written && !bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // An interrupted write stored nothing, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (!written) break;
    // Dropping what was written lets the next round start at the first unwritten byte: of 1000
    // bytes with 600 taken, 400 remain, and the size has grown by 600.
    bytes.remove_prefix(static_cast<std::size_t>(n));
    file.size += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  return written;
}

// Ends the digest, which cannot take more data afterwards. The finalise route therefore removes
// the upload as soon as it has read the hash. SHA-256 fills 32 bytes of the buffer, which become
// 64 hex characters.
std::string hex_of(EVP_MD_CTX* digest) {
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(digest, bytes, &length);
  return lower_hex(bytes, length);
}

Response storage_failure() { return Response::error(507, "INSUFFICIENT_STORAGE", "Content could not be stored"); }

// Everything that needs builds or links comes through here, so a world that never uses them holds
// no BuildsWorld. The world's shared pointer owns it, and letting go of the last reference runs
// the destructor that clears the folder.
BuildsWorld& builds_of(World& world) {
  if (!world.builds) world.builds = std::make_shared<BuildsWorld>();
  return *world.builds;
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Tells a client where to go on: the received count is the offset its next piece must carry.
// Finalised content reports its full size, and an unknown hash reports 0 and not complete.
Json upload_status(BuildsWorld& builds, const std::string& hash) {
  Json status;
  const auto done = builds.content.find(hash);
  const auto part = builds.partial.find(hash);
  status["complete"] = done != builds.content.end();
  status["received"] = done != builds.content.end()   ? done->second.size
                       : part != builds.partial.end() ? part->second.file.size
                                                      : 0;
  return status;
}

// Keeps a missing parameter apart from an empty one: "platform=" filters on an empty platform,
// while leaving it out applies no filter.
std::optional<std::string> query_of(const Call& call, const std::string& key) {
  const auto found = call.request.query.find(key);
  if (found == call.request.query.end()) return std::nullopt;
  return found->second;
}

Json build_json(World& world, const Build& build) {
  Json out;
  out["id"] = build.id;
  out["version"] = build.version;
  out["config"] = build.config;
  out["platform"] = build.platform;
  out["total_size"] = build.total_size();
  out["file_count"] = build.files.size();
  out["executable_path"] = optional_text(build.executable_path);
  out["release_notes"] = optional_text(build.release_notes);
  out["published_by"] = build.published_by;
  out["is_active"] = true;
  out["created_at"] = build.created_at;
  (void)world;
  return out;
}

// Both the id and the repository must match, so a build cannot be reached through another
// repository's path. The pointer leads into the builds vector and is only good until the next
// build is added.
const Build* find_build(BuildsWorld& builds, std::int64_t repo, const std::string& id_text) {
  const auto id = parse_int(id_text);
  if (!id) return nullptr;
  for (const Build& build : builds.builds)
    if (build.id == *id && build.repo_id == repo) return &build;
  return nullptr;
}

// Fills a local Build and adds it to the world only after all checks have passed, so a refused
// publish leaves no trace and uses up no id.
Response publish_build(Call& call) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  const auto body = json_object_body(call.request);
  if (!body) return bad_request("Invalid JSON body");
  BuildsWorld& builds = builds_of(call.world);
  Build build;
  try {
    build.version = body->at("version").get<std::string>();
    build.config = body->at("config").get<std::string>();
    build.platform = body->at("platform").get<std::string>();
    // Anything but a string, null included, is treated as if the field had been left out.
    if (body->contains("executable_path") && (*body)["executable_path"].is_string())
      build.executable_path = (*body)["executable_path"].get<std::string>();
    if (body->contains("release_notes") && (*body)["release_notes"].is_string())
      build.release_notes = (*body)["release_notes"].get<std::string>();
    for (const Json& file : body->at("files")) {
      BuildFile entry{file.at("path").get<std::string>(), file.at("hash").get<std::string>(),
                      file.at("size").get<std::int64_t>()};
      // Only finalised content counts. A hash whose pieces are still in the partial map is refused
      // as not uploaded.
      const auto held = builds.content.find(entry.hash);
      if (held == builds.content.end()) return bad_request("Content not uploaded: " + entry.hash);
      if (static_cast<std::int64_t>(held->second.size) != entry.size)
        return bad_request("Size mismatch for " + entry.path);
      build.files.push_back(std::move(entry));
    }
  } catch (const nlohmann::json::exception& e) {
    return bad_request(e.what());
  }
  if (build.files.empty()) return bad_request("A build needs files");
  build.id = builds.next_build_id++;
  build.repo_id = repo->id;
  build.published_by = call.user->spec.username;
  build.created_at = call.world.now_text_locked();
  // The reply is put together before the build is moved into the list, because its fields may not
  // be read after the move.
  Json out;
  out["build_id"] = build.id;
  out["version"] = build.version;
  out["platform"] = build.platform;
  out["file_count"] = build.files.size();
  out["total_size"] = build.total_size();
  builds.builds.push_back(std::move(build));
  return Response::envelope(out.dump());
}

bool matches(const DistLink& link, const std::string& path) {
  return std::ranges::any_of(link.patterns, [&](const std::string& pattern) {
    return fnmatch(pattern.c_str(), path.c_str(), 0) == 0;
  });
}

// Returns a pointer into the links vector so that callers can change the link in place. Adding or
// erasing a link can invalidate it.
DistLink* find_link(BuildsWorld& builds, const std::string& id_text) {
  const auto id = parse_int(id_text);
  if (!id) return nullptr;
  for (DistLink& link : builds.links)
    if (link.id == *id) return &link;
  return nullptr;
}

std::string repository_name(World& world, std::int64_t id) {
  const Repository* repo = world.repository_locked(id);
  return repo == nullptr ? "unknown" : repo->name;
}

Json link_json(World& world, const DistLink& link) {
  Json out;
  out["id"] = link.id;
  out["source_repo_id"] = link.source;
  out["source_repo_name"] = repository_name(world, link.source);
  out["target_repo_id"] = link.target;
  out["target_repo_name"] = repository_name(world, link.target);
  out["path_patterns"] = link.patterns;
  out["is_active"] = link.is_active;
  out["created_by"] = link.created_by;
  out["created_at"] = link.created_at;
  out["updated_at"] = link.updated_at;
  out["last_publish_at"] = optional_text(link.last_publish_at);
  return out;
}

// The pointers lead into the repositories' own file entries, so a list of these must be used up
// within the request that made it.
struct Pending {
  const File* source = nullptr;
  const File* target = nullptr;
  bool locked = false;
};

// The source files of the link whose latest content the target lacks.
std::vector<Pending> pending_files(World& world, const DistLink& link, std::int32_t* found) {
  std::vector<Pending> out;
  Repository* source = world.repository_locked(link.source);
  Repository* target = world.repository_locked(link.target);
  if (source == nullptr || target == nullptr) return out;
  for (const auto& [path, file] : source->files) {
    if (file.latest().deleted || !matches(link, path)) continue;
    if (found != nullptr) ++*found;
    const auto there = target->files.find(path);
    // A file whose latest revision in the target is a deletion is treated as absent, so it counts
    // as new and is copied again.
    const File* target_file = there == target->files.end() || there->second.latest().deleted ? nullptr : &there->second;
    if (target_file != nullptr && target_file->latest().content_hash == file.latest().content_hash) continue;
    // Any lock on the path counts, whoever holds it, the caller included.
    const bool locked = std::ranges::any_of(target->locks, [&](const Lock& lock) { return lock.path == path; });
    out.push_back({&file, target_file, locked});
  }
  return out;
}

// A preview of what a publish would do, built by the same pending_files call, so the two agree as
// long as the repositories do not change in between.
Response link_status(Call& call) {
  DistLink* link = find_link(builds_of(call.world), call.params.at("link"));
  if (link == nullptr) return not_found("Distribution link");
  Json files = Json::array();
  for (const Pending& pending : pending_files(call.world, *link, nullptr)) {
    Json entry;
    entry["path"] = pending.source->path;
    entry["source_revision"] = pending.source->latest().number;
    entry["source_hash"] = pending.source->latest().content_hash.value_or("");
    entry["target_hash"] = pending.target != nullptr ? optional_text(pending.target->latest().content_hash)
                                                     : Json(nullptr);
    // Locked wins over the other two, so a locked file is reported that way whether the target has
    // it or not.
    entry["status"] = pending.locked ? "locked" : pending.target == nullptr ? "new" : "modified";
    files.push_back(std::move(entry));
  }
  Json out;
  out["pending_files"] = files;
  out["total_pending"] = files.size();
  return Response::envelope(out.dump());
}

// Copies pending files that are not locked into a single commit on the target, then records the
// outcome in the link's history. The commit is opened at the first file that can be copied, so a
// run with nothing to copy, or with only locked files, leaves the target without an empty commit.
Response link_publish(Call& call) {
  BuildsWorld& builds = builds_of(call.world);
  DistLink* link = find_link(builds, call.params.at("link"));
  if (link == nullptr) return not_found("Distribution link");
  if (!link->is_active) return bad_request("Distribution link is not active");
  Repository* target = call.world.repository_locked(link->target);
  if (target == nullptr) return not_found("Repository");
  std::int32_t found = 0;
  const std::vector<Pending> pending = pending_files(call.world, *link, &found);
  std::int32_t updated = 0;
  std::int32_t locked = 0;
  // Two publishes may see the same clock text, so the history id after the 24 hex characters keeps
  // their hashes apart. That id is only advanced when the history entry is added further down, so
  // the entry carries the same number as its commit's suffix.
  const std::string hash = sha256_hex(call.world.now_text_locked().data(), call.world.now_text_locked().size())
                               .substr(0, 24) + std::to_string(builds.next_history_id);
  Commit* commit = nullptr;
  for (const Pending& file : pending) {
    if (file.locked) {
      ++locked;
      continue;
    }
    if (commit == nullptr)
      commit = &call.world.open_commit_locked(*target, hash, "Distribution from " + repository_name(call.world, link->source),
                                              call.user->spec.username);
    // Passes on the content of the source's latest revision, so nothing is read from the builds'
    // folder here.
    call.world.add_revision_locked(*target, file.source->path, file.source->latest().content, *commit);
    ++updated;
  }
  link->last_publish_at = call.world.now_text_locked();
  link->history.push_back({builds.next_history_id++, commit != nullptr ? hash : "", updated, locked,
                           call.user->spec.username, call.world.now_text_locked()});
  Json out;
  out["source_files_found"] = found;
  out["files_updated"] = updated;
  out["files_skipped_locked"] = locked;
  // What remains of the matches: with 10 found, 5 updated and 2 locked, 3 were already equal.
  out["files_unchanged"] = found - updated - locked;
  out["commit_hash"] = commit != nullptr ? hash : "";
  return Response::envelope(out.dump());
}

}  // namespace

void add_build_routes(Router& router) {
  // Content uploads, shared by every build of every repository.
  router.add({"GET", "/api/builds/{repo}/upload-status", Auth::Bearer, [](Call& call) {
                if (repository_of(call) == nullptr) return no_repository(call);
                const auto hash = query_of(call, "hash");
                if (!hash) return bad_request("hash is required");
                return Response::envelope(upload_status(builds_of(call.world), *hash).dump());
              }});
  router.add({"POST", "/api/builds/{repo}/upload-chunk", Auth::Bearer, [](Call& call) {
                if (repository_of(call) == nullptr) return no_repository(call);
                const auto hash = query_of(call, "hash");
                const auto offset = parse_int(query_of(call, "offset").value_or(""));
                if (!hash || !offset) return bad_request("hash and offset are required");
                BuildsWorld& builds = builds_of(call.world);
                // Pieces for content that is already finalised are dropped, and the reply says
                // complete, so a client that lost track of its upload still learns it can stop.
                if (!builds.content.contains(*hash)) {
                  auto held = builds.partial.find(*hash);
                  if (held == builds.partial.end()) {
                    const auto path = builds.new_file();
                    if (!path) return storage_failure();
                    held = builds.partial.emplace(*hash, PartialUpload{}).first;
                    held->second.file.path = *path;
                    EVP_DigestInit_ex(held->second.digest.get(), EVP_sha256(), nullptr);
                  }
                  PartialUpload& upload = held->second;
                  // With 100 bytes held only offset 100 is accepted. A piece sent twice is refused
                  // too, and the message names the count to resume from. A negative offset turns
                  // into a huge unsigned number and fails the same test.
                  if (static_cast<std::uint64_t>(*offset) != upload.file.size)
                    return Response::error(409, "CONFLICT",
                                           "Offset " + std::to_string(*offset) + " does not follow the " +
                                               std::to_string(upload.file.size) + " bytes held");
                  if (!append(upload.file, call.request.body)) {
                    // What part of the piece landed is unknown to the hash: the upload starts over.
                    std::error_code ignored;
                    std::filesystem::remove(upload.file.path, ignored);
                    builds.partial.erase(held);
                    return storage_failure();
                  }
                  // Fed only after the bytes are on disk, so the digest covers the same bytes as
                  // the file and finalising need not read the file again.
                  EVP_DigestUpdate(upload.digest.get(), call.request.body.data(), call.request.body.size());
                }
                return Response::envelope(upload_status(builds, *hash).dump());
              }});
  router.add({"POST", "/api/builds/{repo}/finalize-upload", Auth::Bearer, [](Call& call) {
                if (repository_of(call) == nullptr) return no_repository(call);
                const auto hash = query_of(call, "hash");
                if (!hash) return bad_request("hash is required");
                BuildsWorld& builds = builds_of(call.world);
                Json out;
                out["hash"] = *hash;
                // Finalising twice is harmless: the second call finds the finished content and
                // answers with its size and the deduped flag set.
                if (const auto done = builds.content.find(*hash); done != builds.content.end()) {
                  out["size"] = done->second.size;
                  out["deduped"] = true;
                  return Response::envelope(out.dump());
                }
                auto part = builds.partial.find(*hash);
                // With no piece received the content is taken to be empty, so only the hash of
                // zero bytes can pass the comparison below.
                const std::string got = part == builds.partial.end() ? sha256_hex("", 0)
                                                                     : hex_of(part->second.digest.get());
                StoredFile stored;
                // The upload leaves the partial map before the hashes are compared. After a
                // mismatch its file is deleted as well, and the client has to start again from
                // offset 0.
                if (part != builds.partial.end()) {
                  stored = part->second.file;
                  builds.partial.erase(part);
                }
                if (got != *hash) {
                  std::error_code ignored;
                  if (!stored.path.empty()) std::filesystem::remove(stored.path, ignored);
                  return bad_request("Content does not match its hash");
                }
                // Reached without a file only for empty content that no piece was sent for. It
                // gets a zero-byte file, so that serving it works like serving any other content.
                if (stored.path.empty()) {
                  const auto path = builds.new_file();
                  if (!path) return storage_failure();
                  stored.path = *path;
                }
                out["size"] = stored.size;
                out["deduped"] = false;
                builds.content[*hash] = std::move(stored);
                return Response::envelope(out.dump());
              }});
  router.add({"POST", "/api/builds/{repo}/publish", Auth::Bearer, publish_build});
  // The catalogue.
  router.add({"GET", "/api/builds", Auth::Bearer, [](Call& call) {
                Json out = Json::array();
                BuildsWorld& builds = builds_of(call.world);
                for (const auto& [id, repo] : call.world.repositories) {
                  const Build* latest = nullptr;
                  // Builds are stored oldest first, so the last match in the scan is the newest.
                  // Repositories with no build, or that are inactive, are left out.
                  for (const Build& build : builds.builds)
                    if (build.repo_id == id) latest = &build;
                  if (latest == nullptr || !repo.is_active) continue;
                  Json entry;
                  entry["repo_id"] = id;
                  entry["repo_name"] = repo.name;
                  entry["latest_version"] = latest->version;
                  entry["latest_platform"] = latest->platform;
                  entry["latest_config"] = latest->config;
                  entry["total_size"] = latest->total_size();
                  entry["release_notes"] = optional_text(latest->release_notes);
                  entry["published_at"] = latest->created_at;
                  out.push_back(std::move(entry));
                }
                return Response::envelope(out.dump());
              }});
  router.add({"GET", "/api/builds/{repo}", Auth::Bearer, [](Call& call) {
                Repository* repo = repository_of(call);
                if (repo == nullptr) return no_repository(call);
                const auto platform = query_of(call, "platform");
                Json out = Json::array();
                const auto& all = builds_of(call.world).builds;
                for (auto it = all.rbegin(); it != all.rend(); ++it)  // newest first
                  if (it->repo_id == repo->id && (!platform || *platform == it->platform))
                    out.push_back(build_json(call.world, *it));
                return Response::envelope(out.dump());
              }});
  router.add({"GET", "/api/builds/{repo}/{build}/manifest", Auth::Bearer, [](Call& call) {
                Repository* repo = repository_of(call);
                if (repo == nullptr) return no_repository(call);
                const Build* build = find_build(builds_of(call.world), repo->id, call.params.at("build"));
                if (build == nullptr) return not_found("Build");
                Json out = build_json(call.world, *build);
                Json files = Json::array();
                for (const BuildFile& file : build->files)
                  files.push_back(Json{{"path", file.path}, {"hash", file.hash}, {"size", file.size}});
                out["files"] = std::move(files);
                return Response::envelope(out.dump());
              }});
  router.add({"GET", "/api/builds/{repo}/{build}/file", Auth::Bearer, [](Call& call) {
                Repository* repo = repository_of(call);
                if (repo == nullptr) return no_repository(call);
                BuildsWorld& builds = builds_of(call.world);
                const Build* build = find_build(builds, repo->id, call.params.at("build"));
                if (build == nullptr) return not_found("Build");
                const auto path = query_of(call, "path");
                if (!path) return bad_request("path is required");
                for (const BuildFile& file : build->files) {
                  if (file.path != *path) continue;
                  Response reply;
                  reply.headers.emplace_back("Content-Type", "application/octet-stream");
                  // The lookup cannot miss: publishing checked that this hash was finalised, and
                  // finished content is not removed while the world lives.
                  const StoredFile& stored = builds.content.at(file.hash);
                  reply.file_body = FileBody{stored.path, stored.size};
                  return reply;
                }
                return not_found("File");
              }});

  // Distribution links.
  router.add({"GET", "/api/distribution/links", Auth::Bearer, [](Call& call) {
                // An absent or unreadable repo_id lists all links. Otherwise a link is listed when
                // the repository is on either end of it.
                const auto repo = parse_int(query_of(call, "repo_id").value_or(""));
                Json out = Json::array();
                for (const DistLink& link : builds_of(call.world).links)
                  if (!repo || link.source == *repo || link.target == *repo) out.push_back(link_json(call.world, link));
                return Response::envelope(out.dump());
              }});
  router.add({"POST", "/api/distribution/links", Auth::Bearer, [](Call& call) {
                const auto body = json_object_body(call.request);
                if (!body) return bad_request("Invalid JSON body");
                DistLink link;
                try {
                  link.source = body->at("source_repo_id").get<std::int64_t>();
                  link.target = body->at("target_repo_id").get<std::int64_t>();
                  link.patterns = body->at("path_patterns").get<std::vector<std::string>>();
                } catch (const nlohmann::json::exception& e) {
                  return bad_request(e.what());
                }
                // A repository linked to itself would be both read and written by one publish, and
                // pending_files takes the two to be separate.
                if (link.source == link.target) return bad_request("Source and target must differ");
                if (link.patterns.empty()) return bad_request("At least one path pattern is required");
                if (call.world.repository_locked(link.source) == nullptr ||
                    call.world.repository_locked(link.target) == nullptr)
                  return not_found("Repository");
                BuildsWorld& builds = builds_of(call.world);
                link.id = builds.next_link_id++;
                link.created_by = call.user->spec.username;
                link.created_at = link.updated_at = call.world.now_text_locked();
                // Stored as a copy, because the local link is still needed for the reply.
                builds.links.push_back(link);
                return Response::envelope(link_json(call.world, link).dump());
              }});
  router.add({"PUT", "/api/distribution/links/{link}", Auth::Bearer, [](Call& call) {
                DistLink* link = find_link(builds_of(call.world), call.params.at("link"));
                if (link == nullptr) return not_found("Distribution link");
                const auto body = json_object_body(call.request);
                if (!body) return bad_request("Invalid JSON body");
                try {
                  // Only the fields present in the body change, so a client can switch a link off
                  // without resending its patterns. An inactive link still reports its status but
                  // refuses to publish.
                  if (body->contains("is_active")) link->is_active = (*body)["is_active"].get<bool>();
                  if (body->contains("path_patterns"))
                    link->patterns = (*body)["path_patterns"].get<std::vector<std::string>>();
                } catch (const nlohmann::json::exception& e) {
                  return bad_request(e.what());
                }
                link->updated_at = call.world.now_text_locked();
                return done();
              }});
  router.add({"DELETE", "/api/distribution/links/{link}", Auth::Bearer, [](Call& call) {
                BuildsWorld& builds = builds_of(call.world);
                DistLink* link = find_link(builds, call.params.at("link"));
                if (link == nullptr) return not_found("Distribution link");
                std::erase_if(builds.links, [&](const DistLink& l) { return l.id == link->id; });
                return done();
              }});
  router.add({"GET", "/api/distribution/links/{link}/status", Auth::Bearer, link_status});
  router.add({"POST", "/api/distribution/links/{link}/publish", Auth::Bearer, link_publish});
  router.add({"GET", "/api/distribution/links/{link}/history", Auth::Bearer, [](Call& call) {
                DistLink* link = find_link(builds_of(call.world), call.params.at("link"));
                if (link == nullptr) return not_found("Distribution link");
                Json out = Json::array();
                // History is stored oldest first and walked backwards, so the reply starts with
                // the latest publish.
                for (auto it = link->history.rbegin(); it != link->history.rend(); ++it)
                  out.push_back(Json{{"id", it->id},
                                     {"commit_hash", it->commit_hash},
                                     {"files_updated", it->files_updated},
                                     {"files_skipped", it->files_skipped},
                                     {"published_by", it->published_by},
                                     {"created_at", it->created_at}});
                return Response::envelope(out.dump());
              }});
}

}  // namespace quarvell::fake_server::detail
