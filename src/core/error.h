// The one error type of the client's commands and of the services they call.
// A variant says what kind of failure it is; the front end only ever sees
// the code and the display text (plus the account of a re-authentication).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace quarvell {

enum class ErrorKind : std::uint8_t {
  NotAuthenticated,
  AuthenticationFailed,
  NetworkError,
  ServerError,
  InvalidResponse,
  FileError,
  InvalidPath,
  ConfigError,
  RepositoryNotFound,
  LockError,
  PermissionDenied,
  InternalError,
  OperationCancelled,
  WorkspaceFolderMissing,
  // A deletion that would lose work the user was not shown.
  UnshownWork,
  AccountReauthRequired,
};

struct AppError {
  ErrorKind kind = ErrorKind::InternalError;
  std::string detail;      // every variant but the first and the last
  std::string server_url;  // AccountReauthRequired only
  std::string username;    // AccountReauthRequired only

  static AppError not_authenticated() { return {ErrorKind::NotAuthenticated, {}, {}, {}}; }
  static AppError account_reauth_required(std::string server_url, std::string username) {
    return {ErrorKind::AccountReauthRequired, {}, std::move(server_url), std::move(username)};
  }
  static AppError make(ErrorKind kind, std::string detail) {
    return {kind, std::move(detail), {}, {}};
  }

  bool operator==(const AppError&) const = default;
};

// Shorthands for the variants that carry one detail text.
inline AppError auth_failed(std::string d) { return AppError::make(ErrorKind::AuthenticationFailed, std::move(d)); }
inline AppError network_error(std::string d) { return AppError::make(ErrorKind::NetworkError, std::move(d)); }
inline AppError server_error(std::string d) { return AppError::make(ErrorKind::ServerError, std::move(d)); }
inline AppError invalid_response(std::string d) { return AppError::make(ErrorKind::InvalidResponse, std::move(d)); }
inline AppError file_error_text(std::string d) { return AppError::make(ErrorKind::FileError, std::move(d)); }
inline AppError invalid_path(std::string d) { return AppError::make(ErrorKind::InvalidPath, std::move(d)); }
inline AppError config_error(std::string d) { return AppError::make(ErrorKind::ConfigError, std::move(d)); }
inline AppError repository_not_found(std::string d) { return AppError::make(ErrorKind::RepositoryNotFound, std::move(d)); }
inline AppError lock_error(std::string d) { return AppError::make(ErrorKind::LockError, std::move(d)); }
inline AppError permission_denied(std::string d) { return AppError::make(ErrorKind::PermissionDenied, std::move(d)); }
inline AppError internal_error(std::string d) { return AppError::make(ErrorKind::InternalError, std::move(d)); }
inline AppError operation_cancelled(std::string d) { return AppError::make(ErrorKind::OperationCancelled, std::move(d)); }
inline AppError workspace_folder_missing(std::string d) { return AppError::make(ErrorKind::WorkspaceFolderMissing, std::move(d)); }
inline AppError unshown_work(std::string d) { return AppError::make(ErrorKind::UnshownWork, std::move(d)); }

template <class T>
using Result = std::expected<T, AppError>;

// The code sent to the front end, e.g. "REPO_NOT_FOUND".
std::string_view error_code(ErrorKind kind);

// The display text: a fixed prefix and the detail.
std::string error_message(const AppError& error);

// The structural form used only in log lines, e.g. FileError("a\"b\n").
std::string error_debug(const AppError& error);

// The error object of a failed command is written by the JSON writer:
// `serialize_error` in records/json_writer.h.

// An operating-system failure as FileError: "{description} (os error {n})".
AppError file_error(int os_errno);
AppError file_error(const std::error_code& code);

}  // namespace quarvell
