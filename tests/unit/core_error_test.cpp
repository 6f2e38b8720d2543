/*
 * Pins down the three forms of an AppError: the fixed code of its kind, the message for people,
 * and a debug text that names the variant with its detail quoted and escaped. A table runs errors
 * through all three, and two smaller tests cover control characters and errors that come from the
 * operating system.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "core/error.h"

namespace quarvell {
namespace {

// The views point at string literals, which outlive the table.
struct Row {
  AppError error;
  std::string_view code;
  std::string_view message;
  std::string_view debug;
};

TEST(AppErrorTest, EveryVariantHasItsCodeTextAndDebugForm) {
  // The message keeps the detail raw while the debug form escapes it, as the FileError row shows
  // with a quote and a line break. The UnshownWork row needs the x delimiter because its text
  // holds a closing parenthesis followed by a quote, which would end a plain raw string.
  const Row rows[] = {
      {AppError::not_authenticated(), "NOT_AUTHENTICATED", "Not authenticated", "NotAuthenticated"},
      {auth_failed("bad password"), "AUTH_FAILED", "Authentication failed: bad password",
       R"(AuthenticationFailed("bad password"))"},
      {network_error("timeout"), "NETWORK_ERROR", "Network error: timeout", R"(NetworkError("timeout"))"},
      {server_error(""), "SERVER_ERROR", "Server error: ", R"(ServerError(""))"},
      {invalid_response("x"), "INVALID_RESPONSE", "Invalid response: x", R"(InvalidResponse("x"))"},
      {file_error_text("a\"b\n"), "FILE_ERROR", "File error: a\"b\n", R"(FileError("a\"b\n"))"},
      {invalid_path("empty path"), "INVALID_PATH", "Invalid path: empty path", R"(InvalidPath("empty path"))"},
      {config_error("c"), "CONFIG_ERROR", "Configuration error: c", R"(ConfigError("c"))"},
      {repository_not_found("No repository open"), "REPO_NOT_FOUND",
       "Repository not found: No repository open", R"(RepositoryNotFound("No repository open"))"},
      {lock_error("held"), "LOCK_ERROR", "Lock error: held", R"(LockError("held"))"},
      {permission_denied("no"), "PERMISSION_DENIED", "Permission denied: no", R"(PermissionDenied("no"))"},
      {internal_error("bug"), "INTERNAL_ERROR", "Internal error: bug", R"(InternalError("bug"))"},
      {operation_cancelled("by user"), "CANCELLED", "Operation cancelled: by user",
       R"(OperationCancelled("by user"))"},
      {workspace_folder_missing("/w"), "WORKSPACE_FOLDER_MISSING", "Workspace folder is missing: /w",
       R"(WorkspaceFolderMissing("/w"))"},
      {unshown_work("a.txt (new)"), "UNSHOWN_WORK", "Not deleted: a.txt (new)", R"x(UnshownWork("a.txt (new)"))x"},
      {AppError::account_reauth_required("https://h:8443", "ann"), "ACCOUNT_REAUTH_REQUIRED",
       "Account 'ann' on https://h:8443 must sign in again",
       R"(AccountReauthRequired { server_url: "https://h:8443", username: "ann" })"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(error_code(row.error.kind), row.code);
    EXPECT_EQ(error_message(row.error), row.message);
    EXPECT_EQ(error_debug(row.error), row.debug);
  }
}

TEST(AppErrorTest, DebugFormEscapesControlCharacters) {
  EXPECT_EQ(error_debug(server_error("a\\b\tc\x1b")), R"(ServerError("a\\b\tc\u{1b}"))");
}

TEST(AppErrorTest, OsErrorBecomesFileErrorWithNumber) {
  const AppError e = file_error(ENOENT);
  EXPECT_EQ(e.kind, ErrorKind::FileError);
  EXPECT_EQ(error_message(e), "File error: No such file or directory (os error 2)");
  // A std::error_code is worded the same way as a plain errno value; detail holds the text without
  // the prefix that error_message adds.
  EXPECT_EQ(file_error(std::make_error_code(std::errc::permission_denied)).detail,
            "Permission denied (os error 13)");
}

}  // namespace
}  // namespace quarvell
