// Comments and reviews of commits, the user picker of the activity views,
// watches and notifications, and the activity views: one row each.
#include "commands/server_rows.h"
#include "records/collab_records.h"

namespace quarvell::commands::server {

namespace {

using namespace records;

// Each row ties a command name to its endpoint, the arguments a caller passes and the shape of the
// reply. In query and keys the first text is the server's name and the second the argument's, so
// renaming an argument means changing it in args and in those pairs. The repoId argument stands in
// neither list. Defaults are written as JSON text: add_watch without notifyOn takes the list
// holding just "checkin", and get_timeline without page and pageSize asks for page=1 and
// page_size=20. Rows with a Complete body also carry keys, listed in alphabetical order of the
// server's names.
const CommandSpec kCollaborationCommands[] = {
    {.name = "list_comments",
     .endpoint = E::Comments,
     .args = {id("repoId"), text("commitHash")},
     .query = {{"commit_hash", "commitHash"}},
     .reply = list<CommentInfo>},
    {.name = "create_comment",
     .endpoint = E::CommentCreate,
     .args = {id("repoId"), text("commitHash"), text("body"), optional(text("filePath")), optional(id("parentId"))},
     .body = BodyStyle::Complete,
     .keys = {{"body", "body"}, {"commit_hash", "commitHash"}, {"file_path", "filePath"}, {"parent_id", "parentId"}},
     .reply = record<CommentInfo>},
    {.name = "list_reviews",
     .endpoint = E::Reviews,
     .args = {id("repoId"), text("commitHash")},
     .query = {{"commit_hash", "commitHash"}},
     .reply = list<ReviewInfo>},
    {.name = "submit_review",
     .endpoint = E::ReviewSubmit,
     .args = {id("repoId"), text("commitHash"), text("status"), optional(text("comment"))},
     .body = BodyStyle::Complete,
     .keys = {{"comment", "comment"}, {"commit_hash", "commitHash"}, {"status", "status"}},
     .reply = record<ReviewInfo>},
    {.name = "list_users_simple",
     .endpoint = E::TasksAssignableUsers,
     .args = {id("repoId")},
     .reply = list<SimpleUserInfo>},
    {.name = "list_watches",
     .endpoint = E::Watches,
     .args = {id("repoId")},
     .reply = list<WatchEntry>},
    {.name = "add_watch",
     .endpoint = E::WatchAdd,
     .args = {id("repoId"), text("pathPattern"), optional(texts("notifyOn"), R"(["checkin"])")},
     .body = BodyStyle::Complete,
     .keys = {{"notify_on", "notifyOn"}, {"path_pattern", "pathPattern"}},
     .reply = record<WatchEntry>},
    {.name = "remove_watch",
     .endpoint = E::WatchRemove,
     .args = {id("repoId"), id("watchId")},
     .reply = nothing},
    {.name = "list_notifications",
     .endpoint = E::Notifications,
     .args = {optional(id("limit"), "50"), optional(id("offset"), "0"), optional(flag("unreadOnly"), "false")},
     .query = {{"limit", "limit"}, {"offset", "offset"}, {"unread_only", "unreadOnly"}},
     .reply = list<NotificationInfo>},
    {.name = "unread_notification_count", .endpoint = E::NotificationsCount, .reply = record<UnreadCount>},
    {.name = "mark_notifications_read",
     .endpoint = E::NotificationsRead,
     .args = {ids("notificationIds")},
     .body = BodyStyle::Complete,
     .keys = {{"notification_ids", "notificationIds"}},
     .reply = nothing},
    {.name = "get_activity_dashboard",
     .endpoint = E::FilesActivity,
     .args = {id("repoId")},
     .reply = record<ActivityDashboard>},
    {.name = "get_heatmap",
     .endpoint = E::FilesHeatmapSince,
     .args = {id("repoId"), optional(text("since"))},
     .query = {{"since", "since"}},
     .reply = list<HeatmapEntry>},
    {.name = "get_activity_calendar",
     .endpoint = E::FilesActivityCalendar,
     .args = {id("repoId"), optional(text("since")), optional(text("user"))},
     .query = {{"since", "since"}, {"user", "user"}},
     .reply = list<CalendarEntry>},
    {.name = "get_timeline",
     .endpoint = E::FilesTimeline,
     .args = {id("repoId"), optional(text("user")), optional(text("pathPrefix")), optional(id("page"), "1"),
              optional(id("pageSize"), "20")},
     .query = {{"page", "page"}, {"page_size", "pageSize"}, {"user", "user"}, {"path_prefix", "pathPrefix"}},
     .reply = record<TimelineResponse>},
};

}  // namespace

// The table sits in an unnamed namespace, so code in other files reaches the rows through this
// function. The span takes its length from the array, which means a row added above is covered
// with no count to keep in step. Nothing is copied: the span refers to the array itself, whose
// static storage lasts until the program ends, so a caller may keep it. The rows are const, and
// callers cannot alter them through it.
std::span<const CommandSpec> collaboration_commands() { return kCollaborationCommands; }

}  // namespace quarvell::commands::server
