// Editor binaries: content uploads by SHA-256 in pieces (status, piece,
// finalise), the publish of a set, the newest set of a platform with its
// freshness, the head code commit, and the content of one file.
#include <algorithm>
#include <map>

#include "fake_server/api_common.h"
#include "fake_server/binaries.h"

namespace quarvell::fake_server::detail {

// The bytes grow piece by piece while complete is false. Once it is true the content is frozen:
// upload_chunk no longer changes it, and publish and file accept it.
struct BinariesUpload {
  std::string bytes;
  bool complete = false;
};

// A set holds only the hashes of its files. The bytes stay in BinariesWorld::uploads under the
// same repository id, so the same content can serve several sets.
struct BinariesSet {
  std::int64_t id = 0;
  std::int64_t repository_id = 0;
  std::string commit_hash;
  std::string platform;
  std::string engine_version;
  Json files = Json::array();  // [{path, hash, size}]
  std::string created_at;
};

// Sets are only appended, and latest relies on that order to find the newest. Both publishing
// paths draw from next_id, so ids are unique across repositories.
struct BinariesWorld {
  std::map<std::pair<std::int64_t, std::string>, BinariesUpload> uploads;  // (repository, hash)
  std::vector<BinariesSet> sets;  // oldest first
  std::vector<std::string> publish_bodies;
  std::int64_t next_id = 1;
};

namespace {

// The store is created on first use and then shared by all handlers and by the test functions at
// the end.
BinariesWorld& binaries_of(World& world) {
  if (!world.binaries) world.binaries = std::make_shared<BinariesWorld>();
  return *world.binaries;
}

// The path is taken by value so that it can be lowered in place: "Source/Game.CPP" matches ".cpp".
// The unsigned char parameter matters because std::tolower is undefined for negative values, which
// plain char can give for non-ASCII bytes.
bool is_code_path(std::string path) {
  std::transform(path.begin(), path.end(), path.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* suffix : {".cpp", ".h", ".hpp", ".c", ".cs", ".uproject", ".uplugin"})
    if (path.ends_with(suffix)) return true;
  return false;
}

// The place in `commits` of the newest commit that changed code.
std::optional<std::size_t> head_code_commit(const Repository& repo) {
  // The test runs before the decrement takes effect in the body: three commits are visited as 2,
  // 1, 0, and an empty list never enters the loop, where an unsigned i would otherwise wrap.
  for (std::size_t i = repo.commits.size(); i-- > 0;) {
    const Commit& commit = repo.commits[i];
    if (std::any_of(commit.files.begin(), commit.files.end(), [](const CommitFile& f) { return is_code_path(f.path); }))
      return i;
  }
  return std::nullopt;
}

// An absent key gives nullopt, while a key with an empty value still counts as present.
std::optional<std::string> query(const Call& call, const std::string& key) {
  const auto found = call.request.query.find(key);
  if (found == call.request.query.end()) return std::nullopt;
  return found->second;
}

// While an upload is incomplete, received is also the offset at which the next piece continues.
Json status_json(const BinariesUpload& upload) {
  Json data;
  data["complete"] = upload.complete;
  data["received"] = upload.bytes.size();
  return data;
}

Response upload_status(Call& call) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  const auto hash = query(call, "hash");
  if (!hash) return bad_request("Missing hash");
  // Indexing the map adds an empty upload for an unseen hash, so the reply is then complete false
  // and received 0 instead of an error.
  return Response::envelope(status_json(binaries_of(call.world).uploads[{repo->id, *hash}]).dump());
}

Response upload_chunk(Call& call) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  const auto hash = query(call, "hash");
  const auto offset = query(call, "offset").and_then(parse_int);
  if (!hash || !offset || *offset < 0) return bad_request("Missing hash or offset");
  BinariesUpload& upload = binaries_of(call.world).uploads[{repo->id, *hash}];
  // A late or repeated piece for finished content is answered as a success and its body is
  // ignored.
  if (upload.complete) return Response::envelope(status_json(upload).dump());
  if (static_cast<std::uint64_t>(*offset) > upload.bytes.size()) return bad_request("Offset beyond the received bytes");
  // Cutting back to the offset makes a resent piece harmless: with 10 bytes held, 4 bytes at
  // offset 6 replace the tail and leave 10. The check above rules out an offset past the end,
  // which resize would fill with zero bytes.
  upload.bytes.resize(static_cast<std::size_t>(*offset));
  upload.bytes += call.request.body;
  return Response::envelope(status_json(upload).dump());
}

Response finalize_upload(Call& call) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  const auto hash = query(call, "hash");
  if (!hash) return bad_request("Missing hash");
  BinariesUpload& upload = binaries_of(call.world).uploads[{repo->id, *hash}];
  // Read before the flag is set below, so the first successful finalise reports false and a repeat
  // reports true.
  const bool deduped = upload.complete;
  if (!upload.complete) {
    // The comparison is exact, so the hash must be spelled as sha256_hex writes it. On a mismatch
    // the bytes are kept and the upload stays open, so a client can send again from offset 0.
    if (sha256_hex(upload.bytes.data(), upload.bytes.size()) != *hash)
      return bad_request("Content does not match its hash");
    upload.complete = true;
  }
  Json data;
  data["hash"] = *hash;
  data["size"] = upload.bytes.size();
  data["deduped"] = deduped;
  return Response::envelope(data.dump());
}

Response publish(Call& call) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  const auto body = json_object_body(call.request);
  // Each contains() must come before its operator[], because the body is const and a const lookup
  // may not be given an absent key.
  if (!body || !body->contains("commit_hash") || !(*body)["commit_hash"].is_string() || !body->contains("platform") ||
      !(*body)["platform"].is_string() || !body->contains("files") || !(*body)["files"].is_array())
    return bad_request("Expected {commit_hash, engine_version, files, platform}");
  BinariesWorld& binaries = binaries_of(call.world);
  // All files are checked before anything is stored, so a refused publish uses no id and records
  // no body. Using find here avoids creating uploads for unknown hashes.
  for (const Json& file : (*body)["files"]) {
    if (!file.is_object() || !file.contains("hash") || !file["hash"].is_string()) return bad_request("Bad file entry");
    const auto upload = binaries.uploads.find({repo->id, file["hash"].get<std::string>()});
    if (upload == binaries.uploads.end() || !upload->second.complete)
      return bad_request("Content not uploaded: " + file["hash"].get<std::string>());
  }
  BinariesSet set;
  set.id = binaries.next_id++;
  set.repository_id = repo->id;
  set.commit_hash = (*body)["commit_hash"].get<std::string>();
  set.platform = (*body)["platform"].get<std::string>();
  set.engine_version = body->value("engine_version", std::string());
  set.files = (*body)["files"];
  set.created_at = call.world.now_text_locked();
  binaries.sets.push_back(std::move(set));
  // The raw request text is kept for binaries_publish_bodies, so a test can compare exactly what
  // the client sent.
  binaries.publish_bodies.push_back(call.request.body);
  Json data;
  data["id"] = binaries.sets.back().id;
  return Response::envelope(data.dump());
}

Response latest(Call& call) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  const auto platform = query(call, "platform");
  if (!platform) return bad_request("Missing platform");
  const BinariesWorld& binaries = binaries_of(call.world);
  // Sets are stored oldest first, so searching from the back meets the newest match first.
  const auto set = std::find_if(binaries.sets.rbegin(), binaries.sets.rend(), [&](const BinariesSet& s) {
    return s.repository_id == repo->id && s.platform == *platform;
  });
  // Having no set for the platform is a normal answer with null data, not a 404.
  if (set == binaries.sets.rend()) return Response::envelope("null");
  // Fresh while no commit after the set's own changed code.
  // (Seeded commits are not in the index: the list is searched.)
  bool fresh = true;
  const auto built = std::find_if(repo->commits.begin(), repo->commits.end(),
                                  [&](const Commit& c) { return c.hash == set->commit_hash; });
  const auto head = head_code_commit(*repo);
  // With the set built at index 2, a head code commit at 2 or lower keeps it fresh, and one at 4
  // makes it stale. A set whose commit is not in the list also stays fresh, as does one in a
  // repository without code commits.
  if (built != repo->commits.end() && head && *head > static_cast<std::size_t>(built - repo->commits.begin()))
    fresh = false;
  std::int64_t total = 0;
  // An entry without a size adds 0, since publish checks only the hash of each file.
  for (const Json& file : set->files) total += file.value("size", std::int64_t{0});
  Json data;
  data["id"] = set->id;
  data["commit_hash"] = set->commit_hash;
  data["platform"] = set->platform;
  data["engine_version"] = set->engine_version;
  data["files"] = set->files;
  data["total_size"] = total;
  data["file_count"] = set->files.size();
  data["created_at"] = set->created_at;
  data["fresh"] = fresh;
  return Response::envelope(data.dump());
}

Response head_code(Call& call) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  Json data;
  const auto head = head_code_commit(*repo);
  if (head) data["commit_hash"] = repo->commits[*head].hash;
  else data["commit_hash"] = nullptr;
  return Response::envelope(data.dump());
}

Response file(Call& call) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  const auto hash = query(call, "hash");
  if (!hash) return bad_request("Missing hash");
  const BinariesWorld& binaries = binaries_of(call.world);
  const auto upload = binaries.uploads.find({repo->id, *hash});
  // An unfinished upload is answered like an unknown one, so bytes that have not been checked
  // against their hash are not served.
  if (upload == binaries.uploads.end() || !upload->second.complete) return not_found("Binary");
  Response reply;
  reply.headers.emplace_back("Content-Type", "application/octet-stream");
  reply.body = upload->second.bytes;
  return reply;
}

}  // namespace

// The handlers pass the call to repository_of first, which is why each path carries {repo}.
void add_binaries_routes(Router& router) {
  router.add({"GET", "/api/binaries/{repo}/upload-status", Auth::Bearer, upload_status});
  router.add({"POST", "/api/binaries/{repo}/upload-chunk", Auth::Bearer, upload_chunk});
  router.add({"POST", "/api/binaries/{repo}/finalize-upload", Auth::Bearer, finalize_upload});
  router.add({"POST", "/api/binaries/{repo}/publish", Auth::Bearer, publish});
  router.add({"GET", "/api/binaries/{repo}/latest", Auth::Bearer, latest});
  router.add({"GET", "/api/binaries/{repo}/head-code-commit", Auth::Bearer, head_code});
  router.add({"GET", "/api/binaries/{repo}/file", Auth::Bearer, file});
}

}  // namespace quarvell::fake_server::detail

namespace quarvell::fake_server {

// Adds a set directly, without the upload steps, and returns its id. It takes the world's mutex
// itself, so the caller must not already hold it. Nothing is added to publish_bodies, which holds
// only what came in through the route.
std::int64_t publish_binaries(State& state, std::int64_t repository_id, const std::string& platform,
                              const std::string& engine_version,
                              const std::vector<std::pair<std::string, std::string>>& files,
                              std::optional<std::string> commit_hash) {
  detail::World& world = state.world();
  std::scoped_lock lock(world.mutex);
  detail::BinariesWorld& binaries = detail::binaries_of(world);
  detail::BinariesSet set;
  set.id = binaries.next_id++;
  set.repository_id = repository_id;
  set.platform = platform;
  set.engine_version = engine_version;
  set.created_at = world.now_text_locked();
  if (commit_hash) {
    set.commit_hash = *commit_hash;
  } else if (detail::Repository* repo = world.repository_locked(repository_id)) {
    // Without a given hash the set counts as built from the newest code commit, so it is fresh
    // until code changes again. An unknown repository or one without code commits leaves the hash
    // empty.
    if (const auto head = detail::head_code_commit(*repo)) set.commit_hash = repo->commits[*head].hash;
  }
  for (const auto& [path, bytes] : files) {
    const std::string hash = detail::sha256_hex(bytes.data(), bytes.size());
    // The bytes are stored as complete at once, since the key was just computed from them. Two
    // paths with equal content share one upload but keep separate file entries.
    binaries.uploads[{repository_id, hash}] = {bytes, true};
    detail::Json entry;
    entry["hash"] = hash;
    entry["path"] = path;
    entry["size"] = bytes.size();
    set.files.push_back(std::move(entry));
  }
  binaries.sets.push_back(std::move(set));
  return binaries.sets.back().id;
}

// Returns a copy made under the lock, so the caller can read it while further publishes arrive.
std::vector<std::string> binaries_publish_bodies(State& state) {
  detail::World& world = state.world();
  std::scoped_lock lock(world.mutex);
  return detail::binaries_of(world).publish_bodies;
}

}  // namespace quarvell::fake_server
