// Task boards: columns, tasks, assignees, file links, task comments,
// attachments and the assignable users.
#include <algorithm>

#include "fake_server/api_common.h"
#include "fake_server/collab.h"
#include "fake_server/collab_world.h"
#include "fake_server/json_field.h"

namespace quarvell::fake_server::detail {
namespace {

Json column_json(const TaskColumn& c) {
  Json j;
  j["id"] = c.id;
  j["name"] = c.name;
  j["position"] = c.position;
  j["is_review_target"] = c.is_review_target;
  j["is_done"] = c.is_done;
  return j;
}

Json card_json(const World& world, const Task& t) {
  Json j;
  j["id"] = t.id;
  j["column_id"] = t.column_id;
  j["title"] = t.title;
  j["description"] = t.description;
  j["priority"] = t.priority;
  j["labels"] = t.labels;
  j["creator_id"] = t.creator_id;
  j["creator_name"] = username_of(world, t.creator_id);
  j["position"] = t.position;
  // An unset due date or cover leaves its key out of the card altogether, rather than writing
  // null.
  if (t.due_date) j["due_date"] = *t.due_date;
  j["origin"] = t.origin;
  Json assignees = Json::array();
  for (const std::int64_t id : t.assignee_ids) assignees.push_back({{"id", id}, {"username", username_of(world, id)}});
  j["assignees"] = std::move(assignees);
  j["asset_links"] = t.asset_links;
  j["commit_links"] = t.commit_links;
  // A card carries only the number of comments; their texts come from list_comments.
  j["comment_count"] = t.comments.size();
  if (t.cover_attachment_id) j["cover_attachment_id"] = *t.cover_attachment_id;
  j["created_at"] = t.created_at;
  j["updated_at"] = t.updated_at;
  return j;
}

Json comment_json(const World& world, const TaskComment& c) {
  return {{"id", c.id},
          {"author_id", c.author_id},
          {"author_name", username_of(world, c.author_id)},
          {"body", c.body},
          {"created_at", c.created_at}};
}

// Whether an attachment is the cover is not stored with it but worked out from the task's
// cover_attachment_id, so at most one attachment of a task reports true. An unset cover compares
// unequal to every id. The task lookup can fail, since delete_task erases the task and not its
// attachments; the flag is then false.
Json attachment_json(const CollabWorld& collab, const Attachment& a) {
  const auto task = collab.tasks.find(a.task_id);
  const bool cover = task != collab.tasks.end() && task->second.cover_attachment_id == a.id;
  return {{"id", a.id}, {"filename", a.filename}, {"mime", a.mime}, {"size", a.bytes->size()}, {"is_cover", cover}};
}

// Gives null for a malformed id, an unknown one and one that belongs to another repository, so
// callers cannot tell these apart and answer "not found" for each. The pointer leads to the stored
// task: writing through it changes the board at once, and it dies when the task is erased.
Task* task_of(Call& call, Repository& repo) {
  const auto id = parse_int(call.params.at("task"));
  if (!id) return nullptr;
  auto& tasks = collab_of(call.world).tasks;
  const auto found = tasks.find(*id);
  return found == tasks.end() || found->second.repository_id != repo.id ? nullptr : &found->second;
}

// The repository check keeps an id from one board from being used on another. Both the column
// routes, through column_param, and the column_id of a task body rely on it.
TaskColumn* column_of(CollabWorld& collab, std::int64_t repo, std::int64_t id) {
  const auto found = collab.columns.find(id);
  return found == collab.columns.end() || found->second.repository_id != repo ? nullptr : &found->second;
}

// Reads the optional members of a task body into the task; the error text
// of the first bad member otherwise.
std::optional<std::string> apply_task_fields(const Json& body, Task& task, CollabWorld& collab) {
  // Fields are written as they are read, so an error can leave earlier ones already changed. With
  // {"title": "A", "labels": "x"} the title is set before the labels are refused. create_task
  // therefore passes a task that is not stored yet, and update_task passes a copy. A missing or
  // null member leaves its field as it was.
  for (const char* key : {"title", "description", "priority", "due_date", "origin"}) {
    // contains() must come first: `body` is const, and the const operator[] of the JSON library
    // may not be used with a key that is absent.
    if (!body.contains(key) || body[key].is_null()) continue;
    if (!body[key].is_string()) return std::string(key) + " must be text";
    const std::string value = body[key].get<std::string>();
    // The key is wrapped in a string_view so that == compares the characters; on two plain char
    // pointers it would compare addresses.
    if (std::string_view(key) == "title") task.title = value;
    else if (std::string_view(key) == "description") task.description = value;
    else if (std::string_view(key) == "priority") task.priority = value;
    else if (std::string_view(key) == "due_date") task.due_date = value;
    else task.origin = value;
  }
  if (body.contains("labels") && !field(body, "labels").is_null()) {
    if (!field(body, "labels").is_array()) return std::string("labels must be a list");
    // A list replaces the old labels as a whole instead of adding to them, so an empty list
    // removes them all.
    task.labels.clear();
    for (const Json& label : field(body, "labels")) {
      if (!label.is_string()) return std::string("labels must be texts");
      task.labels.push_back(label.get<std::string>());
    }
  }
  if (body.contains("column_id") && !field(body, "column_id").is_null()) {
    // Only JSON integers pass: 2.0 and "2" are both refused.
    if (!field(body, "column_id").is_number_integer()) return std::string("column_id must be an integer");
    const auto column = field(body, "column_id").get<std::int64_t>();
    // The column is looked up within task.repository_id, so a caller must set that before calling,
    // as create_task does for its new task.
    if (column_of(collab, task.repository_id, column) == nullptr) return std::string("Unknown column");
    task.column_id = column;
  }
  if (body.contains("position") && !field(body, "position").is_null()) {
    if (!field(body, "position").is_number_integer()) return std::string("position must be an integer");
    task.position = field(body, "position").get<std::int32_t>();
  }
  if (body.contains("assignee_ids") && !field(body, "assignee_ids").is_null()) {
    if (!field(body, "assignee_ids").is_array()) return std::string("assignee_ids must be a list");
    // As with the labels, the new list takes the place of the old one.
    task.assignee_ids.clear();
    for (const Json& id : field(body, "assignee_ids")) {
      if (!id.is_number_integer()) return std::string("assignee_ids must be integers");
      task.assignee_ids.push_back(id.get<std::int64_t>());
    }
  }
  return std::nullopt;
}

Response board(Call& call) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  CollabWorld& collab = collab_of(call.world);
  // The reference leads into the cache itself, and operator[] adds an empty entry on a
  // repository's first read. Assigning to `kept` below is thus what stores the new text.
  CollabWorld::BoardText& kept = collab.board_texts[repo->id];
  // A text kept at version 7 is served for as long as board_version is 7. Empty text marks a board
  // that has not been built yet, as a built one holds at least the two keys.
  if (!kept.text.empty() && kept.version == collab.board_version) return Response::envelope(kept.text);
  // These pointers lead into collab.columns, which must not be changed while they are in use.
  std::vector<const TaskColumn*> columns;
  for (const auto& [id, column] : collab.columns)
    if (column.repository_id == repo->id) columns.push_back(&column);
  // Columns with equal positions keep the order in which the map gave them: A at 2, B at 0 and C
  // at 0 come out as B, C, A.
  std::stable_sort(columns.begin(), columns.end(),
                   [](const TaskColumn* a, const TaskColumn* b) { return a->position < b->position; });
  Json data;
  data["columns"] = Json::array();
  for (const TaskColumn* column : columns) data["columns"].push_back(column_json(*column));
  // Tasks go out in map order, unsorted; each card carries its column_id and position for the
  // reader to arrange them.
  data["tasks"] = Json::array();
  for (const auto& [id, task] : collab.tasks)
    if (task.repository_id == repo->id) data["tasks"].push_back(card_json(call.world, task));
  // The version is stored with the text, so that the next read can tell whether the board has
  // changed since.
  kept = {collab.board_version, data.dump()};
  return Response::envelope(kept.text);
}

Response create_task(Call& call) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  const auto body = json_object_body(call.request);
  if (!body || !field(*body, "title").is_string()) return bad_request("Expected a task title");
  CollabWorld& collab = collab_of(call.world);
  Task task;
  // Columns, tasks, comments and attachments all draw from this one counter, so no two of them
  // share an id. The number is taken before the body is checked: a refused request leaves a gap,
  // with 10 lost and the next object getting 11.
  task.id = collab.next_id++;
  task.repository_id = repo->id;
  task.creator_id = call.user->id;
  task.created_at = task.updated_at = call.world.now_text_locked();
  // The starting column is the first of this repository in map order, whatever its position. It is
  // set before the body is applied, so a column_id in the body overrides it.
  for (const auto& [id, column] : collab.columns) {
    if (column.repository_id == repo->id) {
      task.column_id = id;
      break;
    }
  }
  if (auto problem = apply_task_fields(*body, task, collab)) return bad_request(*problem);
  // A column_id of 0 means the loop above found no column. A body that names an unknown column has
  // already been refused by apply_task_fields.
  if (task.column_id == 0) return bad_request("The board has no column");
  // Copied before the move, since the answer is built from the stored task and not from the
  // moved-from one.
  const std::int64_t id = task.id;
  collab.tasks[id] = std::move(task);
  return Response::envelope(card_json(call.world, collab.tasks[id]).dump());
}

Response update_task(Call& call) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  Task* task = task_of(call, *repo);
  if (task == nullptr) return not_found("Task");
  const auto body = json_object_body(call.request);
  if (!body) return bad_request("Expected a JSON object");
  // All changes go to a copy that replaces the stored task only at the end, so a body with one bad
  // member changes nothing.
  Task changed = *task;
  if (auto problem = apply_task_fields(*body, changed, collab_of(call.world))) return bad_request(*problem);
  // A null due_date means "leave it", so removing the date needs this separate member. It is
  // applied after the other fields and therefore wins when the body also holds a new due_date.
  // Only the JSON value true counts.
  if (body->contains("clear_due_date") && field(*body, "clear_due_date") == true) changed.due_date.reset();
  changed.updated_at = call.world.now_text_locked();
  *task = std::move(changed);
  return Response::envelope(card_json(call.world, *task).dump());
}

Response delete_task(Call& call) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  Task* task = task_of(call, *repo);
  if (task == nullptr) return not_found("Task");
  collab_of(call.world).tasks.erase(task->id);
  return done();
}

Response set_assignees(Call& call) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  Task* task = task_of(call, *repo);
  if (task == nullptr) return not_found("Task");
  const auto body = json_object_body(call.request);
  if (!body || !field(*body, "user_ids").is_array()) return bad_request("Expected {\"user_ids\": [...]}");
  // The list is passed on under the name that apply_task_fields knows, which then checks the
  // elements and replaces the assignees. An empty list leaves the task with none.
  Json fields;
  fields["assignee_ids"] = field(*body, "user_ids");
  if (auto problem = apply_task_fields(fields, *task, collab_of(call.world))) return bad_request(*problem);
  return Response::envelope(card_json(call.world, *task).dump());
}

// Column members of a body; all of them when `complete`.
std::optional<std::string> apply_column_fields(const Json& body, TaskColumn& column) {
  // Follows the same rule as the task fields: missing or null keeps the old value, and values are
  // written as they are read. Both callers pass a column that is not the stored one, so an error
  // leaves the board untouched.
  if (body.contains("name") && !field(body, "name").is_null()) {
    if (!field(body, "name").is_string()) return std::string("name must be text");
    column.name = field(body, "name").get<std::string>();
  }
  if (body.contains("position") && !field(body, "position").is_null()) {
    if (!field(body, "position").is_number_integer()) return std::string("position must be an integer");
    column.position = field(body, "position").get<std::int32_t>();
  }
  // The conditional in the last statement of the loop yields a reference to one of the two flags,
  // so a single assignment serves both keys.
  for (const char* key : {"is_review_target", "is_done"}) {
    if (!body.contains(key) || body[key].is_null()) continue;
    if (!body[key].is_boolean()) return std::string(key) + " must be a boolean";
    (std::string_view(key) == "is_done" ? column.is_done : column.is_review_target) = body[key].get<bool>();
  }
  return std::nullopt;
}

Response create_column(Call& call) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  const auto body = json_object_body(call.request);
  if (!body || !field(*body, "name").is_string()) return bad_request("Expected a column name");
  CollabWorld& collab = collab_of(call.world);
  TaskColumn column;
  column.id = collab.next_id++;
  column.repository_id = repo->id;
  // A new column goes after the last one: with positions 0 and 3 on the board it gets 4. With no
  // other column it keeps its initial position. A position in the body is applied afterwards and
  // overrides this.
  for (const auto& [id, other] : collab.columns)
    if (other.repository_id == repo->id) column.position = std::max(column.position, other.position + 1);
  if (auto problem = apply_column_fields(*body, column)) return bad_request(*problem);
  collab.columns[column.id] = column;
  return Response::envelope(column_json(column).dump());
}

// Null stands for a malformed id as well as for a column of another repository.
TaskColumn* column_param(Call& call, Repository& repo) {
  const auto id = parse_int(call.params.at("column"));
  return id ? column_of(collab_of(call.world), repo.id, *id) : nullptr;
}

Response update_column(Call& call) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  TaskColumn* column = column_param(call, *repo);
  if (column == nullptr) return not_found("Column");
  const auto body = json_object_body(call.request);
  if (!body) return bad_request("Expected a JSON object");
  // The stored column is overwritten only once the whole body has been accepted.
  TaskColumn changed = *column;
  if (auto problem = apply_column_fields(*body, changed)) return bad_request(*problem);
  *column = changed;
  return done();
}

Response delete_column(Call& call) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  TaskColumn* column = column_param(call, *repo);
  if (column == nullptr) return not_found("Column");
  CollabWorld& collab = collab_of(call.world);
  // Tasks refer to their column by id alone, so erasing one in use would leave cards pointing at a
  // column the board no longer lists. Tasks must be moved or deleted first.
  for (const auto& [id, task] : collab.tasks)
    if (task.column_id == column->id) return bad_request("The column still holds tasks");
  collab.columns.erase(column->id);
  return done();
}

// Serves both link routes, with `add` choosing the direction. Adding a path that is already linked
// and removing one that is not both change nothing and still answer with the card, so repeating a
// request does no harm.
Response link(Call& call, bool add) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  Task* task = task_of(call, *repo);
  if (task == nullptr) return not_found("Task");
  const auto body = json_object_body(call.request);
  if (!body || !field(*body, "file_path").is_string()) return bad_request("Expected {\"file_path\": ...}");
  const std::string path = field(*body, "file_path").get<std::string>();
  auto& links = task->asset_links;
  const auto found = std::find(links.begin(), links.end(), path);
  if (add && found == links.end()) links.push_back(path);
  // `!add` is tested first for a reason: after an add, push_back may have invalidated `found`,
  // which must not be read again.
  if (!add && found != links.end()) links.erase(found);
  return Response::envelope(card_json(call.world, *task).dump());
}

Response list_comments(Call& call) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  Task* task = task_of(call, *repo);
  if (task == nullptr) return not_found("Task");
  Json list = Json::array();
  for (const TaskComment& comment : task->comments) list.push_back(comment_json(call.world, comment));
  return Response::envelope(list.dump());
}

Response add_comment(Call& call) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  Task* task = task_of(call, *repo);
  if (task == nullptr) return not_found("Task");
  const auto body = json_object_body(call.request);
  if (!body || !field(*body, "body").is_string()) return bad_request("Expected {\"body\": ...}");
  // The values are given by position, so their order has to match the members of TaskComment: id,
  // author, body, time.
  TaskComment comment{collab_of(call.world).next_id++, call.user->id, field(*body, "body").get<std::string>(),
                      call.world.now_text_locked()};
  task->comments.push_back(comment);
  return Response::envelope(comment_json(call.world, comment).dump());
}

Response list_attachments(Call& call) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  Task* task = task_of(call, *repo);
  if (task == nullptr) return not_found("Task");
  const CollabWorld& collab = collab_of(call.world);
  Json list = Json::array();
  // Attachments live in one map for all tasks, so those of a task are found by walking the whole
  // map.
  for (const auto& [id, attachment] : collab.attachments)
    if (attachment.task_id == task->id) list.push_back(attachment_json(collab, attachment));
  return Response::envelope(list.dump());
}

// A form-encoded query value ("+" is a space) as sent, or none.
std::optional<std::string> form_value(const std::string& target, const std::string& key) {
  const std::size_t question = target.find('?');
  if (question == std::string::npos) return std::nullopt;
  std::size_t start = question + 1;
  while (start <= target.size()) {
    // The last piece has no "&" after it; find then gives npos, and min turns that into the end of
    // the text. For "/x?a=1&b=2" the pieces are 3 to 6, "a=1", and 7 to 10, "b=2"; start then
    // becomes 11, past the size of 10, and the loop ends.
    const std::size_t end = std::min(target.find('&', start), target.size());
    const std::string piece = target.substr(start, end - start);
    // The "=" belongs to the match, so that "filename" does not match "filename2=x". The first
    // match wins. "mime=" gives an empty text, while "mime" alone counts as absent.
    if (piece.starts_with(key + "=")) {
      std::string value = piece.substr(key.size() + 1);
      // Plus signs must be replaced before percent-decoding: "a+b%2Bc" becomes "a b%2Bc" and then
      // "a b+c". In the other order the encoded plus would turn into a space too.
      std::replace(value.begin(), value.end(), '+', ' ');
      return percent_decode(value);
    }
    start = end + 1;
  }
  return std::nullopt;
}

Response upload(Call& call) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  Task* task = task_of(call, *repo);
  if (task == nullptr) return not_found("Task");
  const auto filename = form_value(call.request.target, "filename");
  const auto mime = form_value(call.request.target, "mime");
  // Only absent values are refused here; an empty one passes.
  if (!filename || !mime) return bad_request("Expected the filename and mime query values");
  if (call.request.header("Content-Type") != "application/octet-stream")
    return bad_request("Expected an application/octet-stream body");
  CollabWorld& collab = collab_of(call.world);
  Attachment attachment;
  attachment.id = collab.next_id++;
  attachment.repository_id = repo->id;
  attachment.task_id = task->id;
  attachment.filename = *filename;
  attachment.mime = *mime;
  // The content sits behind a shared pointer to a const string, so copying the Attachment into the
  // map below shares the bytes instead of duplicating them.
  attachment.bytes = std::make_shared<const std::string>(call.request.body);
  collab.attachments[attachment.id] = attachment;
  return Response::envelope(attachment_json(collab, attachment).dump());
}

// The attachment routes carry no task in their path, so ownership is checked against the
// repository that the attachment recorded at upload.
Attachment* attachment_param(Call& call, Repository& repo) {
  const auto id = parse_int(call.params.at("attachment"));
  if (!id) return nullptr;
  auto& attachments = collab_of(call.world).attachments;
  const auto found = attachments.find(*id);
  return found == attachments.end() || found->second.repository_id != repo.id ? nullptr : &found->second;
}

Response content(Call& call) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  Attachment* attachment = attachment_param(call, *repo);
  if (attachment == nullptr) return not_found("Attachment");
  // The bytes go out as they were uploaded, without the JSON envelope used by the other reads, and
  // under the mime text given at upload.
  Response response;
  response.headers.emplace_back("Content-Type", attachment->mime);
  response.body = *attachment->bytes;
  return response;
}

// The cover is a single id on the task, so choosing a new one replaces the old without touching
// any other attachment. If the task is gone, nothing is written and the call still succeeds.
Response cover(Call& call) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  Attachment* attachment = attachment_param(call, *repo);
  if (attachment == nullptr) return not_found("Attachment");
  auto& tasks = collab_of(call.world).tasks;
  if (const auto task = tasks.find(attachment->task_id); task != tasks.end())
    task->second.cover_attachment_id = attachment->id;
  return done();
}

Response delete_attachment(Call& call) {
  Repository* repo = repository_of(call);
  if (repo == nullptr) return no_repository(call);
  Attachment* attachment = attachment_param(call, *repo);
  if (attachment == nullptr) return not_found("Attachment");
  CollabWorld& collab = collab_of(call.world);
  // The task's cover is cleared only if it is this attachment; otherwise the card would go on
  // naming an id that no longer exists. This has to happen before the erase, after which
  // `attachment` points to nothing.
  if (const auto task = collab.tasks.find(attachment->task_id);
      task != collab.tasks.end() && task->second.cover_attachment_id == attachment->id)
    task->second.cover_attachment_id.reset();
  collab.attachments.erase(attachment->id);
  return done();
}

// Every user, with the e-mail the pickers do not show.
Response assignable_users(Call& call) {
  // The repository only has to be found; the list itself is not narrowed to it.
  if (repository_of(call) == nullptr) return no_repository(call);
  Json list = Json::array();
  for (const auto& [id, user] : call.world.users) {
    // Users whose is_active flag is false cannot be picked and are left out.
    if (!user.spec.is_active) continue;
    Json entry{{"id", id}, {"username", user.spec.username}};
    entry["email"] = user.spec.email ? Json(*user.spec.email) : Json(nullptr);
    list.push_back(std::move(entry));
  }
  return Response::envelope(list.dump());
}

}  // namespace

// Every call but a read may change what a board shows.
Handler changing(Handler handler) {
  // Wraps a handler so that boards_changed runs ahead of it. The handler's result is not looked
  // at, so a refused request counts as a change as well, which costs no more than building a board
  // again.
  return [handler = std::move(handler)](Call& call) {
    boards_changed(call.world);
    return handler(call);
  };
}

// A route that alters columns, tasks, comments or attachments has to be wrapped in `changing`, or
// `board` could go on serving the text it kept. The reads are left bare so that they do not spoil
// that text.
void add_task_routes(Router& router) {
  const std::string base = "/api/tasks/{repo}";
  router.add({"GET", base + "/board", Auth::Bearer, board});
  router.add({"POST", base + "/tasks", Auth::Bearer, changing(create_task)});
  router.add({"PUT", base + "/tasks/{task}", Auth::Bearer, changing(update_task)});
  router.add({"DELETE", base + "/tasks/{task}", Auth::Bearer, changing(delete_task)});
  router.add({"PUT", base + "/tasks/{task}/assignees", Auth::Bearer, changing(set_assignees)});
  router.add({"POST", base + "/columns", Auth::Bearer, changing(create_column)});
  router.add({"PUT", base + "/columns/{column}", Auth::Bearer, changing(update_column)});
  router.add({"DELETE", base + "/columns/{column}", Auth::Bearer, changing(delete_column)});
  router.add({"POST", base + "/tasks/{task}/links", Auth::Bearer,
              changing([](Call& c) { return link(c, true); })});
  router.add({"DELETE", base + "/tasks/{task}/links", Auth::Bearer,
              changing([](Call& c) { return link(c, false); })});
  router.add({"GET", base + "/tasks/{task}/comments", Auth::Bearer, list_comments});
  router.add({"POST", base + "/tasks/{task}/comments", Auth::Bearer, changing(add_comment)});
  router.add({"GET", base + "/tasks/{task}/attachments", Auth::Bearer, list_attachments});
  router.add({"POST", base + "/tasks/{task}/attachments", Auth::Bearer, changing(upload)});
  router.add({"GET", base + "/attachments/{attachment}/content", Auth::Bearer, content});
  router.add({"PUT", base + "/attachments/{attachment}/cover", Auth::Bearer, changing(cover)});
  router.add({"DELETE", base + "/attachments/{attachment}", Auth::Bearer, changing(delete_attachment)});
  router.add({"GET", base + "/assignable-users", Auth::Bearer, assignable_users});
}

}  // namespace quarvell::fake_server::detail

namespace quarvell::fake_server {

std::int64_t add_task_column(State& state, std::int64_t repository_id, const std::string& name, bool is_done) {
  detail::World& world = state.world();
  // The function takes the world's mutex itself, so a caller must not already hold it.
  std::scoped_lock lock(world.mutex);
  detail::CollabWorld& collab = detail::collab_of(world);
  // This path does not go through the router and its `changing` wrapper, so it has to announce the
  // change itself.
  detail::boards_changed(world);
  detail::TaskColumn column;
  column.id = collab.next_id++;
  column.repository_id = repository_id;
  column.name = name;
  column.is_done = is_done;
  // Places the column after the repository's last one, by the same rule as create_column.
  for (const auto& [id, other] : collab.columns)
    if (other.repository_id == repository_id) column.position = std::max(column.position, other.position + 1);
  collab.columns[column.id] = column;
  return column.id;
}

// Stores the task with the ids as given: neither the repository, the column nor the creator is
// looked up, so the caller must pass ones that exist and belong together. The new id is returned
// for use in later calls.
std::int64_t add_task(State& state, std::int64_t repository_id, std::int64_t column_id, const std::string& title,
                      std::int64_t creator_id) {
  detail::World& world = state.world();
  std::scoped_lock lock(world.mutex);
  detail::CollabWorld& collab = detail::collab_of(world);
  detail::boards_changed(world);
  detail::Task task;
  task.id = collab.next_id++;
  task.repository_id = repository_id;
  task.column_id = column_id;
  task.title = title;
  task.creator_id = creator_id;
  task.created_at = task.updated_at = world.now_text_locked();
  collab.tasks[task.id] = task;
  return task.id;
}

// Returns a copy made under the lock, so the caller can keep it after the attachment is deleted.
// No value means an unknown id, whereas an empty upload gives an empty string.
std::optional<std::string> attachment_bytes(State& state, std::int64_t attachment_id) {
  detail::World& world = state.world();
  std::scoped_lock lock(world.mutex);
  const auto& attachments = detail::collab_of(world).attachments;
  const auto found = attachments.find(attachment_id);
  if (found == attachments.end()) return std::nullopt;
  return *found->second.bytes;
}

}  // namespace quarvell::fake_server
