// Names of accounts: the server slug of an address and the account key.
//
//   server_slug("https://10.0.0.5:8443/")   == "10.0.0.5_8443"
//   account_key("https://10.0.0.5:8443/", "ann") == "10.0.0.5_8443|ann"
//
// The slug also stands in settings file names, so it keeps only ASCII
// letters (lower-cased), digits, "-" and "."; two addresses that differ only
// in scheme, case or a trailing "/" name the same server.
#pragma once

#include <string>
#include <string_view>

namespace quarvell::state {

std::string server_slug(std::string_view url);

// The slug, "|", and the user name unchanged; compared byte for byte.
std::string account_key(std::string_view server_url, std::string_view username);

}  // namespace quarvell::state
