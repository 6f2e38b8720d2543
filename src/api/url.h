// Building and taking apart server addresses.
//
// Every path segment and query value the client puts into a URL goes
// through `percent_encode`: ASCII letters, digits and "-._~" stay, every
// other byte becomes "%XX" with upper-case hex. So an id or a path can never
// add a path segment, a query piece or a fragment of its own.
//
//   percent_encode("Content/My Map.umap")  // "Content%2FMy%20Map.umap"
//   host_of_url("https://Srv.Example:8443/x")  // "srv.example"
//   host_of_url("https://[::1]:8443")          // "::1" (the pin key)
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quarvell::api {

std::string percent_encode(std::string_view value);

// HTML form encoding of query values: letters, digits and "*-._" stay, a
// space becomes "+", every other byte "%XX".
std::string form_encode(std::string_view value);

// The host of an absolute URL as the pins key it, or none when the text is
// not an absolute URL with a host. The host is taken the way browsers take
// it (RFC 3986 authority with the WHATWG host rules: IPv4 in any of its
// numeric spellings becomes dotted decimal, IPv6 is compressed per
// RFC 5952, names are lower-cased) and an IPv6 address is given without its
// brackets: the TLS layer sees the bare address, so this is the one place
// where the URL form and the pin form are made to agree.
// Names with non-ASCII characters are refused (no IDNA mapping here).
std::optional<std::string> host_of_url(std::string_view url);

// Scheme, host (as `host_of_url` gives it) and port, with the scheme's
// default port filled in: "https://Srv:443/x" and "https://srv" give the
// same "https://srv:443". Two addresses are one server only when these
// agree; none when the text is not an absolute URL with a host.
std::optional<std::string> origin_of_url(std::string_view url);

// A server address as the user typed it, in the one form the client keeps
// and names accounts, settings files and pins by: scheme and host
// lower-cased, the host as `host_of_url` gives it (IPv4 in dotted decimal,
// IPv6 compressed in brackets), the port in plain decimal and left out when
// it is the scheme's default, any "user:password@" dropped, trailing "/"
// removed; a path is kept.
//   "HTTPS://User:pw@0x7f.1:08443/"  ->  "https://127.0.0.1:8443"
// Only http and https with a host are taken; white space or control bytes
// anywhere, "\", a query, a fragment or port 0 are refused. The error text
// never repeats the address (it may hold a password).
std::expected<std::string, std::string> normalize_server_url(std::string_view text);

// A URL as a browser's address parser leaves it: leading and trailing
// control characters and spaces stripped, tabs and line breaks removed,
// "\" taken as "/" in the path, "." and ".." segments (also as %2e)
// resolved, the fragment dropped, and the bytes a path or a query may not
// hold literally percent-encoded (existing %XX kept). The address of a
// request whose path holds the page's text (`ApiClient::send_to_address`).
std::string normalize_request_url(std::string_view url);

// The text with any "user:password@" of its authority removed and nothing
// else changed: an address as the user gave it, fit for a message.
std::string without_credentials(std::string_view url);

// The text with every trailing "/" removed.
std::string_view trim_trailing_slashes(std::string_view text);

}  // namespace quarvell::api
