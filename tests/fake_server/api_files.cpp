// Files, content, history, sync and check-out (chunks and commits: api_chunks.cpp).
#include <zstd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "fake_server/api_common.h"

namespace quarvell::fake_server::detail {
namespace {

// Serves a repository's files over HTTP: the listing, the content of a revision, commit history,
// path status, changes since a revision, deletions, the state at a commit, and check-out. Each
// handler resolves the repository first, then checks its parameters, then reads the files, which
// are kept by path with their revisions. The latest revision decides whether a file counts as
// deleted. Status and checkout share the lock list and prune it before use; checkout is the one
// handler here that adds or extends locks. Content is either stored bytes or generated from a seed
// and a size, so sizes are asked through one helper.
std::uint64_t size_of(const Revision& revision) {
  return revision.content.generated() ? revision.content.size : revision.content.bytes->size();
}

// The pointer refers into world.users and is null for an unknown id, which status then reports as
// "unknown".
const User* user_by_id(const World& world, std::int64_t id) {
  const auto found = world.users.find(id);
  return found == world.users.end() ? nullptr : &found->second;
}

// Appends `text` as a JSON string (the escapes every JSON reader knows).
void append_json_text(std::string& out, const std::string& text) {
  out += '"';
  for (const char c : text) {
    // char may be signed, and then the bytes of a UTF-8 sequence would be negative and pass the
    // test for control characters below. As unsigned values they are 0x80 or more and are copied
    // unchanged.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
      out += escaped;
    } else {
      out += c;
    }
  }
  out += '"';
}

Response list(Call& call) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  // Stands for no limit. It is also part of the key of the kept text, so a request without a limit
  // matches only a text made without one.
  std::size_t limit = SIZE_MAX;
  if (const auto found = call.request.query.find("limit"); found != call.request.query.end()) {
    const auto parsed = parse_int(found->second);
    if (!parsed || *parsed < 0) return bad_request("limit must be a non-negative number");
    limit = static_cast<std::size_t>(*parsed);
  }
  // Written as text directly and kept until the next revision, then served
  // as it is (no copy per request): a list of a hundred thousand files is
  // served to the benchmarks again and again, and making or copying it each
  // time would measure this double, not the client.
  Repository::ListText& kept = repo->list_text;
  // One text is kept per repository, so a request with another limit replaces it. A change to what
  // the list shows must advance revision_counter, or the old text would still be served.
  if (kept.text && kept.revision == repo->revision_counter && kept.limit == limit)
    return Response::json(200, kept.text);
  std::string out = R"({"success":true,"data":[)";
  // An estimate to avoid repeated growth, not a bound: longer paths just make the string grow.
  out.reserve(repo->files.size() * 320 + 64);
  std::size_t count = 0;
  char number[32];
  auto put_number = [&](const char* key, std::int64_t value) {
    out += key;
    // A 64-bit number takes at most 20 characters with its sign, so the buffer of 32 is never cut
    // short, and the result of snprintf is the exact length to append.
    out.append(number, static_cast<std::size_t>(std::snprintf(number, sizeof number, "%" PRId64, value)));
  };
  auto put_text = [&](const char* key, const std::string& value) {
    out += key;
    append_json_text(out, value);
  };
  for (const auto& [path, file] : repo->files) {
    // Tested before an entry is written, so a limit of 0 gives an empty but valid array.
    if (count == limit) break;
    const Revision& latest = file.latest();
    if (count++ != 0) out += ',';
    put_number("{\"id\":", file.id);
    put_number(",\"repository_id\":", repo->id);
    put_text(",\"path\":", file.path);
    put_number(",\"current_revision\":", latest.number);
    put_number(",\"file_size\":", static_cast<std::int64_t>(size_of(latest)));
    if (latest.content_hash) put_text(",\"content_hash\":", *latest.content_hash);
    else out += ",\"content_hash\":null";
    // Deleted files stay in the list and are only flagged, so they count towards the limit too.
    out += latest.deleted ? ",\"is_deleted\":true" : ",\"is_deleted\":false";
    put_text(",\"created_at\":", file.created_at);
    put_text(",\"updated_at\":", latest.created_at);
    out += '}';
  }
  out += "]}";
  // The text is const behind a shared pointer: replies are made from the kept string itself, so it
  // must not be edited, only replaced as a whole.
  kept = {repo->revision_counter, limit, std::make_shared<const std::string>(std::move(out))};
  return Response::json(200, kept.text);
}

Response content(Call& call) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  const auto path = call.request.query.find("path");
  if (path == call.request.query.end()) return bad_request("Missing path");
  const auto file = repo->files.find(path->second);
  if (file == repo->files.end()) return not_found("File");
  const Revision* revision = &file->second.latest();
  if (const auto wanted = call.request.query.find("revision"); wanted != call.request.query.end()) {
    const auto number = parse_int(wanted->second);
    if (!number) return bad_request("revision must be a number");
    // Cleared so that a number the file never had ends in a 404 and does not fall back to the
    // latest revision.
    revision = nullptr;
    for (const Revision& candidate : file->second.revisions)
      if (candidate.number == *number) revision = &candidate;
    if (revision == nullptr) return not_found("Revision");
  }
  // Tests the chosen revision, not the file: an older revision of a file deleted since can still
  // be fetched by its number.
  if (revision->deleted) return Response::error(404, "NOT_FOUND", "File is deleted");

  const auto accept = call.request.header("X-Accept-Compression");
  // Compression needs both the client's exact "zstd" and a world that allows it. Otherwise the
  // content goes out plain and without the encoding header.
  const bool zstd = accept && *accept == "zstd" && call.world.zstd_reply != ZstdReply::Never;
  Response response;
  response.headers.emplace_back("Content-Type", "application/octet-stream");
  if (zstd)
    response.headers.emplace_back(
        "X-Content-Encoding", call.world.zstd_reply == ZstdReply::UpperCaseHeader ? "ZSTD" : "zstd");
  if (revision->content.generated()) {
    // Compressed bytes that are already at hand are preferred. Without them the body is described
    // by seed and size, and the flag carries the choice of compression along, so the content is
    // not built in memory here.
    if (zstd && revision->content.zstd_body) {
      response.body = *revision->content.zstd_body;
      return response;
    }
    response.streamed = StreamedBody{revision->content.seed, revision->content.size, zstd};
    return response;
  }
  const std::string& bytes = *revision->content.bytes;
  if (!zstd) {
    response.body = bytes;
    return response;
  }
  // ZSTD_compressBound is the worst case for this input, so the output always has room. The body
  // is cut down to the bytes really written afterwards.
  response.body.resize(ZSTD_compressBound(bytes.size()));
  const std::size_t n = ZSTD_compress(response.body.data(), response.body.size(), bytes.data(),
                                      bytes.size(), 3);
  response.body.resize(ZSTD_isError(n) ? 0 : n);
  return response;
}

Json commit_json(const Commit& commit, const std::string* only_path) {
  Json entry;
  entry["commit_hash"] = commit.hash;
  entry["message"] = commit.message;
  entry["author"] = commit.author;
  entry["created_at"] = commit.created_at;
  entry["files"] = Json::array();
  for (const CommitFile& file : commit.files) {
    // With a path given, the commit shows only its entry for that path; a null pointer keeps all
    // files.
    if (only_path != nullptr && file.path != *only_path) continue;
    Json f;
    f["path"] = file.path;
    f["revision_number"] = file.revision_number;
    f["file_size"] = file.file_size;
    entry["files"].push_back(std::move(f));
  }
  return entry;
}

Response history(Call& call) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  const auto& query = call.request.query;
  std::int64_t limit = 50;
  std::int64_t offset = 0;
  if (const auto it = query.find("limit"); it != query.end()) {
    const auto parsed = parse_int(it->second);
    if (!parsed || *parsed < 0) return bad_request("limit must be a non-negative number");
    limit = *parsed;
  }
  if (const auto it = query.find("offset"); it != query.end()) {
    const auto parsed = parse_int(it->second);
    if (!parsed || *parsed < 0) return bad_request("offset must be a non-negative number");
    offset = *parsed;
  }
  const auto path = query.find("path");
  // Points into the request's query, which outlives this use. Null means that no path was asked
  // for, which differs from an empty path.
  const std::string* only_path = path == query.end() ? nullptr : &path->second;
  Json list = Json::array();
  std::int64_t skipped = 0;
  for (auto it = repo->commits.rbegin(); it != repo->commits.rend(); ++it) {
    if (static_cast<std::int64_t>(list.size()) >= limit) break;
    if (only_path != nullptr &&
        std::none_of(it->files.begin(), it->files.end(),
                     [&](const CommitFile& f) { return f.path == *only_path; }))
      continue;
    // Only commits that passed the path test count towards the offset. If commits 5, 3 and 2 touch
    // the path, offset 1 and limit 2 give 3 and 2.
    if (skipped++ < offset) continue;
    list.push_back(commit_json(*it, only_path));
  }
  return Response::envelope(list.dump());
}

Response status(Call& call) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  const auto paths = paths_body(call.request);
  if (!paths) return bad_request("Expected {\"paths\": [...]}");
  // Has to come before locks_by_path, whose map points into the lock list and is valid only while
  // that list is unchanged.
  call.world.prune_locks_locked(*repo);
  const auto locks = locks_by_path(*repo);
  Json list = Json::array();
  for (const std::string& path : *paths) {
    Json entry;
    entry["path"] = path;
    const auto file = repo->files.find(path);
    const Lock* lock = lock_at(locks, path);
    if (file == repo->files.end()) {
      // A path without a file can still be locked, because checkout accepts paths the repository
      // does not know.
      entry["state"] = lock != nullptr ? "locked" : "untracked";
    } else {
      const Revision& latest = file->second.latest();
      // Deleted wins over locked, and locked over tracked. The lock's holder and expiry are added
      // below in any case, so a deleted file can still show who holds it.
      entry["state"] = latest.deleted ? "deleted" : lock != nullptr ? "locked" : "tracked";
      entry["current_revision"] = latest.number;
      if (latest.content_hash) entry["server_hash"] = *latest.content_hash;
    }
    if (lock != nullptr) {
      const User* holder = user_by_id(call.world, lock->user_id);
      entry["locked_by"] = holder != nullptr ? holder->spec.username : "unknown";
      entry["lock_expires_at"] = lock->expires_at;
    }
    list.push_back(std::move(entry));
  }
  return Response::envelope(list.dump());
}

Response sync(Call& call) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  std::int64_t since = 0;
  if (const auto it = call.request.query.find("since_revision"); it != call.request.query.end()) {
    const auto parsed = parse_int(it->second);
    if (!parsed) return bad_request("since_revision must be a number");
    since = *parsed;
  }
  std::vector<std::pair<std::int32_t, Json>> changes;
  for (const auto& [path, file] : repo->files) {
    // A file deleted on the server is no change to fetch; it is listed by
    // the deletions endpoint instead.
    if (file.latest().deleted) continue;
    for (const Revision& revision : file.revisions) {
      // Every newer revision is a change of its own, not just the latest: with since_revision 4, a
      // file with revisions 3, 5 and 7 yields 5 and 7.
      if (revision.number <= since || revision.deleted) continue;
      Json change;
      change["path"] = path;
      change["revision_number"] = revision.number;
      change["file_size"] = size_of(revision);
      changes.emplace_back(revision.number, std::move(change));
    }
  }
  // The files are walked one by one, so their revisions come out interleaved. Sorting by number
  // puts changes of different files into one ascending sequence.
  std::sort(changes.begin(), changes.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  Json list = Json::array();
  for (auto& [number, change] : changes) list.push_back(std::move(change));
  return Response::envelope(list.dump());
}

Response deletions(Call& call) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  Json list = Json::array();
  for (const auto& [path, file] : repo->files)
    if (file.latest().deleted) list.push_back(path);
  return Response::envelope(list.dump());
}

Response snapshot(Call& call) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  const auto hash = call.request.query.find("commit_hash");
  if (hash == call.request.query.end()) return bad_request("Missing commit_hash");
  const auto commit = std::find_if(repo->commits.begin(), repo->commits.end(),
                                   [&](const Commit& c) { return c.hash == hash->second; });
  if (commit == repo->commits.end()) return not_found("Commit");
  std::int32_t last = 0;
  // The commit's highest revision number serves as the cut-off for all files, also those it did
  // not touch. This relies on revision numbers increasing across the whole repository and not per
  // file.
  for (const CommitFile& file : commit->files) last = std::max(last, file.revision_number);
  Json list = Json::array();
  for (const auto& [path, file] : repo->files) {
    const Revision* at = nullptr;
    for (const Revision& revision : file.revisions)
      if (revision.number <= last) at = &revision;
    if (at == nullptr || at->deleted) continue;
    Json entry;
    entry["path"] = path;
    entry["revision_number"] = at->number;
    entry["file_size"] = size_of(*at);
    list.push_back(std::move(entry));
  }
  return Response::envelope(list.dump());
}

Response checkout(Call& call) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  const auto paths = paths_body(call.request);
  if (!paths) return bad_request("Expected {\"paths\": [...]}");
  World& world = call.world;
  world.prune_locks_locked(*repo);
  std::uint64_t acquired = 0;
  Json failed = Json::array();
  // Read once, so that all locks of one request get the same expiry time.
  const std::int64_t now = world.now_locked();
  // Each path's lock by its place in the list (which grows below), looked up
  // once a path.
  std::unordered_map<std::string, std::size_t> place;
  place.reserve(repo->locks.size() + paths->size());
  for (std::size_t k = 0; k < repo->locks.size(); ++k) place.insert_or_assign(repo->locks[k].path, k);
  for (const std::string& path : *paths) {
    const auto found = place.find(path);
    // Looked up by index on each round, since adding a lock may move the others and leave an older
    // pointer dangling.
    Lock* held = found == place.end() ? nullptr : &repo->locks[found->second];
    // Another user's lock fails only its own path: the remaining paths are still tried, and the
    // reply reports both groups.
    if (held != nullptr && held->user_id != call.user->id) {
      failed.push_back(path);
      continue;
    }
    if (held == nullptr) {
      Lock lock;
      // The serial fills the last group as twelve hexadecimal digits, so serial 10 ends in
      // 00000000000a. Advancing it for each lock keeps the ids distinct.
      lock.id = printf_text("00000000-0000-4000-8000-%012" PRIx64, world.next_lock_serial++);
      const auto file = repo->files.find(path);
      lock.file_id = file == repo->files.end() ? 0 : file->second.id;
      lock.path = path;
      lock.user_id = call.user->id;
      lock.acquired_at = rfc3339(now);
      repo->locks.push_back(std::move(lock));
      // Makes the new lock visible to the rest of the request. If a path is named twice, the
      // second round finds it, extends it and counts it again, so locks_acquired is 2 for one
      // lock.
      place.emplace(path, repo->locks.size() - 1);
      held = &repo->locks.back();
    }
    // Reached for new locks and for those the caller already held: checking out again extends the
    // expiry and leaves id and acquired_at as they were.
    held->expires_epoch = now + world.lock_lifetime;
    held->expires_at = rfc3339(held->expires_epoch);
    ++acquired;
  }
  Json data;
  data["locks_acquired"] = acquired;
  // The size has to be read before the next line moves the array away.
  data["locks_failed"] = failed.size();
  data["failed_paths"] = std::move(failed);
  return Response::envelope(data.dump());
}

}  // namespace

// The handlers find their repository through the {repo} placeholder, so each pattern must contain
// it under that name. Status and checkout are POST because they read their paths from a JSON body.
void add_file_routes(Router& router) {
  router.add({"GET", "/api/files/{repo}/list", Auth::Bearer, list});
  router.add({"GET", "/api/files/{repo}/content", Auth::Bearer, content});
  router.add({"GET", "/api/files/{repo}/history", Auth::Bearer, history});
  router.add({"POST", "/api/files/{repo}/status", Auth::Bearer, status});
  router.add({"GET", "/api/files/{repo}/sync", Auth::Bearer, sync});
  router.add({"GET", "/api/files/{repo}/deletions", Auth::Bearer, deletions});
  router.add({"GET", "/api/files/{repo}/snapshot", Auth::Bearer, snapshot});
  router.add({"POST", "/api/files/{repo}/checkout", Auth::Bearer, checkout});
}

}  // namespace quarvell::fake_server::detail
