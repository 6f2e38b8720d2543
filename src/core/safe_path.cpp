#include "core/safe_path.h"

#include <limits.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <span>
#include <system_error>
#include <vector>

#include "core/leftovers.h"
#include "core/state_folder.h"
#include "core/text.h"

namespace quarvell {
namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& path) { return utf8_lossy(path.native()); }

// Symbolic links followed before a dangling chain counts as a loop.
constexpr int kMaxLinkHops = 40;

// The canonical form of a path that does not exist (following links): its
// deepest existing ancestor made canonical, and the missing names appended.
// A dangling symbolic link on the way is followed to its target, so that a
// link to a place outside the base cannot pass as a missing name.
Result<fs::path> resolve_missing(const fs::path& joined) {
  std::vector<fs::path> names;
  fs::path current = joined;
  int hops = 0;
  for (;;) {
    std::error_code ec;
    if (fs::exists(current, ec)) break;
    const fs::file_status own = fs::symlink_status(current, ec);
    if (!ec && fs::is_symlink(own)) {
      if (++hops > kMaxLinkHops) return std::unexpected(invalid_path("cannot resolve " + shown(joined)));
      const fs::path target = fs::read_symlink(current, ec);
      if (ec) return std::unexpected(invalid_path("canonicalize " + shown(current) + ": " + ec.message()));
      current = target.is_absolute() ? target : current.parent_path() / target;
      continue;
    }
    const fs::path name = current.filename();
    if (!current.has_relative_path() || name.empty() || name == "." || name == "..") {
      return std::unexpected(invalid_path("cannot resolve " + shown(joined)));
    }
    names.push_back(name);
    current = current.parent_path();
  }
  std::error_code ec;
  fs::path result = fs::canonical(current, ec);
  if (ec) return std::unexpected(invalid_path("canonicalize " + shown(current) + ": " + ec.message()));
  for (auto it = names.rbegin(); it != names.rend(); ++it) result /= *it;
  return result;
}

bool lies_inside(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator of the base
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

}  // namespace

SafeJoiner::SafeJoiner(const fs::path& base) {
  std::error_code ec;
  fs::path canonical = fs::canonical(base, ec);
  if (ec) {
    base_ = std::unexpected(invalid_path("base path not accessible (" + shown(base) + "): " + ec.message()));
  } else {
    base_ = std::move(canonical);
  }
}

Result<fs::path> SafeJoiner::operator()(std::string_view relative) const {
  if (relative.empty()) return std::unexpected(invalid_path("empty path"));
  if (relative.find('\0') != std::string_view::npos) return std::unexpected(invalid_path("null byte in path"));

  std::vector<std::string_view> components;
  if (relative.front() == '/') {
    return std::unexpected(invalid_path("absolute path not allowed: " + utf8_lossy(relative)));
  }
  std::size_t start = 0;
  while (start <= relative.size()) {
    const std::size_t end = std::min(relative.find('/', start), relative.size());
    const std::string_view part = relative.substr(start, end - start);
    if (part == "..") return std::unexpected(invalid_path("path traversal not allowed: " + utf8_lossy(relative)));
    if (!part.empty() && part != ".") components.push_back(part);
    start = end + 1;
  }

  if (!base_) return std::unexpected(base_.error());
  const fs::path& canonical_base = *base_;
  fs::path joined = canonical_base;
  for (std::string_view part : components) joined /= fs::path(std::string(part));

  std::error_code ec;
  fs::path result;
  if (fs::exists(joined, ec)) {
    result = fs::canonical(joined, ec);
    if (ec) return std::unexpected(invalid_path("canonicalize " + shown(joined) + ": " + ec.message()));
  } else {
    auto resolved = resolve_missing(joined);
    if (!resolved) return std::unexpected(resolved.error());
    result = std::move(*resolved);
  }
  if (!lies_inside(result, canonical_base)) {
    return std::unexpected(
        invalid_path("path escapes workspace: " + shown(result) + " (base: " + shown(canonical_base) + ")"));
  }
  return result;
}

Result<fs::path> SafeJoiner::content(std::string_view relative) const {
  auto joined = (*this)(relative);
  if (!joined) return joined;
  const fs::path inside = joined->lexically_relative(*base_);
  if (inside.empty() || inside == "." || *inside.begin() == ".quarvell")
    return std::unexpected(invalid_path("not a workspace file: " + utf8_lossy(relative)));
  return joined;
}

Result<fs::path> SafeJoiner::entry(std::string_view relative) const {
  auto checked = content(relative);
  if (!checked) return checked;
  const fs::path normal = fs::path(std::string(relative)).lexically_normal();
  const fs::path name = normal.filename();
  if (name.empty() || name == "." || name == "..") return checked;
  const fs::path parent = normal.parent_path();
  if (parent.empty()) return *base_ / name;
  auto folder = (*this)(parent.generic_string());
  if (!folder) return folder;
  return *folder / name;
}

Result<fs::path> safe_join(const fs::path& base, std::string_view relative) { return SafeJoiner(base)(relative); }

bool lexically_content(std::string_view relative) {
  if (relative.empty() || relative.front() == '/' || relative.find('\0') != std::string_view::npos) return false;
  bool first = true;
  for (std::size_t start = 0; start <= relative.size();) {
    const std::size_t end = std::min(relative.find('/', start), relative.size());
    const std::string_view name = relative.substr(start, end - start);
    start = end + 1;
    if (name == "..") return false;
    if (name.empty() || name == ".") continue;
    if (first && name == kStateFolderName) return false;
    first = false;
  }
  return !first;
}

namespace {

// A relative path of plain names only: none empty, "." or "..", no zero
// byte, not absolute.
bool plain_names(std::string_view relative) {
  if (relative.empty() || relative.find('\0') != std::string_view::npos) return false;
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(relative.find('/', start), relative.size());
    const std::string_view name = relative.substr(start, end - start);
    if (name.empty() || name == "." || name == "..") return false;
    if (end == relative.size()) return true;
    start = end + 1;
  }
}

EntryJoiner::Entry looked_at(fs::path path, bool follow_link) {
  EntryJoiner::Entry found{std::move(path)};
  const int looked = follow_link ? ::stat(found.path.c_str(), &found.status) : ::lstat(found.path.c_str(), &found.status);
  if (looked != 0) found.error = errno;
  return found;
}

}  // namespace

const std::optional<fs::path>& EntryJoiner::folder(std::string_view relative) {
  if (const auto known = folders_.find(relative); known != folders_.end()) return known->second;
  std::optional<fs::path> canonical;
  if (join_.base_ && relative.empty()) {
    canonical = *join_.base_;
  } else if (auto joined = join_(relative)) {
    // A folder inside the state folder, or the root reached by another
    // name (whose ".quarvell" must be refused), goes through whole.
    const fs::path inside = joined->lexically_relative(*join_.base_);
    if (!inside.empty() && inside != "." && *inside.begin() != kStateFolderName) canonical = std::move(*joined);
  }
  return folders_.emplace(std::string(relative), std::move(canonical)).first->second;
}

std::optional<EntryJoiner::Entry> EntryJoiner::by_folder(std::string_view relative) {
  if (!plain_names(relative)) return std::nullopt;
  const std::size_t slash = relative.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  const std::string_view parent = slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
  if (parent.empty() && name == kStateFolderName) return std::nullopt;
  const std::optional<fs::path>& canonical = folder(parent);
  if (!canonical) return std::nullopt;
  Entry found = looked_at(*canonical / name, false);
  // Nothing there, or no link: the folder and the name are its canonical
  // form, and the entry and what it names are one.
  if (found.error == ENOENT || found.error == ENOTDIR) {
    found.status = {};
    return found;
  }
  if (found.error == 0 && !S_ISLNK(found.status.st_mode)) return found;
  return std::nullopt;
}

FileStamp EntryJoiner::Entry::stamp() const { return error != 0 ? FileStamp{.error = error} : stamp_from(status); }

Result<EntryJoiner::Entry> EntryJoiner::entry(std::string_view relative) {
  if (auto found = by_folder(relative)) return std::move(*found);
  auto joined = join_.entry(relative);
  if (!joined) return std::unexpected(std::move(joined.error()));
  return looked_at(std::move(*joined), false);
}

Result<EntryJoiner::Entry> EntryJoiner::content(std::string_view relative) {
  if (auto found = by_folder(relative)) return std::move(*found);
  auto joined = join_.content(relative);
  if (!joined) return std::unexpected(std::move(joined.error()));
  return looked_at(std::move(*joined), true);
}

fs::path lexical_folder(const fs::path& folder) {
  const std::string& text = folder.native();
  std::string out = text.starts_with('/') ? "/" : "";
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    const std::string_view name = std::string_view(text).substr(start, end - start);
    if (!name.empty() && name != ".") {
      if (!out.empty() && out.back() != '/') out.push_back('/');
      out.append(name);
    }
    start = end + 1;
  }
  return fs::path(std::move(out));
}

namespace {

// Whether `inner` is `outer` or lies below it, name by name (both lexical).
bool within(const fs::path& inner, const fs::path& outer) {
  return std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first == outer.end();
}

// The folder with its links resolved as far as it exists; itself when that
// fails (a folder we may not look into).
fs::path resolved(const fs::path& folder) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(folder, ec);
  return ec ? folder : lexical_folder(out);
}

}  // namespace

Result<fs::path> workspace_root(std::string_view folder, const std::optional<fs::path>& home) {
  const std::string text(folder);
  // The folder comes from the page: a refusal quotes its start only.
  const std::string quoted = clipped_for_message(utf8_lossy(text));
  if (!text.starts_with('/'))
    return std::unexpected(invalid_path("the workspace folder must be an absolute path: " + quoted));
  const fs::path root = lexical_folder(fs::path(text));
  // Resolved lexically, ".." would name another folder than the system's
  // when it follows a symbolic link.
  for (const fs::path& name : root)
    if (name == "..")
      return std::unexpected(invalid_path("the workspace folder must not contain \"..\": " + quoted));

  // Compared as written and with links resolved, on both sides: a link to
  // the home folder, or a home folder reached through a link, is caught.
  const std::array<fs::path, 2> forms{root, resolved(root)};
  for (const fs::path& form : forms)
    if (form == "/")
      return std::unexpected(invalid_path("the file-system root cannot be a workspace folder: " + quoted));
  if (home && home->is_absolute()) {
    const fs::path plain = lexical_folder(*home);
    const std::array<fs::path, 2> homes{plain, resolved(plain)};
    for (const fs::path& form : forms) {
      for (const fs::path& h : homes) {
        if (form == h)
          return std::unexpected(invalid_path("the home folder cannot be a workspace folder: " + quoted));
        if (within(h, form))
          return std::unexpected(
              invalid_path("a folder that holds the home folder cannot be a workspace folder: " + quoted));
      }
    }
  }
  return root;
}

Result<fs::path> safe_content_path(const fs::path& root, std::string_view relative) {
  return SafeJoiner(root).content(relative);
}

// The longest part a name of ours could be written with: "config_", the
// part and ".toml", and the temporary's ".tmp-{run}-0", in NAME_MAX bytes.
static_assert(kFileNamePartKept == NAME_MAX - std::string_view("config_.toml").size() -
                                       std::string_view(".tmp--0").size() - kRunIdLength);
// A bounded part with the longest wrapper ("asked_checkouts_", ".json") and
// a temporary's suffix of any sequence number still fits.
static_assert(kFileNamePartHead + 1 + 64 + std::string_view("asked_checkouts_.json.tmp--").size() + kRunIdLength +
                  20 <=
              NAME_MAX);

namespace {

// A head of at most kFileNamePartHead bytes, "-" and 64 lower-case hex
// digits: the form of a bounded part.
bool has_bounded_form(std::string_view part) {
  constexpr std::size_t kTail = 1 + 64;
  if (part.size() < kTail || part.size() > kFileNamePartHead + kTail || part[part.size() - kTail] != '-') return false;
  const std::string_view digits = part.substr(part.size() - 64);
  return std::all_of(digits.begin(), digits.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::string file_name_part(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '/' || c == '\0') c = '_';
  }
  if (out.size() <= kFileNamePartKept && !has_bounded_form(out)) return out;
  std::size_t head = kFileNamePartHead;
  // Never half a UTF-8 sequence: the cut goes back to the start of one.
  while (head > 0 && (static_cast<unsigned char>(out[head]) & 0xC0) == 0x80) --head;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  out.resize(head);
  out += '-';
  out += hex_text(std::span<const unsigned char>(digest.data(), size));
  return out;
}

std::string percent_escaped(std::string_view text, std::string_view also) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '%' || c == '/' || c == '\0' || also.find(c) != std::string_view::npos) {
      out += '%';
      append_hex_byte(out, static_cast<unsigned char>(c), true);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace quarvell
