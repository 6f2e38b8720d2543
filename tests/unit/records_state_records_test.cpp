/*
 * Checks how JSON text becomes account, repository, file, binaries and local state records, and
 * how those records are written back out as replies. A reader yields either a value or an error
 * with a message, so failures are matched by a piece of that message while replies are mostly
 * compared as exact text, key order included. The records tested in both forms can arrive as an
 * object keyed by name or as an array read by position. An optional field may be missing from an
 * object but needs a placeholder in an array, whereas a defaulted field may be cut off the array's
 * end. The tests share no state and can run in any order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "records/account_records.h"
#include "records/binaries_records.h"
#include "records/file_records.h"
#include "records/local_state_records.h"
#include "records/repository_records.h"

namespace quarvell::records {
namespace {

using ::testing::HasSubstr;

TEST(AccountRecords, LoginReplyAndCurrentUser) {
  // The key `at` belongs to no field and is skipped, while the absent `email` and
  // `must_change_password` become null and false. The numeric id -3 turns into the string "-3" in
  // the reply.
  auto reply = read_login_response(R"({"token":"t","user":{"id":-3,"username":"ann","role":"admin","at":1}})");
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->must_change_password);
  EXPECT_EQ(reply_optional_current_user(current_user_from_login(*reply)),
            R"({"id":"-3","username":"ann","email":null,"role":"admin","must_change_password":false})");
  EXPECT_EQ(reply_optional_current_user(std::nullopt), "null");
  // The default covers a missing key, not an explicit null: null is read as a value of the wrong
  // type.
  EXPECT_THAT(read_login_response(R"({"token":"t","user":{"id":1,"username":"a","role":"r"},"must_change_password":null})")
                  .error().message, HasSubstr("expected a boolean"));
  EXPECT_THAT(read_login_response(R"({"token":"t","user":{"id":1,"username":"a"}})").error().message,
              HasSubstr("missing field `role`"));
  EXPECT_THAT(read_login_response(R"(["t"])").error().message, HasSubstr("struct LoginResponse with 3 elements"));
}

TEST(AccountRecords, UserIdsAreSigned64BitIntegers) {
  struct Row {
    const char* id;
    const char* message;  // empty: reads
  };
  // The first two rows are the limits of a signed 64-bit integer and must survive digit for digit.
  // One past the upper limit is an "invalid value", a number out of range, while 7.0 and the
  // quoted "7" are an "invalid type", so neither is converted.
  const Row rows[] = {
      {"9223372036854775807", ""},
      {"-9223372036854775808", ""},
      {"9223372036854775808", "invalid value"},
      {"7.0", "invalid type"},
      {"\"7\"", "invalid type"},
  };
  for (const Row& row : rows) {
    // Names the row in a failure message, since all rows share the same assertion lines.
    SCOPED_TRACE(row.id);
    auto reply = read_login_response(std::string(R"({"token":"t","user":{"id":)") + row.id +
                                     R"(,"username":"a","email":null,"role":"r"}})");
    if (*row.message == '\0') {
      ASSERT_TRUE(reply) << reply.error().message;
      EXPECT_EQ(current_user_from_login(*reply).id, row.id);
      EXPECT_FALSE(reply->user.email);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_THAT(reply.error().message, HasSubstr(row.message));
    }
  }
  // Both levels use the array form here. The user needs null in the third place to stand for
  // `email`, but the login reply may stop after two elements because its third,
  // `must_change_password`, has a default.
  auto two = read_login_response(R"(["t",[5,"a",null,"r"]])");
  ASSERT_TRUE(two) << two.error().message;
  EXPECT_FALSE(two->must_change_password);
  EXPECT_TRUE(read_login_response(R"(["t",[5,"a",null,"r"],true])").value().must_change_password);
}

TEST(RepositoryRecords, WorkspaceJsonHasEveryKeyInOrder) {
  Repository r{"w", "k", "W", "7", "n", "s", "/p", std::nullopt, 3};
  EXPECT_EQ(reply_repository(r).value(),
            R"({"workspace_id":"w","account_key":"k","workspace_name":"W","id":"7","name":"n","server_url":"s",)"
            R"("local_path":"/p","last_synced":null,"last_synced_revision":3})");
  // The byte 0xff can't occur in valid UTF-8, so the path has no faithful JSON string. The writer
  // returns an error instead of replacing the byte, and one such tab makes the whole open tabs
  // reply fail.
  r.local_path = std::filesystem::path("/p\xff");
  EXPECT_EQ(reply_repository(r).error().message, "path contains invalid UTF-8 characters");
  EXPECT_FALSE(reply_open_tabs(OpenTabsState{{r}, {}, {}}));
  EXPECT_EQ(reply_open_tabs(OpenTabsState{}).value(), R"({"tabs":[],"active_tab_id":null,"active_account":null})");
  EXPECT_EQ(reply_optional_repository(std::nullopt).value(), "null");
  r.local_path = "/p";
  // The second member counts nanoseconds: 5000000 is 5 ms, printed as the fraction .005 after the
  // time for 1700000000 seconds.
  r.last_synced = DateTime{1700000000, 5000000};
  EXPECT_THAT(reply_repository(r).value(), HasSubstr(R"("last_synced":"2023-11-14T22:13:20.005Z","last_synced_revision":3})"));
}

TEST(RepositoryRecords, RepositoryListElements) {
  // The first element stops after `description`, so `created_at` falls back to an empty string.
  auto list = read_repository_info_list(R"([[7,"a",null],{"id":8,"name":"b","description":"d","created_at":"c"}])");
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(to_json(repository_list_entries(*list)),
            R"([{"id":"7","name":"a","description":null,"created_at":""},{"id":"8","name":"b","description":"d","created_at":"c"}])");
  EXPECT_EQ(to_json(repository_list_entries(read_repository_info_list("null").value())), "[]");
  // Without the null for `description` the same short array is rejected, because that field is
  // optional but not defaulted.
  EXPECT_THAT(read_repository_info_list(R"([[7,"a"]])").error().message,
              HasSubstr("struct RepositoryInfo with 4 elements"));
  // 4294967296 is 2^32, one more than 32 bits can hold, so the id is refused rather than wrapped
  // to 0.
  EXPECT_THAT(read_json<std::vector<Changelist>>(R"([{"id":4294967296,"name":"n","description":"","files":[],"created_at":""}])")
                  .error().message, HasSubstr("invalid value"));
}

TEST(FileRecords, ServerFilesBecomeFileListRows) {
  auto files = read_server_file_info_list(
      R"([{"id":1,"repository_id":2,"path":"a\"b","current_revision":null,"file_size":0,"is_deleted":false,"created_at":"","updated_at":""},)"
      R"({"id":2,"repository_id":2,"path":"gone","file_size":5,"is_deleted":true,"created_at":"","updated_at":""},)"
      R"({"id":3,"repository_id":2,"path":"c","current_revision":4,"file_size":9,"is_deleted":false,"created_at":"","updated_at":""}])");
  ASSERT_TRUE(files) << files.error().message;
  // Three files give two rows, as the deleted one is dropped. A null revision becomes version 0.
  // The first file has both a null revision and size 0 and its size is written as null, while the
  // last keeps its 4 and 9.
  EXPECT_EQ(reply_file_entry_list(server_files_to_entries(**files)),
            R"([{"path":"a\"b","status":"tracked","sync_status":"","is_locked":false,"locked_by":null,"version":0,"modified":false,"file_size":null,"last_modified":null},)"
            R"({"path":"c","status":"tracked","sync_status":"","is_locked":false,"locked_by":null,"version":4,"modified":false,"file_size":9,"last_modified":null}])");
  EXPECT_THAT(read_server_file_info_list(R"([{"id":1,"repository_id":2,"path":"p","file_size":0,"created_at":"","updated_at":""}])")
                  .error().message, HasSubstr("missing field `is_deleted`"));
  // A null list reads successfully as an empty optional, so the caller has to supply the empty
  // list that is written as [].
  EXPECT_EQ(reply_history_entry_list(read_json<OptionalList<HistoryEntry>>("null").value().value_or(std::vector<HistoryEntry>{})), "[]");
}

TEST(FileRecords, DefaultsOptionalsAndTypes) {
  EXPECT_TRUE(read_json<std::optional<CommitResult>>(R"({"commit_hash":"h","files_committed":1})").value()->revisions.empty());
  EXPECT_FALSE(read_json<std::optional<CommitResult>>(R"({"commit_hash":"h","files_committed":1,"revisions":null})"));
  EXPECT_TRUE(read_json<std::optional<CommitResult>>(R"(["h",1])"));
  EXPECT_FALSE(read_json<std::optional<CommitResult>>(R"({"commit_hash":"h","files_committed":-1})"));
  EXPECT_THAT(read_json<OptionalList<SyncChangeInfo>>(R"([["p",3]])").error().message,
              HasSubstr("invalid length 2, expected struct SyncChangeInfo with 3 elements"));
  EXPECT_FALSE(read_json<OptionalList<ServerLockInfo>>(R"([{"id":5,"file_id":1,"file_path":"p","user_id":1,"username":"u","acquired_at":"","expires_at":""}])"));
  EXPECT_TRUE(read_json<OptionalList<ServerFileStatus>>(R"([{"path":"p","state":"s","current_revision":null}])"));
  // The object above may leave out its trailing fields, but the array form must fill all six
  // places, even with null.
  EXPECT_THAT(read_json<OptionalList<ServerFileStatus>>(R"([["p","s",null,null,null]])").error().message,
              HasSubstr("invalid length 5, expected struct ServerFileStatus with 6 elements"));
  EXPECT_THAT(read_json<std::optional<CheckChunksResponse>>("[]").error().message,
              HasSubstr("invalid length 0, expected struct CheckChunksResponse with 1 element"));
  EXPECT_FALSE(read_json<std::optional<CheckChunksResponse>>(R"({"existing":null})"));
  // The read itself succeeds here; it is the optional inside the result that is empty. An empty
  // array, by contrast, is an error.
  EXPECT_FALSE(read_json<std::optional<CheckChunksResponse>>("null").value());
  // A repeated field name in a record is an error, unlike a repeated key in the snapshot map
  // further down, where the last value wins.
  EXPECT_THAT(read_json<OptionalList<HistoryEntry>>(R"([{"commit_hash":"a","commit_hash":"b"}])").error().message,
              HasSubstr("duplicate field `commit_hash`"));
  EXPECT_TRUE(read_json<Unit>("null"));
  EXPECT_FALSE(read_json<Unit>("{}"));
}

// A defaulted field cut off the end of the array form counts as read: the
// length reported is the position of the required field the array lacks.
TEST(BinariesRecords, AShortArrayNamesThePositionOfTheMissingRequiredField) {
  struct Row {
    const char* text;
    const char* message;  // empty: reads
  };
  // Places count from 0. With three elements, place 3 is missing but defaulted, so it counts as
  // read and the error names place 4, giving the same length as the four-element row. Seven
  // elements likewise pass over place 7 and report 8. With two elements, place 2 is itself
  // required, so the length stays 2.
  const Row rows[] = {
      {R"([1,"h","p"])", "invalid length 4, expected struct EditorBinariesInfo with 9 elements"},
      {R"([1,"h","p","5.4"])", "invalid length 4, expected struct EditorBinariesInfo with 9 elements"},
      {R"([1,"h","p","5.4",[],0,0])", "invalid length 8, expected struct EditorBinariesInfo with 9 elements"},
      {R"([1,"h","p","5.4",[],0,0,{"a":1}])", "invalid length 8, expected struct EditorBinariesInfo with 9 elements"},
      {R"([1,"h"])", "invalid length 2, expected struct EditorBinariesInfo with 9 elements"},
      {R"([1,"h","p","5.4",[],0,0,null,true])", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto info = read_json<EditorBinariesInfo>(row.text);
    if (*row.message == '\0') {
      EXPECT_TRUE(info) << info.error().message;
    } else {
      ASSERT_FALSE(info);
      EXPECT_THAT(info.error().message, HasSubstr(row.message));
    }
  }
}

TEST(LocalStateRecords, UploadStatusForms) {
  struct Row {
    const char* text;
    bool ok;
    const char* message;
  };
  // A variant without data may be a bare string or a single-key object holding null. `Failed`
  // carries text, so it needs the object form and the bare name is an "invalid type". Variant
  // names are case-sensitive, and an object with two keys is refused even when both names are
  // known.
  const Row rows[] = {
      {R"("Uploading")", true, ""},
      {R"({"Failed":"disk full"})", true, ""},
      {R"({"Pending":null})", true, ""},
      {R"("Failed")", false, "invalid type"},
      {R"("pending")", false,
       "unknown variant `pending`, expected one of `Pending`, `Chunking`, `Uploading`, `Ready`, `Completed`, `Failed`"},
      {R"({"Pending":1})", false, "expected unit"},
      {R"({"Failed":"x","Ready":null})", false, "single-key"},
      {"7", false, "invalid type"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto status = read_json<FileUploadStatus>(row.text);
    EXPECT_EQ(status.has_value(), row.ok);
    if (!status) {
      EXPECT_THAT(status.error().message, HasSubstr(row.message));
    }
  }
  EXPECT_EQ(read_json<FileUploadStatus>(R"({"Failed":"disk full"})").value(), FileUploadStatus::failed("disk full"));
  EXPECT_EQ(to_json(FileUploadStatus::failed("x")), R"({"Failed":"x"})");
  // A default-constructed status is `Pending`, and a variant without data is written as the bare
  // string, not as an object.
  EXPECT_EQ(to_json(FileUploadStatus{}), R"("Pending")");
}

TEST(LocalStateRecords, SnapshotsAndUploadStates) {
  // The key "a" appears twice and the later value replaces the earlier one. That value is an array
  // of two, so `revision` takes its default of 0, giving {2, 3, 0}. The negative `mtime_ms`
  // doesn't make the read fail, whereas a negative `size` does below.
  auto snaps = read_file_snapshot(R"({"a":{"size":1,"mtime_ms":-1},"a":[2,3]})");
  ASSERT_TRUE(snaps) << snaps.error().message;
  EXPECT_EQ(snaps->at("a"), (FileSnapshot{2, 3, 0}));
  EXPECT_FALSE(read_file_snapshot(R"({"a":{"size":1,"mtime_ms":1,"revision":null}})"));
  EXPECT_FALSE(read_file_snapshot(R"({"a":{"size":-1,"mtime_ms":1}})"));
  auto states = read_file_upload_state_list(
      R"([{"path":"p","total_chunks":1,"chunk_hashes":[],"chunk_offsets":[],"chunk_sizes":[],"uploaded_chunks":["h","h"],"status":"Ready"}])");
  ASSERT_TRUE(states) << states.error().message;
  // The hash "h" is listed twice but kept once, so the size counts distinct chunks, not entries in
  // the text.
  EXPECT_EQ((*states)[0].uploaded_chunks.size(), 1u);
  EXPECT_THAT(read_file_upload_state_list(R"([{"path":"p","total_chunks":1,"chunk_hashes":[],"chunk_offsets":[],"chunk_sizes":[],"status":"Ready"}])")
                  .error().message, HasSubstr("missing field `uploaded_chunks`"));
  // A plain vector doesn't accept null as an empty list; that leniency belongs to `OptionalList`
  // and to the repository list reader.
  EXPECT_FALSE(read_json<std::vector<SyncedRevision>>("null"));
  EXPECT_TRUE(read_json<std::vector<SyncedRevision>>("[]").value().empty());
}

}  // namespace
}  // namespace quarvell::records
