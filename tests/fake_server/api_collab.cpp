// Comments and reviews of commits, watches, notifications and the
// activity views (counted from the repository's commits and locks).
#include <algorithm>

#include "fake_server/api_common.h"
#include "fake_server/collab.h"
#include "fake_server/collab_world.h"
#include "fake_server/json_field.h"

namespace quarvell::fake_server::detail {
namespace {

// Answers the collaboration and activity endpoints of the fake server out of in-memory state. A
// handler receives a Call, resolves the repository where the route names one, checks its input,
// and then reads or changes the CollabWorld that collab_of returns, or derives a view from the
// repository's commits and locks. The *_json helpers turn records into reply objects, which go out
// through Response::envelope. Comments, reviews, watches and notifications take their ids from one
// shared counter, next_id. No handler creates a notification: add_notification puts them in from
// outside, and the handlers list, count and mark them.
Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json optional_json(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

Json comment_json(const World& world, const CommitComment& c) {
  Json j;
  j["id"] = c.id;
  j["repository_id"] = c.repository_id;
  j["commit_hash"] = c.commit_hash;
  j["file_path"] = optional_json(c.file_path);
  j["author_id"] = c.author_id;
  j["author_name"] = username_of(world, c.author_id);
  j["body"] = c.body;
  j["parent_id"] = optional_json(c.parent_id);
  j["created_at"] = c.created_at;
  // The handlers here add and list comments but never edit them, so the creation time serves for
  // both fields.
  j["updated_at"] = c.created_at;
  return j;
}

Json review_json(const World& world, const Review& r) {
  Json j;
  j["id"] = r.id;
  j["repository_id"] = r.repository_id;
  j["commit_hash"] = r.commit_hash;
  j["reviewer_id"] = r.reviewer_id;
  j["reviewer_name"] = username_of(world, r.reviewer_id);
  j["status"] = r.status;
  j["comment"] = optional_json(r.comment);
  j["created_at"] = r.created_at;
  j["updated_at"] = r.updated_at;
  return j;
}

Json watch_json(const Watch& w) {
  return {{"id", w.id},
          {"user_id", w.user_id},
          {"repository_id", w.repository_id},
          {"path_pattern", w.path_pattern},
          {"notify_on", w.notify_on},
          {"created_at", w.created_at}};
}

Json notification_json(const Notification& n) {
  Json j;
  j["id"] = n.id;
  j["user_id"] = n.user_id;
  j["repository_id"] = n.repository_id;
  j["event_type"] = n.event_type;
  j["message"] = n.message;
  // details_json holds JSON text, which is parsed so that the reply carries a nested value and not
  // a quoted string. It must be well formed, because this form of parse throws on bad text.
  // Without details the key is left out altogether, unlike the optional fields of comments and
  // reviews, which are sent as null.
  if (n.details_json) j["details"] = Json::parse(*n.details_json);
  j["is_read"] = n.is_read;
  j["created_at"] = n.created_at;
  return j;
}

// An absent parameter gives the fallback, while one that is present but empty gives the empty
// text. A handler that must tell the two apart asks has_query as well.
std::string query_text(const Call& call, const std::string& key, const std::string& fallback = {}) {
  const auto found = call.request.query.find(key);
  return found == call.request.query.end() ? fallback : found->second;
}

bool has_query(const Call& call, const std::string& key) { return call.request.query.contains(key); }

Response list_comments(Call& call) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  if (!has_query(call, "commit_hash")) return bad_request("commit_hash is required");
  const std::string hash = query_text(call, "commit_hash");
  Json list = Json::array();
  // Both conditions are needed: the comments of all repositories share one list, so the hash alone
  // could match a commit of another repository. The reply keeps the order in which comments were
  // added.
  for (const CommitComment& comment : collab_of(call.world).comments)
    if (comment.repository_id == repo->id && comment.commit_hash == hash)
      list.push_back(comment_json(call.world, comment));
  return Response::envelope(list.dump());
}

Response create_comment(Call& call) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  const auto body = json_object_body(call.request);
  if (!body || !field(*body, "body").is_string() || !field(*body, "commit_hash").is_string())
    return bad_request("Expected body and commit_hash");
  const Json& path = field(*body, "file_path");
  const Json& parent = field(*body, "parent_id");
  // All checks come before next_id is advanced, so a rejected request neither stores a comment nor
  // uses up an id.
  if (!path.is_null() && !path.is_string()) return bad_request("file_path must be text or null");
  if (!parent.is_null() && !parent.is_number_integer()) return bad_request("parent_id must be an integer or null");
  CollabWorld& collab = collab_of(call.world);
  CommitComment comment;
  // The counter is shared with reviews, watches and notifications: if this comment takes 7, a
  // watch added next gets 8. Ids are therefore unique across the four kinds but not consecutive
  // within one.
  comment.id = collab.next_id++;
  comment.repository_id = repo->id;
  comment.commit_hash = field(*body, "commit_hash").get<std::string>();
  if (path.is_string()) comment.file_path = path.get<std::string>();
  comment.author_id = call.user->id;
  comment.body = field(*body, "body").get<std::string>();
  if (parent.is_number_integer()) comment.parent_id = parent.get<std::int64_t>();
  comment.created_at = call.world.now_text_locked();
  collab.comments.push_back(comment);
  return Response::envelope(comment_json(call.world, comment).dump());
}

Response list_reviews(Call& call) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  if (!has_query(call, "commit_hash")) return bad_request("commit_hash is required");
  const std::string hash = query_text(call, "commit_hash");
  Json list = Json::array();
  // At most one entry per reviewer appears here for a commit, because submit_review updates an
  // existing review in place.
  for (const Review& review : collab_of(call.world).reviews)
    if (review.repository_id == repo->id && review.commit_hash == hash)
      list.push_back(review_json(call.world, review));
  return Response::envelope(list.dump());
}

// One review per reviewer and commit: a second one replaces the verdict.
Response submit_review(Call& call) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  const auto body = json_object_body(call.request);
  if (!body || !field(*body, "status").is_string() || !field(*body, "commit_hash").is_string())
    return bad_request("Expected status and commit_hash");
  const Json& comment = field(*body, "comment");
  if (!comment.is_null() && !comment.is_string()) return bad_request("comment must be text or null");
  CollabWorld& collab = collab_of(call.world);
  const std::string hash = field(*body, "commit_hash").get<std::string>();
  const std::string now = call.world.now_text_locked();
  // Repository, commit and reviewer together form the key of a review. All three have to match, or
  // one user's verdict would overwrite that of another user or another commit.
  auto found = std::find_if(collab.reviews.begin(), collab.reviews.end(), [&](const Review& r) {
    return r.repository_id == repo->id && r.commit_hash == hash && r.reviewer_id == call.user->id;
  });
  // Only a first review gets an id and a created_at. A later one from the same reviewer keeps
  // both, and changes just the status, the comment and updated_at below.
  if (found == collab.reviews.end()) {
    Review review;
    review.id = collab.next_id++;
    review.repository_id = repo->id;
    review.commit_hash = hash;
    review.reviewer_id = call.user->id;
    review.created_at = now;
    collab.reviews.push_back(review);
    // push_back may move the elements and invalidates the end iterator, so found has to be set
    // again before it is used below.
    found = collab.reviews.end() - 1;
  }
  found->status = field(*body, "status").get<std::string>();
  // The comment is replaced along with the status: sending null clears the text of the earlier
  // review and does not keep it.
  found->comment = comment.is_string() ? std::optional(comment.get<std::string>()) : std::nullopt;
  found->updated_at = now;
  return Response::envelope(review_json(call.world, *found).dump());
}

Response list_watches(Call& call) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  Json list = Json::array();
  for (const auto& [id, watch] : collab_of(call.world).watches)
    if (watch.repository_id == repo->id && watch.user_id == call.user->id) list.push_back(watch_json(watch));
  return Response::envelope(list.dump());
}

Response add_watch(Call& call) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  const auto body = json_object_body(call.request);
  if (!body || !field(*body, "path_pattern").is_string() || !field(*body, "notify_on").is_array())
    return bad_request("Expected path_pattern and notify_on");
  CollabWorld& collab = collab_of(call.world);
  Watch watch;
  watch.id = collab.next_id++;
  watch.user_id = call.user->id;
  watch.repository_id = repo->id;
  watch.path_pattern = field(*body, "path_pattern").get<std::string>();
  for (const Json& kind : field(*body, "notify_on")) {
    // The watch is stored only after this loop, so a list with a non-text entry adds nothing,
    // although its id has been used up. An empty list passes and gives a watch with no kinds.
    if (!kind.is_string()) return bad_request("notify_on must hold texts");
    watch.notify_on.push_back(kind.get<std::string>());
  }
  watch.created_at = call.world.now_text_locked();
  collab.watches[watch.id] = watch;
  return Response::envelope(watch_json(watch).dump());
}

Response remove_watch(Call& call) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  const auto id = parse_int(call.params.at("watch"));
  auto& watches = collab_of(call.world).watches;
  // An id that is not a number is treated like one that does not exist: both end up as end() and
  // get the same 404.
  const auto found = id ? watches.find(*id) : watches.end();
  // The end() test must come first, since the other two read through found. A watch of another
  // user or repository is answered as missing, so the reply does not reveal that it exists.
  if (found == watches.end() || found->second.user_id != call.user->id || found->second.repository_id != repo->id)
    return not_found("Watch");
  watches.erase(found);
  return done();
}

Response list_notifications(Call& call) {
  // The defaults are given as text, so that absent and sent values pass through the same parsing
  // and range checks.
  const auto limit = parse_int(query_text(call, "limit", "50"));
  const auto offset = parse_int(query_text(call, "offset", "0"));
  const std::string unread = query_text(call, "unread_only", "false");
  if (!limit || !offset || *limit < 0 || *offset < 0 || (unread != "true" && unread != "false"))
    return bad_request("limit, offset and unread_only must be counts and a boolean");
  Json list = Json::array();
  std::int64_t skipped = 0;
  for (const auto& [id, n] : collab_of(call.world).notifications) {
    // Entries of other users, and read ones when unread_only is set, are dropped before the offset
    // is counted. Offset and limit thus apply to the filtered list.
    if (n.user_id != call.user->id || (unread == "true" && n.is_read)) continue;
    // With five matching entries, offset 1 and limit 2, the first is skipped, the second and third
    // are listed, and the fourth ends the loop. A limit of 0 gives an empty list.
    if (skipped++ < *offset) continue;
    if (static_cast<std::int64_t>(list.size()) >= *limit) break;
    list.push_back(notification_json(n));
  }
  return Response::envelope(list.dump());
}

Response unread_count(Call& call) {
  // Uses the same test as list_notifications with unread_only=true, but without paging, so the
  // count can exceed the length of a listed page. It covers the user's notifications in all
  // repositories.
  std::int64_t count = 0;
  for (const auto& [id, n] : collab_of(call.world).notifications)
    count += n.user_id == call.user->id && !n.is_read ? 1 : 0;
  return Response::envelope(Json{{"count", count}}.dump());
}

Response mark_read(Call& call) {
  const auto body = json_object_body(call.request);
  if (!body || !field(*body, "notification_ids").is_array()) return bad_request("Expected notification_ids");
  auto& notifications = collab_of(call.world).notifications;
  for (const Json& id : field(*body, "notification_ids")) {
    if (!id.is_number_integer()) return bad_request("notification_ids must be integers");
    const auto found = notifications.find(id.get<std::int64_t>());
    // Ids that are unknown or belong to another user are passed over silently, and the call still
    // succeeds. Marking an entry that is already read changes nothing, so a request can be
    // repeated.
    if (found != notifications.end() && found->second.user_id == call.user->id) found->second.is_read = true;
  }
  return done();
}

Json checkin_json(const Commit& commit) {
  return {{"commit_hash", commit.hash},
          {"username", commit.author},
          {"message", commit.message},
          {"file_count", commit.files.size()},
          {"created_at", commit.created_at}};
}

Response dashboard(Call& call) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  // Done before the locks are read below, so that active_locks shows what is left after pruning.
  call.world.prune_locks_locked(*repo);
  Json data;
  data["recent_checkins"] = Json::array();
  // Commits are stored oldest first, so walking backwards gives the latest ones. With 25 commits
  // the list holds the 25th down to the 6th.
  for (auto it = repo->commits.rbegin(); it != repo->commits.rend() && field(data, "recent_checkins").size() < 20; ++it)
    data["recent_checkins"].push_back(checkin_json(*it));
  data["active_locks"] = Json::array();
  for (const Lock& lock : repo->locks) {
    data["active_locks"].push_back({{"path", lock.path},
                                    {"username", username_of(call.world, lock.user_id)},
                                    {"locked_at", lock.acquired_at},
                                    {"expires_at", lock.expires_at}});
  }
  std::map<std::string, std::pair<std::int64_t, std::string>> users;
  // This walks all commits, not just the 20 listed above, so commit_count is a user's total for
  // the repository.
  for (const Commit& commit : repo->commits) {
    auto& [count, last] = users[commit.author];
    ++count;
    // Times are compared as text, which matches their order in time as long as they share one
    // format. A new map entry starts with an empty text, which sorts before every timestamp, so
    // the first commit always sets it.
    last = std::max(last, commit.created_at);
  }
  data["active_users"] = Json::array();
  for (const auto& [name, activity] : users)
    data["active_users"].push_back({{"username", name}, {"commit_count", activity.first}, {"last_activity", activity.second}});
  return Response::envelope(data.dump());
}

// Changes counted by the first folder of each path.
Response heatmap(Call& call) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  const std::string since = query_text(call, "since");
  std::map<std::string, std::int64_t> counts;
  for (const Commit& commit : repo->commits) {
    // Another comparison of timestamps as text. Without since the bound is empty, no text sorts
    // before it, and every commit is counted.
    if (commit.created_at < since) continue;
    for (const CommitFile& file : commit.files) {
      const std::size_t slash = file.path.find('/');
      // The slash stays in the key: "src/ui/a.cpp" counts under "src/", while "README" at the top
      // level counts under its own name. A commit that touches three files below "src/" adds 3.
      ++counts[slash == std::string::npos ? file.path : file.path.substr(0, slash + 1)];
    }
  }
  Json list = Json::array();
  for (const auto& [prefix, count] : counts) list.push_back({{"path_prefix", prefix}, {"change_count", count}});
  return Response::envelope(list.dump());
}

Response calendar(Call& call) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  const std::string since = query_text(call, "since");
  // Kept apart from the text so that an absent user means everyone, while an empty one is still
  // compared with the author names.
  const bool one_user = has_query(call, "user");
  const std::string user = query_text(call, "user");
  std::map<std::string, std::int64_t> days;
  for (const Commit& commit : repo->commits) {
    if (commit.created_at < since || (one_user && commit.author != user)) continue;
    // The first ten characters of an RFC 3339 time are its date, so commits of one day share a
    // key. Days without commits get no entry, and the map returns the others in ascending order.
    ++days[commit.created_at.substr(0, 10)];
  }
  Json list = Json::array();
  for (const auto& [day, count] : days) list.push_back({{"date", day}, {"count", count}});
  return Response::envelope(list.dump());
}

Response timeline(Call& call) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  // There are no defaults here: a missing parameter becomes an empty text, which parse_int rejects
  // like any other non-number.
  const auto page = parse_int(query_text(call, "page"));
  const auto page_size = parse_int(query_text(call, "page_size"));
  if (!page || !page_size) return bad_request("page and page_size are required");
  const bool one_user = has_query(call, "user");
  const std::string user = query_text(call, "user");
  const std::string prefix = query_text(call, "path_prefix");
  std::vector<const Commit*> matching;
  for (auto it = repo->commits.rbegin(); it != repo->commits.rend(); ++it) {
    if (one_user && it->author != user) continue;
    // The prefix is compared as plain text and not by folder: "src" matches "src2/a" as well,
    // while "src/" does not. An empty prefix also lets through commits without files.
    const bool touches = prefix.empty() || std::any_of(it->files.begin(), it->files.end(), [&](const CommitFile& f) {
                           return f.path.starts_with(prefix);
                         });
    // Pointers avoid copying commits that may fall outside the page. They stay valid because
    // nothing here changes repo->commits.
    if (touches) matching.push_back(&*it);
  }
  Json data;
  data["commits"] = Json::array();
  // The slice is taken from the filtered list. With 45 matches, page 3 of size 20 covers the
  // indexes 40 to 44, and page 4 is empty. Numbers out of range need no check here, because
  // page_slice copes with them.
  const PageSlice slice = page_slice(matching.size(), *page, *page_size);
  for (std::size_t k = slice.first; k < slice.last; ++k) {
    const Commit& commit = *matching[k];
    Json entry = checkin_json(commit);
    entry["files"] = Json::array();
    // Lists every file of the commit, including those outside path_prefix: the prefix selects
    // commits, not files.
    for (const CommitFile& file : commit.files) entry["files"].push_back(file.path);
    data["commits"].push_back(std::move(entry));
  }
  data["total"] = matching.size();
  data["page"] = *page;
  data["page_size"] = *page_size;
  return Response::envelope(data.dump());
}

}  // namespace

// The placeholder names are part of the contract with the handlers: repository_of reads "repo" and
// remove_watch reads "watch" from the call's parameters, so renaming one here means changing the
// reader too.
void add_collab_routes(Router& router) {
  router.add({"GET", "/api/comments/{repo}/comments", Auth::Bearer, list_comments});
  router.add({"POST", "/api/comments/{repo}/comments", Auth::Bearer, create_comment});
  router.add({"GET", "/api/comments/{repo}/reviews", Auth::Bearer, list_reviews});
  router.add({"POST", "/api/comments/{repo}/reviews", Auth::Bearer, submit_review});
  // The fixed paths come before the {repo} patterns they would also match.
  router.add({"GET", "/api/watchlist/notifications/count", Auth::Bearer, unread_count});
  router.add({"POST", "/api/watchlist/notifications/read", Auth::Bearer, mark_read});
  router.add({"GET", "/api/watchlist/notifications", Auth::Bearer, list_notifications});
  router.add({"GET", "/api/watchlist/{repo}/watchlist", Auth::Bearer, list_watches});
  router.add({"POST", "/api/watchlist/{repo}/watchlist", Auth::Bearer, add_watch});
  router.add({"DELETE", "/api/watchlist/{repo}/watchlist/{watch}", Auth::Bearer, remove_watch});
  router.add({"GET", "/api/files/{repo}/activity", Auth::Bearer, dashboard});
  router.add({"GET", "/api/files/{repo}/heatmap", Auth::Bearer, heatmap});
  router.add({"GET", "/api/files/{repo}/activity-calendar", Auth::Bearer, calendar});
  router.add({"GET", "/api/files/{repo}/timeline", Auth::Bearer, timeline});
}

}  // namespace quarvell::fake_server::detail

namespace quarvell::fake_server {

std::int64_t add_notification(State& state, std::int64_t user_id, std::int64_t repository_id,
                              const std::string& event_type, const std::string& message,
                              const std::string& details_json) {
  // Takes the world's mutex itself, since it is called with a State and not from a handler's Call.
  // The lock must be held before collab_of's data and next_id are touched and before
  // now_text_locked is called.
  detail::World& world = state.world();
  std::scoped_lock lock(world.mutex);
  detail::CollabWorld& collab = detail::collab_of(world);
  detail::Notification n;
  n.id = collab.next_id++;
  n.user_id = user_id;
  n.repository_id = repository_id;
  n.event_type = event_type;
  n.message = message;
  // An empty text means no details and leaves the field unset, so the key is missing from the
  // reply. Other text has to be valid JSON, because notification_json parses it when the entry is
  // listed.
  if (!details_json.empty()) n.details_json = details_json;
  n.created_at = world.now_text_locked();
  collab.notifications[n.id] = n;
  return n.id;
}

}  // namespace quarvell::fake_server
