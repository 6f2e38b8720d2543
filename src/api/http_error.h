// How failed HTTP exchanges become command errors: transport failures with
// their chain of causes (`network_error`), failed statuses with the
// server's error body (`map_http_error`).
//
//   network_error(failure)   // "error sending request for url (https://h/api/x): <cause>: <cause>"
//   map_http_error(502, "")  // ServerError "HTTP 502 Bad Gateway"
//   map_http_error(401, b)   // NotAuthenticated, whatever the body
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/text.h"
#include "records/record.h"
#include "records/server_records.h"

namespace quarvell::api {

enum class FailureKind : std::uint8_t {
  Builder,   // refused before sending: bad URL, bad header value
  Request,   // connecting, TLS, sending, or waiting for the reply headers
  Redirect,  // too many redirects (only the public client follows them)
  Body,      // the request or reply body failed in transfer
  Decode,    // the body arrived but is not the expected record
  Upgrade,   // never produced
};

// A failure of the HTTP client: its kind, the URL it belongs to (empty when
// none), and the causes from the outermost to the innermost.
struct HttpFailure {
  FailureKind kind = FailureKind::Request;
  std::string url;
  std::vector<std::string> causes;
  // The reply status when the reply's headers had arrived, else 0.
  std::uint16_t status = 0;
  // The caller's cancel flag stopped the transfer.
  bool cancelled = false;

  // "error sending request for url (U): cause: cause"; a cause that another
  // one contains is left out.
  [[nodiscard]] std::string describe() const;
  // The first line alone: "error sending request for url (U)".
  [[nodiscard]] std::string headline() const;
  bool operator==(const HttpFailure&) const = default;
};

std::string_view failure_kind_text(FailureKind kind);

// The certificate check's refusal among the causes (the text that begins
// "quarvell-pinning: "), or none.
std::optional<std::string_view> pin_refusal(const HttpFailure& failure);

// What a failed exchange is told as: `describe()`, except for a refusal of
// the server's certificate, which is told the same way on every road (its
// headline, what happened and what to do, and the refusal itself, whose
// markers the sign-in reads):
//   "error sending request for url (U): server identity changed: the
//    certificate of H is not the one trusted on this machine; sign out of
//    this account and sign in again to check the new fingerprint with your
//    administrator (quarvell-pinning: FINGERPRINT_MISMATCH host=H expected=… got=…)"
// and, for a server with no pin, "server not trusted: no certificate of H
// is trusted on this machine; … to check its fingerprint …".
std::string failure_text(const HttpFailure& failure);

// NetworkError with `failure_text(failure)`.
AppError network_error(const HttpFailure& failure);
// NetworkError with the headline alone, for the transfers that report a
// failed exchange without its causes; a refusal of the certificate is
// still told whole, as `failure_text` tells it.
AppError brief_network_error(const HttpFailure& failure);
// The NetworkError of a file download (`label`: the file's path) whose
// transfer failed: "download stalled (no data for {n}s): {label}" when no
// byte came for `stall_limit`, "download stalled (under {floor} bytes in
// {n}s): {label}" when less than the stall floor came in it, "download
// {label}: {failure}" when the body broke off, the failure itself otherwise
// (and always for a refused certificate, as `failure_text` tells it).
AppError download_failure(const HttpFailure& failure, std::string_view label, std::chrono::milliseconds stall_limit);
// NetworkError "error decoding response body: <reader message>".
AppError decode_error(const records::ReadError& error);
HttpFailure decode_failure(const records::ReadError& error);

// The registered reason phrase of a status, "<unknown status code>" else.
std::string_view reason_phrase(std::uint16_t status);
// "502 Bad Gateway"
std::string status_text(std::uint16_t status);

// The server's error body: an object with a text `error`.
records::ReadResult<records::ApiError> read_api_error(std::string_view body);

// The error of a reply whose status is not 2xx (see the file comment).
AppError map_http_error(std::uint16_t status, std::string_view body);

using quarvell::utf8_lossy;

}  // namespace quarvell::api
