// Small text conversions shared by every module.
#pragma once

#include <string>
#include <string_view>

namespace quarvell {

// The bytes as UTF-8, every maximal invalid sequence replaced by one
// U+FFFD: for texts that must be shown or written as JSON whatever their
// bytes (server error bodies, file system paths).
std::string utf8_lossy(std::string_view bytes);

// "%XX" sequences decoded; a "%" not followed by two hexadecimal digits
// stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace quarvell
