/*
 * Builds the AppContext value that describes this release. build_app_context copies the constants,
 * has policy_with_script_hashes extend the content policy, and takes the icon from
 * default_window_icon; its one failure is an icon of the wrong size. The pixels live in a static
 * vector, so the context holds a view and does not own them.
 */
#include "main/app_context.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace quarvell::app {

namespace {

constexpr std::string_view kUpdaterEndpoint = "https://downloads.quarvell.com/downloads/client/latest.json";
constexpr std::string_view kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNjQ0QTNGMUI2ODJEQThDRQpSV1RPcUMxb0d6OUtaSnFzSXZpYUhoTHNQ"
    "MWpTN0pCNU10RHc2UDZSNGVPTGVJZTZ4Zk5kTUxiQgo=";

}  // namespace

std::string policy_with_script_hashes(std::string_view csp, std::span<const std::string_view> script_hashes) {
  std::string out;
  std::string_view rest = csp;
  while (!rest.empty()) {
    const auto semi = rest.find(';');
    std::string_view directive = rest.substr(0, semi);
    std::string piece(directive);
    std::string_view trimmed = directive;
    while (trimmed.starts_with(' ')) trimmed.remove_prefix(1);
    // The blank after the name keeps out longer names such as "script-src-elem"; the bare name
    // covers a directive without sources. With one hash H, "a; script-src 'self'; b" becomes "a;
    // script-src 'self' H; b".
    if (trimmed.starts_with("script-src ") || trimmed == "script-src") {
      for (std::string_view hash : script_hashes) {
        piece += ' ';
        piece += hash;
      }
    }
    out += piece;
    if (semi == std::string_view::npos) break;
    out += ';';
    rest.remove_prefix(semi + 1);
  }
  return out;
}

std::span<const std::uint8_t> default_window_icon() {
  // A rounded tile in the product's blue with a lighter ring: drawn once,
  // so the program ships no image file and decodes none at start.
  static const std::vector<std::uint8_t> pixels = [] {
    std::vector<std::uint8_t> p(static_cast<std::size_t>(kIconSize) * kIconSize * 4);
    const double c = (kIconSize - 1) / 2.0;
    for (int y = 0; y < kIconSize; ++y) {
      for (int x = 0; x < kIconSize; ++x) {
        const double dx = std::max(std::abs(x - c) - 160.0, 0.0);
        const double dy = std::max(std::abs(y - c) - 160.0, 0.0);
        // 160 + 80 puts the straight edges 240 from the centre at 255.5, so columns 16 to 495 are
        // filled at mid-height. At x = y = 30 both distances are 65.5, their hypotenuse is about
        // 92.6, and the pixel stays transparent.
        const bool inside = std::hypot(dx, dy) <= 80.0;
        const double r = std::hypot(x - c, y - c);
        const bool ring = r >= 120.0 && r <= 170.0;
        std::uint8_t* px = &p[(static_cast<std::size_t>(y) * kIconSize + static_cast<std::size_t>(x)) * 4];
        if (!inside) continue;
        px[0] = ring ? 0x9c : 0x1d;
        px[1] = ring ? 0xe0 : 0x4e;
        px[2] = ring ? 0xff : 0xd8;
        px[3] = 0xff;
      }
    }
    return p;
  }();
  return pixels;
}

Result<AppContext> build_app_context(std::span<const std::string_view> script_hashes) {
  AppContext context;
  context.product_name = std::string(kProductName);
  // These numbers repeat kVersion, so a new release must change both.
  context.version = {1, 6, 86};
  context.version_text = std::string(kVersion);
  context.identifier = std::string(kIdentifier);
  context.csp = policy_with_script_hashes(kContentSecurityPolicy, script_hashes);
  context.updater.endpoints = {std::string(kUpdaterEndpoint)};
  context.updater.pubkey = std::string(kUpdaterPubkey);
  context.icon_rgba = default_window_icon();
  if (context.icon_rgba.size() != static_cast<std::size_t>(kIconSize) * kIconSize * 4) {
    return std::unexpected(internal_error("window icon has the wrong size"));
  }
  return context;
}

}  // namespace quarvell::app
