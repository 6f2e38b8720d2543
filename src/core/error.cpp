/*
 * Turns an AppError into its three texts: the code, the display message and the debug form for
 * logs. All three draw on one table indexed by ErrorKind, and the two kinds without a detail get
 * their own branches. The file_error functions go the other way, making an AppError from an
 * operating-system failure.
 */
#include "core/error.h"

#include <array>
#include <cstring>

#include "core/debug_quote.h"

namespace quarvell {
namespace {

struct VariantText {
  std::string_view name;    // debug form
  std::string_view code;    // error object
  std::string_view prefix;  // display text before the detail
};

// Row n belongs to the n-th ErrorKind, so the order must match the enum. A new kind needs its row
// at the same position and a larger size: a missing row at the end would compile as empty texts.
// The last prefix is empty because error_message builds that text itself.
constexpr std::array<VariantText, 16> kVariants{{
    {"NotAuthenticated", "NOT_AUTHENTICATED", "Not authenticated"},
    {"AuthenticationFailed", "AUTH_FAILED", "Authentication failed: "},
    {"NetworkError", "NETWORK_ERROR", "Network error: "},
    {"ServerError", "SERVER_ERROR", "Server error: "},
    {"InvalidResponse", "INVALID_RESPONSE", "Invalid response: "},
    {"FileError", "FILE_ERROR", "File error: "},
    {"InvalidPath", "INVALID_PATH", "Invalid path: "},
    {"ConfigError", "CONFIG_ERROR", "Configuration error: "},
    {"RepositoryNotFound", "REPO_NOT_FOUND", "Repository not found: "},
    {"LockError", "LOCK_ERROR", "Lock error: "},
    {"PermissionDenied", "PERMISSION_DENIED", "Permission denied: "},
    {"InternalError", "INTERNAL_ERROR", "Internal error: "},
    {"OperationCancelled", "CANCELLED", "Operation cancelled: "},
    {"WorkspaceFolderMissing", "WORKSPACE_FOLDER_MISSING", "Workspace folder is missing: "},
    {"UnshownWork", "UNSHOWN_WORK", "Not deleted: "},
    {"AccountReauthRequired", "ACCOUNT_REAUTH_REQUIRED", ""},
}};

const VariantText& variant(ErrorKind kind) { return kVariants[static_cast<size_t>(kind)]; }

}  // namespace

std::string_view error_code(ErrorKind kind) { return variant(kind).code; }

std::string error_message(const AppError& e) {
  switch (e.kind) {
    case ErrorKind::NotAuthenticated:
      return std::string(variant(e.kind).prefix);
    case ErrorKind::AccountReauthRequired:
      return "Account '" + e.username + "' on " + e.server_url + " must sign in again";
    default:
      // A FileError with detail "disk full" reads "File error: disk full".
      return std::string(variant(e.kind).prefix) + e.detail;
  }
}

std::string error_debug(const AppError& e) {
  std::string out(variant(e.kind).name);
  switch (e.kind) {
    case ErrorKind::NotAuthenticated:
      break;
    case ErrorKind::AccountReauthRequired:
      out += " { server_url: ";
      append_debug_quoted(out, e.server_url);
      out += ", username: ";
      append_debug_quoted(out, e.username);
      out += " }";
      break;
    // The detail is quoted, so a line break inside it cannot split the log line.
    default:
      out.push_back('(');
      append_debug_quoted(out, e.detail);
      out.push_back(')');
  }
  return out;
}

AppError file_error(int os_errno) {
  char buf[256];
  // GNU strerror_r returns the text, which may not live in buf.
  const char* text = strerror_r(os_errno, buf, sizeof buf);
  // Error number 2 gives "No such file or directory (os error 2)" in the default locale.
  return file_error_text(std::string(text) + " (os error " + std::to_string(os_errno) + ")");
}

AppError file_error(const std::error_code& code) {
  // On Linux the values of both categories are errno numbers. Another category numbers its errors
  // its own way, so only its message is used.
  if (code.category() == std::system_category() || code.category() == std::generic_category())
    return file_error(code.value());
  return file_error_text(code.message());
}

}  // namespace quarvell
