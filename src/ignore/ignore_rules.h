// Which workspace paths stay out of version control.
//
//   IgnoreRules rules = load_ignore(root);            // never fails
//   if (!is_ignored(rules, "Game/Saved/Logs/x.log")) ...
//   is_ignored(rules, "Game/Saved/dummy");             // asks about a folder
//
// The patterns come from `.quarvellignore` at the root, or from the default
// text when that file cannot be read. Three fixed rules stand above them:
// the service's own engine plug-in folder `Plugins/Quarvell` is always
// ignored, nothing inside a folder named "ThirdParty" ever is, and the
// `Binaries` folders of installed plug-ins shipped without source are kept,
// so that the team receives those prebuilt plug-ins.
//
// An `IgnoreRules` is built fresh for every listing or scan, is immutable
// afterwards and may be queried from many threads; `is_ignored` never
// touches the file system, and its cost per path grows with the length of
// the rules, never faster.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ignore/default_ignore.h"
#include "ignore/glob.h"

namespace quarvell::ignore {

struct IgnoreRules {
  GlobSet patterns;
  // "{plug-in folder}/Binaries/", relative to the root with "/" separators,
  // each once, in the order found.
  std::vector<std::string> whitelisted_prefixes;
};

// The compiled patterns of an ignore text: per line, trimmed of white space
// (Unicode's, so tabs and a carriage return go too); empty lines and lines
// beginning with "#" skipped; "name/" (any number of trailing "/") gives
// "**/name/**" and "name/**", any other line "**/line" and the line itself.
// A glob that does not compile (or is refused for its size) is dropped
// alone, and a warning names its line and the reason.
GlobSet compile_ignore_text(std::string_view text);

// An ignore file larger than this is not used (as one that cannot be read,
// with a warning): its rules would cost every listing dearly.
inline constexpr std::size_t kMaxIgnoreFileBytes = std::size_t{1} << 20;

// The rules of the workspace at `root` (see above). Reads the ignore file
// and walks the tree for project and plug-in descriptors on the calling
// thread.
IgnoreRules load_ignore(const std::filesystem::path& root);

// True when the workspace-relative `path` ("/" separators) is left out. To
// ask about a folder, pass a path inside it ("Saved/dummy").
bool is_ignored(const IgnoreRules& rules, std::string_view path);

// Appends the prefixes of the installed, source-less plug-ins found
// anywhere below the `Plugins` folder `plugins` (no links followed).
void scan_plugin_whitelist(const std::filesystem::path& plugins, const std::filesystem::path& root,
                           std::vector<std::string>& prefixes);

}  // namespace quarvell::ignore
