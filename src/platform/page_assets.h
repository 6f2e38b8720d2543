// What both shells answer for a path of the application's origin: the
// embedded front end, with the content security policy on HTML pages and the
// fallback to "/index.html" that lets every client-side route load the page.
//
//   ServedAsset page = serve_asset("/workspace", ui_asset_lookup(), csp);
//   // page.key == "/index.html", page.csp == csp, page.status == 200
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quarvell::platform {

struct AssetFile {
  std::string bytes;  // decoded
  std::string mime_type;
};

// none: no such key; an error: the entry exists but cannot be decoded.
using AssetLookup = std::function<std::optional<Result<AssetFile>>(std::string_view key)>;

struct ServedAsset {
  int status = 200;  // 200, or 404 / 500 with a plain-text body
  std::string key;   // the table entry that answered
  std::string content_type;
  std::string body;
  std::optional<std::string> csp;  // set on HTML pages
};

// The request path (query and fragment are ignored) mapped to an entry: a
// trailing "/" dropped, percent-decoded, empty meaning "index.html"; then the
// path itself, the path + ".html", the path + "/index.html", "/index.html".
ServedAsset serve_asset(std::string_view request_path, const AssetLookup& lookup, std::string_view csp);

// The embedded front end of the program (ui/embed).
AssetLookup ui_asset_lookup();

// The content type for a file name, from its extension; our own table, so
// that serving never depends on the desktop's MIME database.
std::string_view mime_type_for(std::string_view path);

}  // namespace quarvell::platform
