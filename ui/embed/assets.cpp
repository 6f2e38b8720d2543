#include "ui_assets/assets.h"

#include <algorithm>

#include <brotli/decode.h>

namespace quarvell::ui {

const Asset* find_asset(std::string_view path) {
  const auto table = detail::k_asset_table;
  const auto it = std::ranges::lower_bound(table, path, {}, &Asset::path);
  if (it == table.end() || it->path != path) return nullptr;
  return &*it;
}

std::span<const Asset> all_assets() { return detail::k_asset_table; }

std::span<const std::string_view> script_hashes() { return detail::k_script_hashes; }

Result<std::string> decode(const Asset& asset) {
  // The decoded size is recorded at build time, so one call into a buffer of
  // exactly that size decodes the file; anything that does not fit is damage.
  std::string out(asset.size, '\0');
  std::size_t written = out.size();
  const BrotliDecoderResult result =
      BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &written,
                              reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS) {
    return std::unexpected(internal_error("embedded asset `" + std::string(asset.path) +
                                          "` does not decode"));
  }
  if (written != asset.size) {
    return std::unexpected(internal_error(
        "embedded asset `" + std::string(asset.path) + "` decodes to " + std::to_string(written) +
        " bytes instead of " + std::to_string(asset.size)));
  }
  return out;
}

}  // namespace quarvell::ui
