/*
 * Turns a request path into a complete answer: status, content type, body and, for HTML, the
 * security policy. serve_asset normalizes the path and tries a short list of keys on the lookup it
 * is given, which ui_asset_lookup supplies for the embedded front end. The first entry found
 * decides the answer, and mime_type_for fills in a type the entry lacks. Nothing is kept between
 * calls.
 */
#include "platform/page_assets.h"

#include <spdlog/spdlog.h>

#include <array>
#include <utility>

#include "core/log.h"
#include "core/text.h"
#include "ui_assets/assets.h"

namespace quarvell::platform {

namespace {

// A prefix test, so a type with parameters such as "text/html; charset=utf-8" counts too.
bool is_html(std::string_view mime) { return mime.starts_with("text/html"); }

}  // namespace

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain"},
  }};
  // The match is case-sensitive: "/a.PNG" gets the default type. The dot in each extension keeps
  // ".js" from matching "/a.mjs", so the order of the table does not matter.
  for (const auto& [ext, type] : kTypes) {
    if (path.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

ServedAsset serve_asset(std::string_view request_path, const AssetLookup& lookup, std::string_view csp) {
  std::string_view raw = request_path;
  // Cut before decoding, so that an encoded "%3F" stays part of the path instead of starting a
  // query.
  if (const auto cut = raw.find_first_of("?#"); cut != std::string_view::npos) raw = raw.substr(0, cut);
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (path.empty() || path == "/") path = "/index.html";
  if (!path.starts_with('/')) path.insert(path.begin(), '/');

  const std::array<std::string, 4> candidates{path, path + ".html", path + "/index.html", "/index.html"};
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    std::optional<Result<AssetFile>> found = lookup(candidates[i]);
    // Only an absent key moves on to the next candidate; an entry that fails to decode ends the
    // search with a 500.
    if (!found) continue;
    if (i == candidates.size() - 1 && path != "/index.html") {
      logs::platform().debug("Asset `{}` not found; fallback to index.html", log_escape(path));
    }
    ServedAsset served;
    served.key = candidates[i];
    if (!*found) {
      served.status = 500;
      served.content_type = "text/plain; charset=utf-8";
      served.body = error_message(found->error());
      return served;
    }
    AssetFile& file = **found;
    // Typed by the key that answered, not the request: "/workspace" served from "/index.html" is
    // text/html and so gets the policy.
    served.content_type = file.mime_type.empty() ? std::string(mime_type_for(served.key)) : file.mime_type;
    served.body = std::move(file.bytes);
    if (is_html(served.content_type)) served.csp = std::string(csp);
    return served;
  }
  // Reached only when "/index.html" is absent as well; `key` stays empty.
  ServedAsset missing;
  missing.status = 404;
  missing.content_type = "text/plain; charset=utf-8";
  missing.body = "not found: " + path;
  return missing;
}

AssetLookup ui_asset_lookup() {
  return [](std::string_view key) -> std::optional<Result<AssetFile>> {
    const ui::Asset* asset = ui::find_asset(key);
    if (asset == nullptr) return std::nullopt;
    Result<std::string> bytes = ui::decode(*asset);
    if (!bytes) return Result<AssetFile>(std::unexpected(bytes.error()));
    return Result<AssetFile>(AssetFile{std::move(*bytes), std::string(asset->mime_type)});
  };
}

}  // namespace quarvell::platform
