// The collaboration data behind the state's mutex (see collab.h).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_server/world.h"

namespace quarvell::fake_server::detail {

struct TaskColumn {
  std::int64_t id = 0;
  std::int64_t repository_id = 0;
  std::string name;
  std::int32_t position = 0;
  bool is_review_target = false;
  bool is_done = false;
};

struct TaskComment {
  std::int64_t id = 0;
  std::int64_t author_id = 0;
  std::string body;
  std::string created_at;
};

struct Task {
  std::int64_t id = 0;
  std::int64_t repository_id = 0;
  std::int64_t column_id = 0;
  std::string title;
  std::string description;
  std::string priority = "normal";
  std::vector<std::string> labels;
  std::int64_t creator_id = 0;
  std::int32_t position = 0;
  std::optional<std::string> due_date;
  std::string origin = "manual";
  std::vector<std::int64_t> assignee_ids;
  std::vector<std::string> asset_links;
  std::vector<std::string> commit_links;
  std::optional<std::int64_t> cover_attachment_id;
  std::vector<TaskComment> comments;
  std::string created_at;
  std::string updated_at;
};

struct Attachment {
  std::int64_t id = 0;
  std::int64_t repository_id = 0;
  std::int64_t task_id = 0;
  std::string filename;
  std::string mime;
  std::shared_ptr<const std::string> bytes;
};

struct CommitComment {
  std::int64_t id = 0;
  std::int64_t repository_id = 0;
  std::string commit_hash;
  std::optional<std::string> file_path;
  std::int64_t author_id = 0;
  std::string body;
  std::optional<std::int64_t> parent_id;
  std::string created_at;
};

struct Review {
  std::int64_t id = 0;
  std::int64_t repository_id = 0;
  std::string commit_hash;
  std::int64_t reviewer_id = 0;
  std::string status;
  std::optional<std::string> comment;
  std::string created_at;
  std::string updated_at;
};

struct Watch {
  std::int64_t id = 0;
  std::int64_t user_id = 0;
  std::int64_t repository_id = 0;
  std::string path_pattern;
  std::vector<std::string> notify_on;
  std::string created_at;
};

struct Notification {
  std::int64_t id = 0;
  std::int64_t user_id = 0;
  std::int64_t repository_id = 0;
  std::string event_type;
  std::string message;
  std::optional<std::string> details_json;
  bool is_read = false;
  std::string created_at;
};

// What the administration endpoints keep, as the records they answer.
struct AdminData {
  std::map<std::int64_t, nlohmann::ordered_json> groups;
  std::map<std::int64_t, std::vector<std::pair<std::int64_t, std::string>>> members;  // group -> (user, added_at)
  std::map<std::int64_t, nlohmann::ordered_json> permissions;
  std::map<std::int64_t, std::vector<nlohmann::ordered_json>> repo_admins;  // by repository
  std::map<std::int64_t, nlohmann::ordered_json> build_access;
  std::map<std::int64_t, std::optional<std::string>> discord;  // by repository
  std::map<std::int64_t, std::vector<nlohmann::ordered_json>> rules;  // by repository
  std::map<std::int64_t, nlohmann::ordered_json> webhooks;
  std::vector<nlohmann::ordered_json> audit;
  std::map<std::int64_t, std::string> user_created_at;
  std::optional<std::string> server_manifest;  // the vendor's manifest body; none: 404
  std::map<std::string, std::string> vendor_files;  // "/downloads/{plugin-ue,client}/..." -> body
};

struct CollabWorld {
  std::int64_t next_id = 1;  // one counter for every kind: ids never repeat
  std::map<std::int64_t, TaskColumn> columns;
  std::map<std::int64_t, Task> tasks;
  std::map<std::int64_t, Attachment> attachments;
  std::vector<CommitComment> comments;
  std::vector<Review> reviews;
  std::map<std::int64_t, Watch> watches;
  std::map<std::int64_t, Notification> notifications;
  AdminData admin;
  // The board replies served, by repository, kept while `board_version`
  // stays: a board of thousands of cards is then not rebuilt for each read.
  struct BoardText {
    std::uint64_t version = 0;
    std::string text;
  };
  std::uint64_t board_version = 0;
  std::map<std::int64_t, BoardText> board_texts;
};

// Created on first use; the caller holds the world's mutex.
inline CollabWorld& collab_of(World& world) {
  if (!world.collab) world.collab = std::make_shared<CollabWorld>();
  return *world.collab;
}

// Drops every kept board reply: a task, column, attachment, comment or user
// (the cards carry user names) has changed.
inline void boards_changed(World& world) { ++collab_of(world).board_version; }

}  // namespace quarvell::fake_server::detail
