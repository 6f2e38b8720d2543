/*
 * Turns failed transfers and HTTP error replies into the texts and `AppError` values that callers
 * report. A failure's kind and URL form its headline, and the causes follow it, less those another
 * cause already contains. Each function that makes an `AppError` from a failure checks first for a
 * refused certificate among the causes, so that a refusal gets the same wording whichever one is
 * called. A reply that arrived with an error status takes a separate path, through
 * `map_http_error`, which works from the status and body alone.
 */
#include "api/http_error.h"

#include <algorithm>

#include "api/http_engine.h"
#include "api/pin_store.h"

namespace quarvell::api {

std::string_view failure_kind_text(FailureKind kind) {
  switch (kind) {
    case FailureKind::Builder: return "builder error";
    case FailureKind::Request: return "error sending request";
    case FailureKind::Redirect: return "error following redirect";
    case FailureKind::Body: return "request or response body error";
    case FailureKind::Decode: return "error decoding response body";
    case FailureKind::Upgrade: return "error upgrading connection";
  }
  // Reached for a value that has no case above. With no default label in the switch, a compiler
  // that checks enum switches can point out an enumerator added later.
  return "error sending request";
}

// A failure without a URL, such as one from `decode_failure`, gets the kind's text alone. The URL
// is clipped because it can be of any length.
std::string HttpFailure::headline() const {
  std::string out(failure_kind_text(kind));
  if (!url.empty()) out += " for url (" + clipped_for_message(url) + ")";
  return out;
}

// A cause another one already says: libcurl's generic text for a code is
// repeated at the end of its detailed message ("Couldn't connect to
// server"), and the user reads each thing once. Of two equal causes the
// first stays.
namespace {
bool said_by_another(const std::vector<std::string>& causes, std::size_t k) {
  for (std::size_t j = 0; j < causes.size(); ++j) {
    if (j == k || causes[j].find(causes[k]) == std::string::npos) continue;
    // A cause contained in a longer one is dropped wherever it stands. Equal causes contain each
    // other, so position decides: with the same text at 0 and 2, k=0 meets j=2 and stays, while
    // k=2 meets j=0 and goes. Without this test both would vanish.
    if (causes[j] != causes[k] || j < k) return true;
  }
  return false;
}
}  // namespace

std::string HttpFailure::describe() const {
  std::string out = headline();
  for (std::size_t k = 0; k < causes.size(); ++k) {
    if (said_by_another(causes, k)) continue;
    out += ": ";
    out += causes[k];
  }
  return out;
}

// The view starts at the prefix, leaving out any text before it, and runs to the end of that
// cause. It points into `failure`, which must outlive it; calling `substr` on the string itself
// would return a view of a destroyed temporary.
std::optional<std::string_view> pin_refusal(const HttpFailure& failure) {
  for (const std::string& cause : failure.causes) {
    if (const auto at = cause.find(kPinRefusalPrefix); at != std::string::npos) return std::string_view(cause).substr(at);
  }
  return std::nullopt;
}

namespace {

// The host a refusal names ("host=H", up to the next blank).
std::string_view refused_host(std::string_view refusal) {
  // The leading blank keeps a longer key that merely ends in "host=" from matching. The 6 below is
  // the length of " host=".
  const auto at = refusal.find(" host=");
  if (at == std::string_view::npos) return "the server";
  const std::string_view rest = refusal.substr(at + 6);
  // When the host ends the text, `find` gives npos and `substr` takes all that is left.
  return rest.substr(0, rest.find(' '));
}

// The one text of a refused certificate: the curl and OpenSSL causes in
// between say nothing the user can act on, and are left out.
std::string identity_text(const HttpFailure& failure, std::string_view refusal) {
  const std::string host(refused_host(refusal));
  // A refusal without this marker is worded as a server with no trusted certificate yet.
  const bool changed = refusal.find("FINGERPRINT_MISMATCH") != std::string_view::npos;
  std::string out = failure.headline() + ": ";
  out += changed ? "server identity changed: the certificate of " + host + " is not the one trusted on this machine"
                 : "server not trusted: no certificate of " + host + " is trusted on this machine";
  out += "; sign out of this account and sign in again to check ";
  out += changed ? "the new fingerprint" : "its fingerprint";
  out += " with your administrator (";
  out += refusal;
  out += ")";
  return out;
}

}  // namespace

std::string failure_text(const HttpFailure& failure) {
  if (const auto refusal = pin_refusal(failure)) return identity_text(failure, *refusal);
  return failure.describe();
}

// The qualified name is needed: inside this namespace the overload taking a failure hides the
// outer one that takes a text.
AppError network_error(const HttpFailure& failure) { return quarvell::network_error(failure_text(failure)); }

// Leaves the causes out, except for a refused certificate, whose full text tells the user what to
// do.
AppError brief_network_error(const HttpFailure& failure) {
  if (pin_refusal(failure)) return network_error(failure);
  return quarvell::network_error(failure.headline());
}

// `stall_limit` serves only the wording; whether a stall happened is read from the causes. Both
// stall checks come before the test for a body failure, so a stall is reported as one whatever its
// kind.
AppError download_failure(const HttpFailure& failure, std::string_view label, std::chrono::milliseconds stall_limit) {
  // The engine's own causes when the stall limit ended the transfer.
  const auto said = [&](std::string_view words) {
    return std::ranges::any_of(failure.causes,
                               [&](const std::string& cause) { return cause.find(words) != std::string::npos; });
  };
  // A refused certificate is told as on every other road, not as a broken download.
  if (pin_refusal(failure)) return network_error(failure);
  // The cast drops fractions: 1500 ms reads as "1s".
  const std::string seconds = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(stall_limit).count());
  // These words and those of the next check must stay in step with the causes the engine writes,
  // or a stall falls through to the general texts.
  if (said("nothing transferred for"))
    return quarvell::network_error("download stalled (no data for " + seconds + "s): " + std::string(label));
  if (said(" bytes transferred in "))
    return quarvell::network_error("download stalled (under " + std::to_string(kStallFloorBytes) + " bytes in " +
                                   seconds + "s): " + std::string(label));
  if (failure.kind == FailureKind::Body)
    return quarvell::network_error("download " + std::string(label) + ": " + failure.describe());
  return network_error(failure);
}

// The URL stays empty, so the text reads "error decoding response body: " and then the reader's
// message.
HttpFailure decode_failure(const records::ReadError& error) {
  return HttpFailure{FailureKind::Decode, {}, {error.message}};
}

AppError decode_error(const records::ReadError& error) { return network_error(decode_failure(error)); }

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // Keeps `status_text` usable for any number: 299 gives "299 <unknown status code>".
    default: return "<unknown status code>";
  }
}

std::string status_text(std::uint16_t status) { return std::to_string(status) + " " + std::string(reason_phrase(status)); }

records::ReadResult<records::ApiError> read_api_error(std::string_view body) {
  return records::read_json<records::ApiError>(body);
}

// Does not check that the status is an error: a 200 passed here would become a server error too.
// For 401 and 429 the status alone decides and the body is not read.
AppError map_http_error(std::uint16_t status, std::string_view body) {
  if (status == 401) return AppError::not_authenticated();
  if (status == 429) return server_error("Too many requests - please wait a moment and retry");
  // The server's text may quote what it was sent (a path of any length):
  // cut as every quoted input is.
  std::string message;
  // The server's own error text stands alone, without the status. Otherwise the status leads,
  // followed by the raw body if there is one: 502 with the body "down" gives "HTTP 502 Bad
  // Gateway: down".
  if (auto api_error = read_api_error(body)) {
    message = clipped_for_message(api_error->error);
  } else if (body.empty()) {
    message = "HTTP " + status_text(status);
  } else {
    message = "HTTP " + status_text(status) + ": " + clipped_for_message(body);
  }
  // 403 differs only in the kind of error; its message is built like the others.
  if (status == 403) return permission_denied(std::move(message));
  return server_error(std::move(message));
}


}  // namespace quarvell::api
