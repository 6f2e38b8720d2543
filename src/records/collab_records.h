// Records of the collaboration screens: the task board (columns, comments,
// attachments; cards and their users are in server_records.h), comments
// and reviews of commits, watches, notifications and the activity views.
// The client reads them from a reply's `data` and writes them back to the
// page unchanged: keys in declaration order, an absent optional as null,
// members the server adds dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/json_value.h"
#include "records/record.h"
#include "records/server_records.h"

namespace quarvell::records {

// One column of the board. Equality compares all five members, so a column that has merely moved
// to another position no longer equals its former self. The two flags are independent: nothing in
// this type stops a column from carrying both.
struct TaskColumnInfo {
  std::int64_t id = 0;
  std::string name;
  std::int32_t position = 0;
  bool is_review_target = false;
  bool is_done = false;
  bool operator==(const TaskColumnInfo&) const = default;
};

// Columns and cards arrive as two flat lists side by side, with no card nested inside its column.
// Equality is sensitive to order: the same columns listed in another order make a different board.
struct BoardInfo {
  std::vector<TaskColumnInfo> columns;
  std::vector<TaskCardInfo> tasks;
  bool operator==(const BoardInfo&) const = default;
};

// Carries no task id, so code that holds a comment must keep track of the task it was read for.
struct TaskCommentInfo {
  std::int64_t id = 0;
  std::int64_t author_id = 0;
  std::string author_name;
  std::string body;
  std::string created_at;
  bool operator==(const TaskCommentInfo&) const = default;
};

// Describes an attachment without its content. The type does not limit is_cover to one attachment
// of a list, so a reader of the list has to cope with none or several.
struct AttachmentInfo {
  std::int64_t id = 0;
  std::string filename;
  std::string mime;
  std::int64_t size = 0;
  bool is_cover = false;
  bool operator==(const AttachmentInfo&) const = default;
};

// A comment on a commit. Both optionals keep "not there" apart from a real value: a missing
// file_path goes out as null while an empty one goes out as "", and a missing parent_id is null,
// not 0. Test has_value() instead of comparing with the default.
struct CommentInfo {
  std::int64_t id = 0;
  std::int64_t repository_id = 0;
  std::string commit_hash;
  std::optional<std::string> file_path;
  std::int64_t author_id = 0;
  std::string author_name;
  std::string body;
  std::optional<std::int64_t> parent_id;
  std::string created_at;
  std::string updated_at;
  bool operator==(const CommentInfo&) const = default;
};

// The status stays plain text with no enumeration behind it, so a value unknown to this client is
// carried through and not refused here. A review without a comment has null there, which differs
// from an empty comment.
struct ReviewInfo {
  std::int64_t id = 0;
  std::int64_t repository_id = 0;
  std::string commit_hash;
  std::int64_t reviewer_id = 0;
  std::string reviewer_name;
  std::string status;
  std::optional<std::string> comment;
  std::string created_at;
  std::string updated_at;
  bool operator==(const ReviewInfo&) const = default;
};

// The users a task may be assigned to, as the permission editor's lookup
// sees them; written exactly like `TaskUser`.
struct SimpleUserInfo {
  std::int64_t id = 0;
  std::string username;
  bool operator==(const SimpleUserInfo&) const = default;
};

// The pattern and the event names are only carried here, not interpreted. As a vector, notify_on
// keeps its order and any duplicates, and both count in equality.
struct WatchEntry {
  std::int64_t id = 0;
  std::int64_t user_id = 0;
  std::int64_t repository_id = 0;
  std::string path_pattern;
  std::vector<std::string> notify_on;
  std::string created_at;
  bool operator==(const WatchEntry&) const = default;
};

// The event type is free text and details has no fixed shape, so code that looks into details must
// check for its presence first and then for the kind of value it holds.
struct NotificationInfo {
  std::int64_t id = 0;
  std::int64_t user_id = 0;
  std::int64_t repository_id = 0;
  std::string event_type;
  std::string message;
  // The exception to declaration order: {"b":1,"a":2} is written as {"a":2,"b":1}.
  std::optional<JsonValue> details;  // objects written with sorted keys
  bool is_read = false;
  std::string created_at;
  bool operator==(const NotificationInfo&) const = default;
};

// A lone number still travels as an object, {"count":3}. Its RecordDef is written by hand at the
// end of the file, so a change here has to be repeated there.
struct UnreadCount {
  std::int64_t count = 0;
  bool operator==(const UnreadCount&) const = default;
};

// Gives the number of files but not their paths; TimelineCommit has the same five members and adds
// the list.
struct RecentCheckin {
  std::string commit_hash;
  std::string username;
  std::string message;
  std::int64_t file_count = 0;
  std::string created_at;
  bool operator==(const RecentCheckin&) const = default;
};

// Both times are strings, not DateTime, so they are neither checked as dates nor rewritten in UTC.
// Whether a lock has expired cannot be told by comparing the texts when their offsets differ;
// parse them first.
struct ActiveLockEntry {
  std::string path;
  std::string username;
  std::string locked_at;
  std::string expires_at;
  bool operator==(const ActiveLockEntry&) const = default;
};

struct ActiveUserEntry {
  std::string username;
  std::int64_t commit_count = 0;
  std::string last_activity;
  bool operator==(const ActiveUserEntry&) const = default;
};

// Three independent lists in one reply, any of which may be empty.
struct ActivityDashboard {
  std::vector<RecentCheckin> recent_checkins;
  std::vector<ActiveLockEntry> active_locks;
  std::vector<ActiveUserEntry> active_users;
  bool operator==(const ActivityDashboard&) const = default;
};

struct HeatmapEntry {
  std::string path_prefix;
  std::int64_t change_count = 0;
  bool operator==(const HeatmapEntry&) const = default;
};

struct CalendarEntry {
  std::string date;
  std::int64_t count = 0;
  bool operator==(const CalendarEntry&) const = default;
};

// file_count is a member of its own and is not derived from files.size(); nothing here makes the
// two agree, so do not compute one from the other.
struct TimelineCommit {
  std::string commit_hash;
  std::string username;
  std::string message;
  std::int64_t file_count = 0;
  std::string created_at;
  std::vector<std::string> files;
  bool operator==(const TimelineCommit&) const = default;
};

// One page of a longer list: total is read from the reply and need not equal commits.size(). The
// type does not fix whether pages count from 0 or 1.
struct TimelineResponse {
  std::vector<TimelineCommit> commits;
  std::int64_t total = 0;
  std::int64_t page = 0;
  std::int64_t page_size = 0;
  bool operator==(const TimelineResponse&) const = default;
};


// The definitions from here on repeat the members of their structs in the same order. A member
// that is added, renamed or moved must be changed in both places, since the struct alone does not
// tell the codec its keys.
QUARVELL_RECORD(TaskColumnInfo, QUARVELL_FIELD(TaskColumnInfo, id), QUARVELL_FIELD(TaskColumnInfo, name),
                QUARVELL_FIELD(TaskColumnInfo, position), QUARVELL_FIELD(TaskColumnInfo, is_review_target),
                QUARVELL_FIELD(TaskColumnInfo, is_done));
// The elements are records themselves: columns use the definition just above, tasks the one for
// TaskCardInfo. Keep element definitions ahead of the records that contain them.
QUARVELL_RECORD(BoardInfo, QUARVELL_FIELD(BoardInfo, columns), QUARVELL_FIELD(BoardInfo, tasks));
QUARVELL_RECORD(TaskCommentInfo, QUARVELL_FIELD(TaskCommentInfo, id), QUARVELL_FIELD(TaskCommentInfo, author_id),
                QUARVELL_FIELD(TaskCommentInfo, author_name), QUARVELL_FIELD(TaskCommentInfo, body),
                QUARVELL_FIELD(TaskCommentInfo, created_at));
QUARVELL_RECORD(AttachmentInfo, QUARVELL_FIELD(AttachmentInfo, id), QUARVELL_FIELD(AttachmentInfo, filename),
                QUARVELL_FIELD(AttachmentInfo, mime), QUARVELL_FIELD(AttachmentInfo, size),
                QUARVELL_FIELD(AttachmentInfo, is_cover));
// All ten keys are written even for a top-level comment on a whole commit; file_path and parent_id
// are then null.
QUARVELL_RECORD(CommentInfo, QUARVELL_FIELD(CommentInfo, id), QUARVELL_FIELD(CommentInfo, repository_id),
                QUARVELL_FIELD(CommentInfo, commit_hash), QUARVELL_FIELD(CommentInfo, file_path),
                QUARVELL_FIELD(CommentInfo, author_id), QUARVELL_FIELD(CommentInfo, author_name),
                QUARVELL_FIELD(CommentInfo, body), QUARVELL_FIELD(CommentInfo, parent_id),
                QUARVELL_FIELD(CommentInfo, created_at), QUARVELL_FIELD(CommentInfo, updated_at));
QUARVELL_RECORD(ReviewInfo, QUARVELL_FIELD(ReviewInfo, id), QUARVELL_FIELD(ReviewInfo, repository_id),
                QUARVELL_FIELD(ReviewInfo, commit_hash), QUARVELL_FIELD(ReviewInfo, reviewer_id),
                QUARVELL_FIELD(ReviewInfo, reviewer_name), QUARVELL_FIELD(ReviewInfo, status),
                QUARVELL_FIELD(ReviewInfo, comment), QUARVELL_FIELD(ReviewInfo, created_at),
                QUARVELL_FIELD(ReviewInfo, updated_at));
QUARVELL_RECORD(SimpleUserInfo, QUARVELL_FIELD(SimpleUserInfo, id), QUARVELL_FIELD(SimpleUserInfo, username));
QUARVELL_RECORD(WatchEntry, QUARVELL_FIELD(WatchEntry, id), QUARVELL_FIELD(WatchEntry, user_id),
                QUARVELL_FIELD(WatchEntry, repository_id), QUARVELL_FIELD(WatchEntry, path_pattern),
                QUARVELL_FIELD(WatchEntry, notify_on), QUARVELL_FIELD(WatchEntry, created_at));
QUARVELL_RECORD(NotificationInfo, QUARVELL_FIELD(NotificationInfo, id), QUARVELL_FIELD(NotificationInfo, user_id),
                QUARVELL_FIELD(NotificationInfo, repository_id), QUARVELL_FIELD(NotificationInfo, event_type),
                QUARVELL_FIELD(NotificationInfo, message), QUARVELL_FIELD(NotificationInfo, details),
                QUARVELL_FIELD(NotificationInfo, is_read), QUARVELL_FIELD(NotificationInfo, created_at));
QUARVELL_RECORD(RecentCheckin, QUARVELL_FIELD(RecentCheckin, commit_hash), QUARVELL_FIELD(RecentCheckin, username),
                QUARVELL_FIELD(RecentCheckin, message), QUARVELL_FIELD(RecentCheckin, file_count),
                QUARVELL_FIELD(RecentCheckin, created_at));
QUARVELL_RECORD(ActiveLockEntry, QUARVELL_FIELD(ActiveLockEntry, path), QUARVELL_FIELD(ActiveLockEntry, username),
                QUARVELL_FIELD(ActiveLockEntry, locked_at), QUARVELL_FIELD(ActiveLockEntry, expires_at));
QUARVELL_RECORD(ActiveUserEntry, QUARVELL_FIELD(ActiveUserEntry, username),
                QUARVELL_FIELD(ActiveUserEntry, commit_count), QUARVELL_FIELD(ActiveUserEntry, last_activity));
// Builds on the three element records defined above it.
QUARVELL_RECORD(ActivityDashboard, QUARVELL_FIELD(ActivityDashboard, recent_checkins),
                QUARVELL_FIELD(ActivityDashboard, active_locks), QUARVELL_FIELD(ActivityDashboard, active_users));
QUARVELL_RECORD(HeatmapEntry, QUARVELL_FIELD(HeatmapEntry, path_prefix), QUARVELL_FIELD(HeatmapEntry, change_count));
QUARVELL_RECORD(CalendarEntry, QUARVELL_FIELD(CalendarEntry, date), QUARVELL_FIELD(CalendarEntry, count));
QUARVELL_RECORD(TimelineCommit, QUARVELL_FIELD(TimelineCommit, commit_hash), QUARVELL_FIELD(TimelineCommit, username),
                QUARVELL_FIELD(TimelineCommit, message), QUARVELL_FIELD(TimelineCommit, file_count),
                QUARVELL_FIELD(TimelineCommit, created_at), QUARVELL_FIELD(TimelineCommit, files));
QUARVELL_RECORD(TimelineResponse, QUARVELL_FIELD(TimelineResponse, commits), QUARVELL_FIELD(TimelineResponse, total),
                QUARVELL_FIELD(TimelineResponse, page), QUARVELL_FIELD(TimelineResponse, page_size));

// One field, and the array form names it "struct UnreadCount with 1 elements".
template <>
struct RecordDef<UnreadCount> {
  // Spelled out by hand because it is the name that appears in the quoted error text.
  static constexpr std::string_view name = "UnreadCount";
  // Keeps the plural in that text although the count is one.
  static constexpr bool plural_elements = true;
  // A tuple with a single field; a second member would be appended here and would change the count
  // in the error text too.
  static auto fields() { return std::tuple{QUARVELL_FIELD(UnreadCount, count)}; }
};


}  // namespace quarvell::records
