// The in-memory world of the fake server: users and tokens, repositories,
// files with their revisions, the chunk store, commits and locks.
//
// Tests seed it before (or while) the client talks to the server, and read
// it back afterwards to check what the client did. Every public method takes
// the state's mutex, so it may be called from the test thread while the
// server's threads serve requests.
//
//   auto server = FakeServer::start({});
//   auto& state = server->state();
//   auto alice = state.add_user({.username = "alice", .password = "pw"});
//   auto repo = state.add_repository("game", "main project");
//   state.put_file(repo, "Content/Hero.uasset", "bytes");
//   state.put_generated_file(repo, "Content/Big.umap", /*seed=*/7, 1ull << 30);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarvell::fake_server {

namespace detail {
struct World;
}

struct UserSpec {
  std::string username{};
  std::string password{};
  std::string role = "user";  // "admin" | "project_admin" | "user"
  std::optional<std::string> email{};
  bool is_active = true;
  bool must_change_password = false;
};

// How the content endpoint answers a client that asks for zstd.
enum class ZstdReply : std::uint8_t {
  WhenAsked,        // zstd frame + "X-Content-Encoding: zstd" when requested
  Never,            // always plain bytes
  UpperCaseHeader,  // zstd frame but labelled "ZSTD" (a client must not decode it)
};

// What GET /api/server-info reports as the server's own fingerprint.
enum class ReportedFingerprint : std::uint8_t { Own, Absent, Null, Custom };

struct LockSpec {
  std::int64_t repository_id = 0;
  std::string path{};
  std::int64_t user_id = 0;
  // Texts as sent on the wire; left empty they are derived from the clock.
  std::string acquired_at{};
  std::string expires_at{};
};

struct FileView {
  std::int64_t id = 0;
  std::string path{};
  std::int32_t current_revision = 0;
  std::uint64_t size = 0;
  bool is_deleted = false;
};

class State {
 public:
  State();
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Clock used for token expiry, lock times and record dates: the system
  // clock unless pinned to fixed seconds since the epoch.
  void set_now(std::optional<std::int64_t> epoch_seconds);
  // The clock `seconds` ahead of this machine's (behind: negative), as a
  // server's may stand; it writes every reply's `Date` header too.
  void set_clock_offset(std::int64_t seconds);
  [[nodiscard]] std::int64_t now() const;
  void set_token_lifetime(std::int64_t seconds);
  void set_lock_lifetime(std::int64_t seconds);

  std::int64_t add_user(const UserSpec& spec);
  [[nodiscard]] std::optional<std::int64_t> user_id(const std::string& username) const;
  [[nodiscard]] std::optional<std::string> password_of(const std::string& username) const;

  // A valid token for the user. `exp` is the claim written into the payload
  // and the instant after which the token is refused; nullopt writes no
  // `exp` claim and the token never expires.
  std::string mint_token(std::int64_t user_id, std::optional<std::int64_t> exp);
  // A token whose payload is exactly `payload_json` (for odd claims such as
  // a fractional exp); it is accepted for `user_id` until `valid_until`.
  std::string mint_token_with_payload(std::int64_t user_id, const std::string& payload_json,
                                      std::optional<std::int64_t> valid_until);
  void revoke_tokens(std::int64_t user_id);
  [[nodiscard]] bool token_valid(const std::string& token) const;

  std::int64_t add_repository(const std::string& name,
                              const std::optional<std::string>& description);
  void set_repository_active(std::int64_t repository_id, bool active);

  // Commits one file (one revision) by the named author; returns the new
  // revision number, which counts per repository.
  std::int32_t put_file(std::int64_t repository_id, const std::string& path,
                        std::string bytes, const std::string& author = "seed");
  // The same, with content made on demand from (seed, size) so that huge
  // files cost no memory.
  std::int32_t put_generated_file(std::int64_t repository_id, const std::string& path,
                                  std::uint64_t seed, std::uint64_t size,
                                  const std::string& author = "seed");
  std::int32_t delete_file(std::int64_t repository_id, const std::string& path,
                           const std::string& author = "seed");
  // Compresses the latest generated content of every file of the repository
  // now, so that a zstd request for it is answered with the bytes made here
  // and costs the double no compression while a benchmark times the client.
  // Holds the compressed bytes in memory (about half of the content).
  void prepare_zstd_bodies(std::int64_t repository_id);

  [[nodiscard]] std::optional<FileView> file(std::int64_t repository_id,
                                             const std::string& path) const;
  [[nodiscard]] std::vector<FileView> files(std::int64_t repository_id) const;
  // Whole content of a revision (0 = latest); for tests of small files.
  [[nodiscard]] std::optional<std::string> content(std::int64_t repository_id,
                                                   const std::string& path,
                                                   std::int32_t revision = 0) const;

  [[nodiscard]] bool has_chunk(const std::string& hash) const;
  [[nodiscard]] std::size_t chunk_count() const;
  void put_chunk(const std::string& hash, std::string bytes);
  // Off: uploaded chunks are checked and then forgotten but for their size.
  void set_keep_chunk_bytes(bool keep);
  // On: a commit is read as a lax server reads one, taking bodies this one
  // otherwise refuses: `message` and `commit_hash` any value or none, an
  // action in any case, an "add" without `chunks` an empty file, a chunk's
  // hash in any case, and the chunks joined in the order listed whatever
  // their offsets say (0.0, 1e3, -1 or none).
  void set_loose_commits(bool loose);

  std::string add_lock(const LockSpec& spec);  // returns the lock id
  [[nodiscard]] std::size_t lock_count(std::int64_t repository_id) const;
  // The paths of the repository's locks, in the order they were taken.
  [[nodiscard]] std::vector<std::string> locked_paths(std::int64_t repository_id) const;
  // The id of the lock on `path` (empty: none) and its user (0: none).
  [[nodiscard]] std::pair<std::string, std::int64_t> lock_on(std::int64_t repository_id, const std::string& path) const;
  // An administrator's force release of whatever lock stands on `path`;
  // whether there was one.
  bool force_release(std::int64_t repository_id, const std::string& path);

  void set_zstd_reply(ZstdReply mode);
  void set_server_version(const std::string& version);
  void set_reported_fingerprint(ReportedFingerprint mode, const std::string& custom = {});

  // For the server's own use: the data behind the mutex.
  [[nodiscard]] detail::World& world() { return *world_; }

 private:
  std::unique_ptr<detail::World> world_;
};

// A reproducible population for benchmarks and trials: `files` files spread
// over `folders` folders, sizes drawn by `size_mix`, content generated from
// `seed` so that two runs with the same arguments serve the same bytes.
enum class SizeMix : std::uint8_t { Small, Mixed, Large };

struct GeneratedSeed {
  std::size_t files = 0;
  std::size_t folders = 1;
  SizeMix size_mix = SizeMix::Small;
  std::uint64_t seed = 1;
};

struct DemoAccount {
  std::string username = "demo";
  std::string password = "demo-password";
};

// Adds the demo admin and two small repositories; returns the account.
DemoAccount seed_demo(State& state);
// Adds a repository named "generated" filled as `spec` says.
std::int64_t seed_generated(State& state, const GeneratedSeed& spec);

}  // namespace quarvell::fake_server
