// The front end's built files, compressed with Brotli (RFC 7932) and compiled
// into the program, so the page is served without touching the disk.
//
// The table is fixed when the program is built: ui/CMakeLists.txt runs the
// front-end build and asset_table_gen over its output. A key is the
// file's path below the build folder with a leading "/": "/index.html",
// "/assets/index-<hash>.js". Lookups match the key exactly; the shell decides
// what a request path maps to (trailing "/", the fallback to "/index.html").
//
//   if (const quarvell::ui::Asset* page = quarvell::ui::find_asset("/index.html")) {
//     quarvell::Result<std::string> html = quarvell::ui::decode(*page);
//     ...  // serve *html with page->mime_type
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quarvell::ui {

struct Asset {
  std::string_view path;                     // the key, e.g. "/index.html"
  std::string_view mime_type;                // from the file name, e.g. "text/javascript"
  std::span<const std::uint8_t> compressed;  // the file's bytes, Brotli-compressed
  std::size_t size;                          // the file's size once decoded
};

// The entry whose key is exactly `path`, or nullptr. Entries live for the whole program.
const Asset* find_asset(std::string_view path);

// Every entry, sorted by key.
std::span<const Asset> all_assets();

// The SHA-256 digest of each script file of the table, in the form a content
// security policy takes as a script source: "'sha256-<Base64 of the digest>'".
std::span<const std::string_view> script_hashes();

// The file's bytes. Fails (InternalError) only when the stored data is damaged:
// it does not decode, or decodes to a size other than `asset.size`.
Result<std::string> decode(const Asset& asset);

namespace detail {
// Defined by the generated table source, sorted by path.
extern const std::span<const Asset> k_asset_table;
extern const std::span<const std::string_view> k_script_hashes;
}  // namespace detail

}  // namespace quarvell::ui
