/*
 * Escapes, parses and normalizes URLs as plain text, with no state kept between calls.
 * parse_origin does the parsing for host_of_url, origin_of_url and normalize_server_url, so these
 * agree on how a host is spelled: it cuts the text into scheme, authority, host and port, then
 * sends the host through the IPv6, IPv4 or name rules. normalize_request_url works on its own
 * path: it leaves scheme and authority as written and rebuilds only path and query. Input that
 * cannot be parsed comes back as none or as an error text, except in normalize_request_url and
 * without_credentials, which return text without a "://" with little or no change.
 */
#include "api/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "core/text.h"

namespace quarvell::api {

namespace {

// ASCII only and independent of the locale, so each byte of a multi-byte character fails the test
// and is escaped by both encoders.
bool is_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

void append_escaped(std::string& out, unsigned char c) {
  out.push_back('%');
  append_hex_byte(out, c, true);
}

// The bytes a browser escapes in a path or a query: space and below,
// non-ASCII, DEL and those of `also`; an existing "%XX" stays as it is.
void append_escaped_where(std::string& out, std::string_view text, std::string_view also) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // "%" is not among the tested bytes, which is what keeps earlier escapes from being escaped
    // twice: "a b%20c" becomes "a%20b%20c".
    if (c <= 0x20 || c > 0x7E || also.find(ch) != std::string_view::npos) {
      append_escaped(out, c);
    } else {
      out.push_back(ch);
    }
  }
}

// An escaped dot counts as a dot in any letter case, so "%2E" is recognised before the segment is
// copied to the output.
bool single_dot(std::string_view s) { return s == "." || iequals_ascii(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || iequals_ascii(s, ".%2e") || iequals_ascii(s, "%2e.") || iequals_ascii(s, "%2e%2e");
}


// These schemes get the looser treatment in parse_origin: any run of slashes after the colon, "\"
// as a separator, and percent-decoding plus the IPv4 rules for the host. The comparison is exact,
// so the scheme must already be lower-cased.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// WHATWG "forbidden domain code point" (ASCII part).
bool forbidden_in_domain(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    // The test runs on the host after percent_decode, so "%" here means an escape that did not
    // resolve or was doubled: "a%252Fb" decodes once to "a%2Fb" and is refused.
    case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}


// One part of a WHATWG IPv4 address: decimal, 0x-hex or 0-octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  // The prefix picks the radix and is then removed. "0x1f" reads as 31 and "017" as 15, a lone "0"
  // stays decimal, and "08" fails below because 8 is no octal digit.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  // Only a bare "0x" gets here empty, and it counts as zero.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (radix == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (radix == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // The bound is tested after each digit, so the value entering the next step is below 2^40 and
    // its product with 16 still fits 64 bits, however long the part is. The exact range is checked
    // by parse_ipv4.
    if (value > 0xFFFFFFFFULL * 256) return std::nullopt;  // far past any valid address
  }
  return value;
}

// Whether the last label looks numeric: then the host must be an IPv4
// address (WHATWG "ends in a number").
bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  // The loop runs one step past the last character so that the final label is pushed too. Even an
  // empty host yields one label, which keeps labels.back() valid below.
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      labels.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  // One trailing dot is allowed, so "1.2.3.4." is judged by its label "4".
  if (!labels.empty() && labels.back().empty() && labels.size() > 1) labels.pop_back();
  const std::string_view last = labels.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::size_t rest_bits = 8 * (5 - numbers.size());
  if (numbers.back() >= (std::uint64_t{1} << rest_bits)) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// RFC 5952 text of an IPv6 literal (without brackets), or none.
std::optional<std::string> parse_ipv6(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string copy(text);
  std::array<unsigned char, 16> bytes{};
  // Going through the 16 binary bytes and back gives different spellings of an address the same
  // text: "0:0:0:0:0:0:0:1" and "::1" both end as "::1".
  if (inet_pton(AF_INET6, copy.c_str(), bytes.data()) != 1) return std::nullopt;
  std::array<char, INET6_ADDRSTRLEN> out{};
  if (inet_ntop(AF_INET6, bytes.data(), out.data(), out.size()) == nullptr) return std::nullopt;
  return std::string(out.data());
}

}  // namespace

// Escapes "%" as well, so text that is already encoded is encoded again: "%20" becomes "%2520".
// Pass raw values only.
std::string percent_encode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out.push_back(ch);
    else append_escaped(out, c);
  }
  return out;
}

// The kept set differs from percent_encode: "*" stays and "~" becomes "%7E". A literal "+" becomes
// "%2B", so it cannot be mistaken for an encoded space.
std::string form_encode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') out.push_back(ch);
    else if (c == ' ') out.push_back('+');
    else append_escaped(out, c);
  }
  return out;
}

// The result is a view into the caller's text and lives no longer than that text. A text of
// slashes only becomes empty.
std::string_view trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

namespace {

// The parsed front of a URL. The scheme is lower-cased, an IPv6 host has no brackets, and the port
// is none when the URL gives none or ends in a bare ":". Callers fill in default ports themselves.
struct Origin {
  std::string scheme;
  std::string host;
  std::optional<unsigned long> port;
};

std::optional<Origin> parse_origin(std::string_view url) {
  // Leading and trailing C0 controls and spaces are dropped, tabs and line
  // breaks anywhere are ignored (WHATWG basic URL parser, first steps).
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  // Owns the cleaned characters; rest, authority, host and port below are views into it, so it
  // must stay unchanged until the host has been copied out.
  std::string text;
  for (char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  }

  // Scheme: a letter, then letters, digits, "+", "-", "."; then ":".
  std::size_t colon = 0;
  if (text.empty() || !((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'))) return std::nullopt;
  while (colon < text.size() && text[colon] != ':') {
    const auto c = static_cast<unsigned char>(text[colon]);
    if (!is_alnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    ++colon;
  }
  if (colon == text.size()) return std::nullopt;
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) scheme.push_back(ascii_lower(text[i]));
  std::string_view rest = std::string_view(text).substr(colon + 1);

  const bool special = is_special_scheme(scheme);
  if (special) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  } else {
    // Without "//" there is nothing to take a host from, so "mailto:a@b" gives none.
    if (rest.substr(0, 2) != "//") return std::nullopt;  // no authority, no host
    rest.remove_prefix(2);
  }
  std::size_t end = 0;
  while (end < rest.size() && rest[end] != '/' && rest[end] != '?' && rest[end] != '#' &&
         !(special && rest[end] == '\\'))
    ++end;
  std::string_view authority = rest.substr(0, end);
  // The last "@" ends the credentials, so in "u@x:p@srv" the host is "srv". This must come before
  // the search for ":", or the one before a password would be taken for the port separator.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  // Host and port: the port is whatever follows the last ":" outside brackets.
  std::string_view host = authority;
  std::string_view port;
  // A bracketed host is cut at "]" first because its own colons would otherwise look like a port
  // separator. After the bracket only ":" and a port may follow.
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!port.empty()) {
      if (port.front() != ':') return std::nullopt;
      port.remove_prefix(1);
    }
  } else if (const auto c = host.find(':'); c != std::string_view::npos) {
    // A second colon ends up in the port text and fails the digit test below, so an IPv6 address
    // without brackets is refused.
    port = host.substr(c + 1);
    host = host.substr(0, c);
  }
  std::optional<unsigned long> port_number;
  if (!port.empty()) {
    if (port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::size_t digits = port.find_first_not_of('0');
    // Leading zeros are skipped when the digits are counted, so "08443" has four and is read as
    // 8443. The length test comes first, because std::stoul throws when a long number does not
    // fit.
    if (digits != std::string_view::npos && (port.size() - digits > 5 || std::stoul(std::string(port)) > 65535))
      return std::nullopt;
    // A port of zeros only is kept as 0, distinct from no port, so that normalize_server_url can
    // refuse it.
    port_number = digits == std::string_view::npos ? 0 : std::stoul(std::string(port));
  }
  if (host.empty()) return std::nullopt;

  auto with_host = [&](std::optional<std::string> h) -> std::optional<Origin> {
    if (!h) return std::nullopt;
    return Origin{scheme, std::move(*h), port_number};
  };
  if (host.front() == '[') {
    if (host.back() != ']') return std::nullopt;
    return with_host(parse_ipv6(host.substr(1, host.size() - 2)));
  }
  // Hosts of other schemes are only lower-cased: no decoding, no character check, no IPv4 reading.
  if (!special) {
    std::string out;
    for (char c : host) out.push_back(ascii_lower(c));
    return with_host(std::move(out));
  }
  const std::string decoded = percent_decode(host);
  if (decoded.empty()) return std::nullopt;
  std::string domain;
  for (char c : decoded) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || forbidden_in_domain(u)) return std::nullopt;
    domain.push_back(ascii_lower(c));
  }
  // A host ending in a number is an address or nothing. "srv.1" is refused here and does not fall
  // back to being a name.
  if (ends_in_number(domain)) return with_host(parse_ipv4(domain));
  return with_host(std::move(domain));
}

}  // namespace

std::string without_credentials(std::string_view url) {
  const auto separator = url.find("://");
  if (separator == std::string_view::npos) return std::string(url);
  const std::size_t start = separator + 3;
  const std::size_t end = std::min(url.find_first_of("/?#\\", start), url.size());
  const auto at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

std::expected<std::string, std::string> normalize_server_url(std::string_view text) {
  using std::unexpected;
  if (text.empty()) return unexpected("the server address is empty");
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F) return unexpected("the server address holds white space or a control character");
    if (c == '\\') return unexpected("the server address holds a backslash");
    if (c == '?' || c == '#') return unexpected("the server address holds a query or a fragment");
  }
  const auto separator = text.find("://");
  if (separator == std::string_view::npos) return unexpected("the server address must begin with http:// or https://");
  std::string scheme;
  for (char c : text.substr(0, separator)) scheme.push_back(ascii_lower(c));
  if (scheme != "http" && scheme != "https")
    return unexpected("the server address must begin with http:// or https://");
  std::string_view rest = text.substr(separator + 3);
  const std::size_t path_at = std::min(rest.find('/'), rest.size());
  std::string_view authority = rest.substr(0, path_at);
  const std::string_view path = trim_trailing_slashes(rest.substr(path_at));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  auto origin = parse_origin(scheme + "://" + std::string(authority));
  if (!origin) return unexpected("the server address has no valid host and port");
  const unsigned long default_port = scheme == "https" ? 443 : 80;
  if (origin->port && *origin->port == 0) return unexpected("the server address has port 0");
  // A colon in the host can only come from IPv6, since names and IPv4 text cannot hold one; the
  // brackets parse_origin removed are put back.
  const bool bracket = origin->host.find(':') != std::string::npos;
  std::string out = scheme + "://" + (bracket ? "[" + origin->host + "]" : origin->host);
  if (origin->port && *origin->port != default_port) out += ":" + std::to_string(*origin->port);
  out.append(path);
  return out;
}

std::optional<std::string> host_of_url(std::string_view url) {
  auto origin = parse_origin(url);
  if (!origin) return std::nullopt;
  return std::move(origin->host);
}

std::optional<std::string> origin_of_url(std::string_view url) {
  auto origin = parse_origin(url);
  if (!origin) return std::nullopt;
  unsigned long port = 0;
  if (origin->port) {
    port = *origin->port;
  } else if (origin->scheme == "https" || origin->scheme == "wss") {
    port = 443;
  } else if (origin->scheme == "http" || origin->scheme == "ws") {
    port = 80;
  }
  const bool bracket = origin->host.find(':') != std::string::npos;
  return origin->scheme + "://" + (bracket ? "[" + origin->host + "]" : origin->host) + ":" + std::to_string(port);
}

std::string normalize_request_url(std::string_view url) {
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  std::string s;
  s.reserve(url.size());
  for (const char c : url)
    if (c != '\t' && c != '\n' && c != '\r') s.push_back(c);

  const std::size_t scheme = s.find("://");
  // Without "://" no path can be located, so the text returns with only the stripping above
  // applied.
  if (scheme == std::string::npos) return s;
  const std::size_t path_start = std::min(s.find_first_of("/\\?#", scheme + 3), s.size());
  const std::size_t path_end = std::min(s.find_first_of("?#", path_start), s.size());
  std::string out = s.substr(0, path_start);

  std::vector<std::string> segments;
  std::string_view path = std::string_view(s).substr(path_start, path_end - path_start);
  if (!path.empty()) path.remove_prefix(1);  // the leading "/" or "\"
  for (;;) {
    const std::size_t cut = path.find_first_of("/\\");
    const bool last = cut == std::string_view::npos;
    const std::string_view piece = path.substr(0, cut);
    if (double_dot(piece)) {
      // With nothing left to remove, ".." is simply dropped, so the path never climbs into the
      // authority: "/../../a" becomes "/a".
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end leaves an empty segment behind, which keeps the closing slash:
      // "/a/b/.." becomes "/a/", not "/a".
      if (last) segments.emplace_back();
    } else if (single_dot(piece)) {
      if (last) segments.emplace_back();
    } else {
      std::string& segment = segments.emplace_back();
      append_escaped_where(segment, piece, "\"#<>?^`{}");
    }
    if (last) break;
    path.remove_prefix(cut + 1);
  }
  for (const std::string& segment : segments) {
    out.push_back('/');
    out += segment;
  }
  if (path_end < s.size() && s[path_end] == '?') {
    // The query runs to the first "#"; nothing after that is copied.
    const std::size_t hash = std::min(s.find('#', path_end + 1), s.size());
    out.push_back('?');
    append_escaped_where(out, std::string_view(s).substr(path_end + 1, hash - path_end - 1), "\"#<>'");
  }
  return out;
}

}  // namespace quarvell::api
