// Random (version 4) UUIDs, lower-case and hyphenated: workspace ids and
// the ids of recent workspaces that had none.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace quarvell {

// `random_bytes` fills a buffer as getrandom(2) does (bytes written, or -1
// with errno); when it keeps failing, the standard library's random device,
// and at last a generator seeded from the clock and the process, stand in:
// a workspace id must be unique, not secret, and nothing may hang on it.
using RandomBytes = std::function<long(unsigned char* buffer, std::size_t size)>;
std::string new_uuid_v4(const RandomBytes& random_bytes);
std::string new_uuid_v4();

}  // namespace quarvell
