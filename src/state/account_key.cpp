/*
 * Derives account names from the input text alone, so equal input gives the same key wherever it
 * is built.
 */
#include "state/account_key.h"

#include "core/text.h"

namespace quarvell::state {

std::string server_slug(std::string_view url) {
  url = trim_ascii(url);
  if (url.empty()) return "_";
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);

  std::string slug;
  slug.reserve(url.size());
  for (std::size_t i = 0; i < url.size(); ++i) {
    // Unsigned, so that bytes above 0x7F compare as 128 to 255 even where `char` is signed.
    const auto c = static_cast<unsigned char>(url[i]);
    if (c >= 'A' && c <= 'Z') {
      slug += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.') {
      slug += static_cast<char>(c);
    } else {
      slug += '_';
      // One "_" per character: skip the continuation bytes of a UTF-8 sequence.
      if (c >= 0xC0) {
        while (i + 1 < url.size() && (static_cast<unsigned char>(url[i + 1]) & 0xC0) == 0x80) ++i;
      }
    }
  }
  return slug.empty() ? "_" : slug;
}

// The slug never contains "|", so the first one ends it.
std::string account_key(std::string_view server_url, std::string_view username) {
  std::string key = server_slug(server_url);
  key += '|';
  key += username;
  return key;
}

}  // namespace quarvell::state
