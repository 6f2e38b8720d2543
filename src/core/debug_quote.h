// Quoting of texts for log lines and reader messages: double quotes around,
// backslash escapes for quotes, backslashes and control characters.
#pragma once

#include <string>
#include <string_view>

namespace quarvell {

void append_debug_quoted(std::string& out, std::string_view text);
std::string debug_quoted(std::string_view text);

}  // namespace quarvell
