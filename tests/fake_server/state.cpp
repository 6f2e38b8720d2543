/*
 * Keeps the in-memory world a fake server answers from: a clock, users and their tokens,
 * repositories with commits, file revisions and locks, and stored chunks. State methods take the
 * world's mutex and then work on World, whose methods ending in _locked expect it to be held
 * already and do not take it themselves. Seeded content flows from a put or delete call through
 * seed_revision, which appends a commit, into add_revision_locked, which numbers and hashes the
 * revision. Times come from now_locked, so pinning or shifting the clock also moves token and lock
 * expiry. The two seed functions at the end build ready-made worlds through the public methods
 * alone.
 */
#include "fake_server/state.h"

#include <openssl/evp.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <chrono>
#include <ctime>
#include <cstdarg>
#include <cinttypes>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "fake_server/collab_world.h"
#include "fake_server/content.h"
#include "fake_server/world.h"
#include "fake_server/json_field.h"

namespace quarvell::fake_server {
namespace detail {

// Formats in UTC whatever the local time zone. struct tm counts years from 1900 and months from 0,
// hence the two additions: epoch 0 gives 1970-01-01T00:00:00Z.
std::string rfc3339(std::int64_t epoch_seconds) {
  const auto t = static_cast<std::time_t>(epoch_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return printf_text("%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Day and month names come from fixed English tables, so the process locale cannot change them.
// Epoch 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string http_date(std::int64_t epoch_seconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto t = static_cast<std::time_t>(epoch_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return printf_text("%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The zero padding keeps two digits per byte, so 0x0a becomes "0a" and the output length is always
// twice the input length.
std::string lower_hex(const unsigned char* bytes, std::size_t size) {
  std::string hex;
  hex.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) hex += printf_text("%02x", bytes[i]);
  return hex;
}

// Hashes in one call. EVP_Digest sets length to the 32 bytes written, which lower_hex turns into
// 64 characters.
std::string sha256_hex(const void* data, std::size_t size) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr);
  return lower_hex(digest, length);
}

// Base64 with "-" and "_" in place of "+" and "/", and no "=" padding, so a token built from it
// needs no escaping in a URL. Three bytes become four characters; a tail of one byte becomes two
// characters and a tail of two bytes three.
std::string base64url(const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // The cast matters where char is signed: a byte of 0x80 or above would otherwise widen to a
  // negative number and smear ones over the other bytes of v.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  // Written as i + 2 < size rather than i < size - 2, because the unsigned subtraction would wrap
  // for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (byte(i) << 16U) | (byte(i + 1) << 8U) | byte(i + 2);
    out += kAlphabet[(v >> 18U) & 63U];
    out += kAlphabet[(v >> 12U) & 63U];
    out += kAlphabet[(v >> 6U) & 63U];
    out += kAlphabet[v & 63U];
  }
  if (bytes.size() - i == 1) {
    const unsigned v = byte(i) << 16U;
    out += kAlphabet[(v >> 18U) & 63U];
    out += kAlphabet[(v >> 12U) & 63U];
  } else if (bytes.size() - i == 2) {
    // The missing third byte counts as zero bits. For "Ma", v is 0x4d6100, whose first three
    // six-bit groups are 19, 22 and 4, giving "TWE"; the fourth group would hold no input and is
    // dropped.
    const unsigned v = (byte(i) << 16U) | (byte(i + 1) << 8U);
    out += kAlphabet[(v >> 18U) & 63U];
    out += kAlphabet[(v >> 12U) & 63U];
    out += kAlphabet[(v >> 6U) & 63U];
  }
  return out;
}

// Formats twice: a first pass with no buffer measures the text, a second writes it into a string
// of that size. The format is not checked against the arguments here, so callers must match them,
// as the PRIx64 uses do.
std::string printf_text(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // A va_list cannot be reused once vsnprintf has walked it, so the measuring pass consumes a copy
  // and the writing pass the original.
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // A negative length means a formatting error and yields an empty string. The + 1 in the next
  // call lets vsnprintf put its terminator on the one the string already has.
  std::string out(length > 0 ? static_cast<std::size_t>(length) : 0U, '\0');
  std::vsnprintf(out.data(), out.size() + 1, format, args);
  va_end(args);
  return out;
}

// A pinned time wins outright and ignores clock_offset. Otherwise the offset is added to the
// system clock: an offset of 3600 makes the server believe it is an hour later.
std::int64_t World::now_locked() const {
  if (fixed_now) return *fixed_now;
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() +
         clock_offset;
}

std::string World::now_text_locked() const { return rfc3339(now_locked()); }

// Builds a token with the three-part shape of a JWT and registers it in tokens. The user must
// exist, since users.at throws std::out_of_range otherwise. Without exp the token carries no such
// claim and does not expire.
std::string World::mint_token_locked(std::int64_t user_id, std::optional<std::int64_t> exp) {
  const User& user = users.at(user_id);
  nlohmann::ordered_json claims;
  claims["sub"] = std::to_string(user.id);
  claims["user_id"] = user.id;
  claims["username"] = user.spec.username;
  if (user.spec.email) claims["email"] = *user.spec.email;
  claims["role"] = user.spec.role;
  claims["iat"] = now_locked();
  if (exp) claims["exp"] = *exp;
  // Two tokens minted in the same second must still differ, or revoking
  // one would revoke the other.
  claims["jti"] = std::to_string(next_token_serial++);
  // The third part is readable text holding the serial, not a computed signature. Tokens are
  // recognised by looking up the whole string in tokens, so nothing in this code verifies that
  // part.
  const std::string token = base64url(R"({"alg":"HS256","typ":"JWT"})") + "." +
                            base64url(claims.dump()) + "." +
                            base64url("fake-signature-" + field(claims, "jti").get<std::string>());
  tokens[token] = Token{user_id, exp};
  return token;
}

// Resolves a token to its user, or null when it is unknown, expired, or its user is gone or
// inactive. The activity check happens at each lookup, so a token need not be revoked when its
// user is deactivated. The pointer refers into users and should not outlive the lock.
const User* World::user_of_token_locked(const std::string& token) const {
  const auto found = tokens.find(token);
  if (found == tokens.end()) return nullptr;
  // The limit itself is already expired: with valid_until 100 the token works at 99 and fails at
  // 100.
  if (found->second.valid_until && now_locked() >= *found->second.valid_until) return nullptr;
  const auto user = users.find(found->second.user_id);
  if (user == users.end() || !user->second.spec.is_active) return nullptr;
  return &user->second;
}

// Walks the users and returns the first match. add_user does not reject a duplicate name, so with
// two equal names the one met first in the map's order wins.
const User* World::user_by_name_locked(const std::string& username) const {
  for (const auto& [id, user] : users)
    if (user.spec.username == username) return &user;
  return nullptr;
}

Repository* World::repository_locked(std::int64_t id) {
  const auto found = repositories.find(id);
  return found == repositories.end() ? nullptr : &found->second;
}

Commit& World::open_commit_locked(Repository& repo, const std::string& hash,
                                  const std::string& message, const std::string& author) {
  // A check-in arrives in batches that share one commit hash: later batches
  // extend the commit made by the first.
  const auto [found, added] = repo.commit_index.try_emplace(hash, repo.commits.size());
  if (!added) return repo.commits[found->second];
  repo.commits.push_back(Commit{hash, message, author, now_text_locked(), {}});
  return repo.commits.back();
}

// Appends one revision to a file, creating the file on first use, and records it in the commit
// too. Without content the revision is a deletion. The number comes from a counter shared by the
// whole repository, so a file's numbers can have gaps: if the counter is 4, changing a gives 5,
// changing b gives 6, and a next gets 7.
std::int32_t World::add_revision_locked(Repository& repo, const std::string& path,
                                        std::optional<Content> content, Commit& commit) {
  const std::string now = now_text_locked();
  auto [it, inserted] = repo.files.try_emplace(path);
  File& file = it->second;
  if (inserted) {
    file.id = next_file_id++;
    file.path = path;
    file.created_at = now;
  }
  Revision revision;
  revision.number = ++repo.revision_counter;
  revision.commit_hash = commit.hash;
  revision.created_at = now;
  if (content) {
    revision.content = std::move(*content);
    if (!revision.content.generated()) {
      revision.content_hash =
          sha256_hex(revision.content.bytes->data(), revision.content.bytes->size());
    } else if (revision.content.size <= 1024U * 1024U) {
      const std::string bytes = generated_bytes(revision.content.seed, revision.content.size);
      revision.content_hash = sha256_hex(bytes.data(), bytes.size());
    }
  } else {
    revision.deleted = true;
    // A deletion gets an empty byte string rather than a null pointer, because the size
    // computation below and view_of both dereference bytes.
    revision.content.bytes = std::make_shared<const std::string>();
  }
  const std::uint64_t size = revision.content.generated() ? revision.content.size
                                                          : revision.content.bytes->size();
  // The number and size must be read before the revision is moved into the file on the next line.
  commit.files.push_back(CommitFile{path, revision.number, size});
  file.revisions.push_back(std::move(revision));
  repo.updated_at = now;
  return file.revisions.back().number;
}

// Drops locks whose time has come. An expires_epoch of 0 means no expiry, and a lock expiring at
// exactly now is removed.
void World::prune_locks_locked(Repository& repo) {
  const std::int64_t now = now_locked();
  std::erase_if(repo.locks,
                [now](const Lock& lock) { return lock.expires_epoch != 0 && lock.expires_epoch <= now; });
}

// Returns JSON text ready to insert. Null and Absent differ: the first gives the literal null, the
// second no text at all, so a caller can leave the field out. Dumping through nlohmann::json adds
// the quotes and escapes to the other two.
std::string World::reported_fingerprint_json_locked() const {
  switch (reported) {
    case ReportedFingerprint::Own: return nlohmann::json(own_fingerprint).dump();
    case ReportedFingerprint::Custom: return nlohmann::json(custom_fingerprint).dump();
    case ReportedFingerprint::Null: return "null";
    case ReportedFingerprint::Absent: return {};
  }
  return {};
}

}  // namespace detail

using detail::World;

State::State() : world_(std::make_unique<World>()) {}
// Defined here, where World is a complete type, because destroying the unique_ptr needs its full
// definition.
State::~State() = default;

// An empty value unpins the clock, and time follows the system clock plus the offset again.
void State::set_now(std::optional<std::int64_t> epoch_seconds) {
  std::scoped_lock lock(world_->mutex);
  world_->fixed_now = epoch_seconds;
}

void State::set_clock_offset(std::int64_t seconds) {
  std::scoped_lock lock(world_->mutex);
  world_->clock_offset = seconds;
}

std::int64_t State::now() const {
  std::scoped_lock lock(world_->mutex);
  return world_->now_locked();
}

void State::set_token_lifetime(std::int64_t seconds) {
  std::scoped_lock lock(world_->mutex);
  world_->token_lifetime = seconds;
}

void State::set_lock_lifetime(std::int64_t seconds) {
  std::scoped_lock lock(world_->mutex);
  world_->lock_lifetime = seconds;
}

std::int64_t State::add_user(const UserSpec& spec) {
  std::scoped_lock lock(world_->mutex);
  const std::int64_t id = world_->next_user_id++;
  world_->users[id] = detail::User{id, spec};
  // Runs with the mutex still held and after the user is in the map, so it sees the new user.
  detail::boards_changed(*world_);
  return id;
}

std::optional<std::int64_t> State::user_id(const std::string& username) const {
  std::scoped_lock lock(world_->mutex);
  const detail::User* user = world_->user_by_name_locked(username);
  return user ? std::optional(user->id) : std::nullopt;
}

std::optional<std::string> State::password_of(const std::string& username) const {
  std::scoped_lock lock(world_->mutex);
  const detail::User* user = world_->user_by_name_locked(username);
  return user ? std::optional(user->spec.password) : std::nullopt;
}

std::string State::mint_token(std::int64_t user_id, std::optional<std::int64_t> exp) {
  std::scoped_lock lock(world_->mutex);
  return world_->mint_token_locked(user_id, exp);
}

// Mints a token around an arbitrary payload, which is encoded as given and not parsed. What the
// payload claims and what the server honours are therefore independent: valid_until decides expiry
// even if the payload states another exp. The serial shared with mint_token_locked keeps equal
// payloads distinct.
std::string State::mint_token_with_payload(std::int64_t user_id, const std::string& payload_json,
                                           std::optional<std::int64_t> valid_until) {
  std::scoped_lock lock(world_->mutex);
  const std::string token = detail::base64url(R"({"alg":"HS256","typ":"JWT"})") + "." +
                            detail::base64url(payload_json) + "." +
                            detail::base64url("fake-" + std::to_string(world_->next_token_serial++));
  world_->tokens[token] = detail::Token{user_id, valid_until};
  return token;
}

void State::revoke_tokens(std::int64_t user_id) {
  std::scoped_lock lock(world_->mutex);
  std::erase_if(world_->tokens, [user_id](const auto& entry) { return entry.second.user_id == user_id; });
}

bool State::token_valid(const std::string& token) const {
  std::scoped_lock lock(world_->mutex);
  return world_->user_of_token_locked(token) != nullptr;
}

std::int64_t State::add_repository(const std::string& name,
                                   const std::optional<std::string>& description) {
  std::scoped_lock lock(world_->mutex);
  detail::Repository repo;
  repo.id = world_->next_repository_id++;
  repo.name = name;
  repo.description = description;
  repo.created_at = repo.updated_at = world_->now_text_locked();
  // The id is copied out first because repo is moved from on the next line.
  const std::int64_t id = repo.id;
  world_->repositories[id] = std::move(repo);
  return id;
}

void State::set_repository_active(std::int64_t repository_id, bool active) {
  std::scoped_lock lock(world_->mutex);
  if (detail::Repository* repo = world_->repository_locked(repository_id)) repo->is_active = active;
}

namespace {

// For seeding calls, where an unknown repository is a mistake in the test: it throws instead of
// returning null as repository_locked does.
detail::Repository& must_find(World& world, std::int64_t repository_id) {
  detail::Repository* repo = world.repository_locked(repository_id);
  if (repo == nullptr) throw std::invalid_argument("fake server: no repository " + std::to_string(repository_id));
  return *repo;
}

// Shared path of put_file, put_generated_file and delete_file; the caller holds the mutex. Each
// call makes its own commit holding one file. An unknown repository throws before a serial is used
// or anything is changed.
std::int32_t seed_revision(World& world, std::int64_t repository_id, const std::string& path,
                           std::optional<detail::Content> content, const std::string& author) {
  detail::Repository& repo = must_find(world, repository_id);
  // The serial is padded to 64 hex digits, the length of a SHA-256 in hex: serial 26 ends in 1a
  // after 62 zeros.
  const std::string hash = detail::printf_text("%064" PRIx64, world.next_commit_serial++);
  // A serial no check-in shares: the commit is new without a search through
  // the others, so seeding 100,000 files takes linear time.
  repo.commits.push_back(
      detail::Commit{hash, (content ? "Add " : "Delete ") + path, author, world.now_text_locked(), {}});
  return world.add_revision_locked(repo, path, std::move(content), repo.commits.back());
}

}  // namespace

std::int32_t State::put_file(std::int64_t repository_id, const std::string& path,
                             std::string bytes, const std::string& author) {
  std::scoped_lock lock(world_->mutex);
  detail::Content content;
  content.bytes = std::make_shared<const std::string>(std::move(bytes));
  return seed_revision(*world_, repository_id, path, std::move(content), author);
}

std::int32_t State::put_generated_file(std::int64_t repository_id, const std::string& path,
                                       std::uint64_t seed, std::uint64_t size,
                                       const std::string& author) {
  std::scoped_lock lock(world_->mutex);
  detail::Content content;
  content.seed = seed;
  content.size = size;
  return seed_revision(*world_, repository_id, path, std::move(content), author);
}

// Compresses the generated content of each file's latest revision ahead of time, spread over the
// processor's threads. The mutex is held until the helpers have joined, which keeps the collected
// pointers valid, since the State methods that add revisions need the same mutex. Older revisions
// and stored bytes are left as they are.
void State::prepare_zstd_bodies(std::int64_t repository_id) {
  std::scoped_lock lock(world_->mutex);
  const auto repo = world_->repositories.find(repository_id);
  if (repo == world_->repositories.end()) throw std::invalid_argument("no such repository");
  std::vector<detail::Content*> pending;
  for (auto& [path, file] : repo->second.files)
    if (!file.revisions.empty() && file.latest().content.generated()) pending.push_back(&file.revisions.back().content);
  // Each index is handed out once by the atomic increment, so no two threads write the same
  // Content and the workers need no further locking.
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    // One context per thread, since a ZSTD context must not be used by two threads at once; it is
    // reused across files to save allocations.
    ZSTD_CCtx* context = ZSTD_createCCtx();
    for (std::size_t k = next++; k < pending.size(); k = next++) {
      detail::Content& content = *pending[k];
      const std::string raw = generated_bytes(content.seed, content.size);
      // Sized for the worst case ZSTD can produce, then shrunk to the real length once n is known.
      // On an error the file keeps whatever zstd_body it had.
      std::string body(ZSTD_compressBound(raw.size()), '\0');
      const std::size_t n = ZSTD_compressCCtx(context, body.data(), body.size(), raw.data(), raw.size(), 3);
      if (ZSTD_isError(n)) continue;
      body.resize(n);
      content.zstd_body = std::make_shared<const std::string>(std::move(body));
    }
    ZSTD_freeCCtx(context);
  };
  std::vector<std::thread> threads;
  // Counts from 1 because the calling thread does a share too: 8 hardware threads start 7 helpers.
  // hardware_concurrency may return 0 when unknown, and then the caller does the work alone.
  for (unsigned t = 1; t < std::max(1U, std::thread::hardware_concurrency()); ++t) threads.emplace_back(work);
  work();
  for (std::thread& thread : threads) thread.join();
}

// Adds a deletion revision and keeps the history. A path that was never added gets a file entry
// whose sole revision is that deletion.
std::int32_t State::delete_file(std::int64_t repository_id, const std::string& path,
                                const std::string& author) {
  std::scoped_lock lock(world_->mutex);
  return seed_revision(*world_, repository_id, path, std::nullopt, author);
}

namespace {

FileView view_of(const detail::File& file) {
  const detail::Revision& latest = file.latest();
  return FileView{file.id, file.path, latest.number,
                  latest.content.generated() ? latest.content.size : latest.content.bytes->size(),
                  latest.deleted};
}

}  // namespace

// A deleted file is still found, with deleted set and size 0; nullopt means the repository or the
// path is unknown.
std::optional<FileView> State::file(std::int64_t repository_id, const std::string& path) const {
  std::scoped_lock lock(world_->mutex);
  const detail::Repository* repo = world_->repository_locked(repository_id);
  if (repo == nullptr) return std::nullopt;
  const auto found = repo->files.find(path);
  if (found == repo->files.end()) return std::nullopt;
  return view_of(found->second);
}

std::vector<FileView> State::files(std::int64_t repository_id) const {
  std::scoped_lock lock(world_->mutex);
  std::vector<FileView> views;
  if (const detail::Repository* repo = world_->repository_locked(repository_id))
    for (const auto& [path, file] : repo->files) views.push_back(view_of(file));
  return views;
}

// Returns the bytes of one revision, with 0 standing for the latest. Generated content is produced
// anew from its seed on each call. A deleted revision gives nullopt, the same as an unknown one.
std::optional<std::string> State::content(std::int64_t repository_id, const std::string& path,
                                          std::int32_t revision) const {
  std::scoped_lock lock(world_->mutex);
  const detail::Repository* repo = world_->repository_locked(repository_id);
  if (repo == nullptr) return std::nullopt;
  const auto found = repo->files.find(path);
  if (found == repo->files.end()) return std::nullopt;
  for (const detail::Revision& rev : found->second.revisions) {
    // Skips what was not asked for: with revision 7 everything but number 7, with 0 everything but
    // the element latest() refers to, compared by address.
    if (revision != 0 ? rev.number != revision : &rev != &found->second.latest()) continue;
    if (rev.deleted) return std::nullopt;
    if (rev.content.generated()) return generated_bytes(rev.content.seed, rev.content.size);
    return *rev.content.bytes;
  }
  return std::nullopt;
}

bool State::has_chunk(const std::string& hash) const {
  std::scoped_lock lock(world_->mutex);
  return world_->chunks.contains(hash);
}

std::size_t State::chunk_count() const {
  std::scoped_lock lock(world_->mutex);
  return world_->chunks.size();
}

void State::put_chunk(const std::string& hash, std::string bytes) {
  std::scoped_lock lock(world_->mutex);
  // The size must be read before the next line moves the bytes out.
  world_->chunk_sizes[hash] = bytes.size();
  world_->chunks[hash] = std::move(bytes);
}

void State::set_keep_chunk_bytes(bool keep) {
  std::scoped_lock lock(world_->mutex);
  world_->keep_chunk_bytes = keep;
}

void State::set_loose_commits(bool loose) {
  std::scoped_lock lock(world_->mutex);
  world_->loose_commits = loose;
}

// Adds a lock without looking for one already on the path, so tests can set up several. Empty
// times in the spec are filled in from the server clock.
std::string State::add_lock(const LockSpec& spec) {
  std::scoped_lock lock(world_->mutex);
  detail::Repository& repo = must_find(*world_, spec.repository_id);
  detail::Lock entry;
  // The serial fills the last twelve hex digits, so serial 255 ends in 0000000000ff and ids stay
  // in UUID form.
  entry.id = detail::printf_text("00000000-0000-4000-8000-%012" PRIx64, world_->next_lock_serial++);
  const auto file = repo.files.find(spec.path);
  // Locking a path with no file is allowed; the lock then has file id 0.
  entry.file_id = file == repo.files.end() ? 0 : file->second.id;
  entry.path = spec.path;
  entry.user_id = spec.user_id;
  const std::int64_t now = world_->now_locked();
  entry.acquired_at = spec.acquired_at.empty() ? detail::rfc3339(now) : spec.acquired_at;
  if (spec.expires_at.empty()) {
    entry.expires_epoch = now + world_->lock_lifetime;
    entry.expires_at = detail::rfc3339(entry.expires_epoch);
  } else {
    entry.expires_at = spec.expires_at;  // never pruned: the text may be unparsable on purpose
  }
  repo.locks.push_back(entry);
  return entry.id;
}

// Counts locks as stored. It does not prune, so a lock past its expiry still counts until
// prune_locks_locked has run.
std::size_t State::lock_count(std::int64_t repository_id) const {
  std::scoped_lock lock(world_->mutex);
  const detail::Repository* repo = world_->repository_locked(repository_id);
  return repo == nullptr ? 0 : repo->locks.size();
}

// Gives the lock id and holder of the first lock on the path, or an empty id with user 0 when
// there is none.
std::pair<std::string, std::int64_t> State::lock_on(std::int64_t repository_id, const std::string& path) const {
  std::scoped_lock lock(world_->mutex);
  const detail::Repository* repo = world_->repository_locked(repository_id);
  if (repo == nullptr) return {};
  for (const detail::Lock& held : repo->locks)
    if (held.path == path) return {held.id, held.user_id};
  return {};
}

// Removes each lock on the path, whoever holds it, and reports whether there was at least one.
bool State::force_release(std::int64_t repository_id, const std::string& path) {
  std::scoped_lock lock(world_->mutex);
  detail::Repository* repo = world_->repository_locked(repository_id);
  return repo != nullptr && std::erase_if(repo->locks, [&](const detail::Lock& held) { return held.path == path; }) > 0;
}

std::vector<std::string> State::locked_paths(std::int64_t repository_id) const {
  std::scoped_lock lock(world_->mutex);
  std::vector<std::string> paths;
  if (const detail::Repository* repo = world_->repository_locked(repository_id)) {
    for (const detail::Lock& entry : repo->locks) paths.push_back(entry.path);
  }
  return paths;
}

void State::set_zstd_reply(ZstdReply mode) {
  std::scoped_lock lock(world_->mutex);
  world_->zstd_reply = mode;
}

void State::set_server_version(const std::string& version) {
  std::scoped_lock lock(world_->mutex);
  world_->server_version = version;
}

// custom replaces the stored text in any mode but is reported just in Custom mode.
void State::set_reported_fingerprint(ReportedFingerprint mode, const std::string& custom) {
  std::scoped_lock lock(world_->mutex);
  world_->reported = mode;
  world_->custom_fingerprint = custom;
}

// Locks the mutex once per call rather than around the whole set, so seed before other threads
// read the state. The lock comes after the hero asset is added, which lets add_lock record that
// file's id.
DemoAccount seed_demo(State& state) {
  DemoAccount account;
  const std::int64_t demo = state.add_user(
      {.username = account.username, .password = account.password, .role = "admin",
       .email = "demo@example.test"});
  state.add_user({.username = "artist", .password = "artist-password", .role = "user"});
  const std::int64_t game = state.add_repository("DemoGame", "A small Unreal project");
  state.put_file(game, "DemoGame.uproject", R"({"FileVersion":3,"EngineAssociation":"5.3"})" "\n");
  state.put_file(game, "Config/DefaultEngine.ini", "[/Script/EngineSettings.GameMapsSettings]\n");
  state.put_generated_file(game, "Content/Maps/Main.umap", 11, 256 * 1024);
  state.put_generated_file(game, "Content/Characters/Hero.uasset", 12, 64 * 1024);
  const std::int64_t tools = state.add_repository("DemoTools", std::nullopt);
  state.put_file(tools, "README.md", "Tools for the demo project.\n");
  state.put_generated_file(tools, "Binaries/tool.bin", 21, 1024 * 1024);
  state.add_lock({.repository_id = game, .path = "Content/Characters/Hero.uasset", .user_id = demo});
  return account;
}

// Fills a new repository with generated files whose paths, sizes and content seeds follow from the
// spec alone, so equal specs give equal files.
std::int64_t seed_generated(State& state, const GeneratedSeed& spec) {
  const std::int64_t repo = state.add_repository("generated", "Generated content");
  std::uint64_t x = spec.seed;
  // A SplitMix64 generator with its state in x. Each file draws twice, first for size and then for
  // content seed, so adding or reordering draws changes the files that follow.
  const auto next = [&x] {
    x += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = x;
    z = (z ^ (z >> 30U)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27U)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31U);
  };
  // Guards the i % folders below against division by zero.
  const std::size_t folders = spec.folders == 0 ? 1 : spec.folders;
  for (std::size_t i = 0; i < spec.files; ++i) {
    std::uint64_t size = 0;
    const std::uint64_t r = next();
    switch (spec.size_mix) {
      case SizeMix::Small: size = 512 + r % (64U * 1024U); break;
      case SizeMix::Mixed:
        // Mostly small assets, some medium, a few large maps.
        if (r % 100 < 80) size = 512 + r % (64U * 1024U);
        else if (r % 100 < 98) size = 1024U * 1024U + r % (8U * 1024U * 1024U);
        else size = 64U * 1024U * 1024U + r % (64U * 1024U * 1024U);
        break;
      case SizeMix::Large: size = 32U * 1024U * 1024U + r % (224U * 1024U * 1024U); break;
    }
    const std::string path =
        detail::printf_text("Content/Folder%04zu/Asset%06zu.uasset", i % folders, i);
    state.put_generated_file(repo, path, next(), size);
  }
  return repo;
}

}  // namespace quarvell::fake_server
