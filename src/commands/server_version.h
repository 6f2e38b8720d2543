// Version texts of the server software as three numbers.
//
//   parse_version_triplet("1.10.0") > parse_version_triplet("1.9.9")   // true
//   parse_version_triplet("1.2.3-rc.1") == parse_version_triplet("1.2.3")
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarvell::commands::server {

struct VersionTriplet {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const VersionTriplet&) const = default;
};

// Split at every "." and "-"; the first three pieces, trimmed of Unicode
// white space, as unsigned decimal numbers (one leading "+" allowed); a
// missing, empty, non-numeric or too large piece counts as 0.
VersionTriplet parse_version_triplet(std::string_view text);
std::uint64_t parse_version_piece(std::string_view piece);

}  // namespace quarvell::commands::server
