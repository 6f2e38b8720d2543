// The changelist store file: its exact text, what loads as the default
// store, Default put back in front, filing unlisted paths, and that a
// cut-short save keeps the old store.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "support/side_by_side.h"
#include "unit/workspace_scratch.h"
#include "workspace/changelist_store.h"

namespace quarvell::workspace {
namespace {

namespace fs = std::filesystem;
using records::Changelist;
using records::DateTime;

constexpr DateTime kNow{1'740'823'200, 0};  // 2025-03-01T10:00:00Z

TEST(ChangelistStoreText, IsPrettyWithTwoSpacesAndNoFinalLineBreak) {
  ChangelistStore store{1, 2,
                        {Changelist{0, "Default", "", {"Content/Maps/Main.umap"},
                                    changelist_time_text({1'740'823'200, 123'456'000})},
                         Changelist{1, "Lighting", "", {}, changelist_time_text({1'740'907'800, 0})}}};
  EXPECT_EQ(changelists_text(store),
            "{\n"
            "  \"version\": 1,\n"
            "  \"next_id\": 2,\n"
            "  \"changelists\": [\n"
            "    {\n"
            "      \"id\": 0,\n"
            "      \"name\": \"Default\",\n"
            "      \"description\": \"\",\n"
            "      \"files\": [\n"
            "        \"Content/Maps/Main.umap\"\n"
            "      ],\n"
            "      \"created_at\": \"2025-03-01T10:00:00.123456+00:00\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": 1,\n"
            "      \"name\": \"Lighting\",\n"
            "      \"description\": \"\",\n"
            "      \"files\": [],\n"
            "      \"created_at\": \"2025-03-02T09:30:00+00:00\"\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(parse_changelists(changelists_text(store), kNow), store);
}

TEST(ChangelistStoreText, TimesCarryTheFewestExactFractionDigits) {
  EXPECT_EQ(changelist_time_text({0, 0}), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(changelist_time_text({0, 120'000'000}), "1970-01-01T00:00:00.120+00:00");
  EXPECT_EQ(changelist_time_text({0, 1'000}), "1970-01-01T00:00:00.000001+00:00");
  EXPECT_EQ(changelist_time_text({0, 1}), "1970-01-01T00:00:00.000000001+00:00");
}

TEST(ChangelistStoreLoad, InvalidStoresLoadAsTheDefaultAndDefaultGoesInFront) {
  const ChangelistStore fallback = default_store(kNow);
  const std::string other = R"({"id":3,"name":"Art","description":"d","files":["a"],"created_at":"t"})";
  struct Case {
    std::string name;
    std::string text;
    ChangelistStore expected;
  };
  const std::vector<Case> cases{
      {"a changelist without created_at", R"({"version":1,"next_id":2,"changelists":[{"id":1,"name":"x","description":"","files":[]}]})",
       fallback},
      {"text after the value", R"({"version":1,"next_id":1,"changelists":[]} x)", fallback},
      {"an id beyond 32 bits", R"({"version":1,"next_id":4294967296,"changelists":[]})", fallback},
      {"a key given twice", R"({"version":1,"version":1,"next_id":1,"changelists":[]})", fallback},
      {"empty file", "", fallback},
      {"no Default: one is put in front", R"({"version":7,"next_id":4,"changelists":[)" + other + "]}",
       ChangelistStore{7, 4, {default_changelist(kNow), Changelist{3, "Art", "d", {"a"}, "t"}}}},
      {"array form, Default kept in its place",
       R"([1,4,[)" + other + R"(,[0,"Default","",[],"t0"]]])",
       ChangelistStore{1, 4, {Changelist{3, "Art", "d", {"a"}, "t"}, Changelist{0, "Default", "", {}, "t0"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_changelists(c.text, kNow), c.expected);
  }
  testing::TempDir dir;
  EXPECT_EQ(load_changelists(dir.path(), "ws", kNow), fallback);
  EXPECT_EQ(fallback.changelists.at(0), (Changelist{0, "Default", "", {}, "2025-03-01T10:00:00+00:00"}));
}

TEST(ChangelistStoreUpdate, AStoreThatCannotBeReadIsSetAsideBeforeTheRewrite) {
  const std::vector<std::pair<std::string, std::string>> damaged{
      {"cut short", R"({"version":1,"next_id":3,"changelists":[{"id":2,"name":"Lighting")"},
      {"not UTF-8", "{\"version\":1,\"next_id\":3,\"changelists\":[{\"id\":2,\"name\":\"L\xff\"}]}"},
  };
  for (const auto& [name, text] : damaged) {
    SCOPED_TRACE(name);
    testing::TempDir dir;
    fs::create_directories(dir.path() / ".quarvell");
    const fs::path file = dir.path() / ".quarvell" / "changelists_ws-1.json";
    {
      std::ofstream out(file, std::ios::binary);
      out << text;
    }
    const auto answer = update_changelists(dir.path(), "ws-1", [](ChangelistStore& store) {
      return store.changelists.size() == 1 ? std::string("default") : std::string("other");
    });
    ASSERT_TRUE(answer.has_value()) << error_message(answer.error());
    EXPECT_EQ(*answer, "default");
    EXPECT_EQ(load_changelists(dir.path(), "ws-1", kNow).changelists.size(), 1u) << "a valid store again";
    std::vector<std::string> kept;
    for (const auto& entry : fs::directory_iterator(dir.path() / ".quarvell")) {
      const std::string entry_name = entry.path().filename().string();
      if (entry_name.starts_with("changelists_ws-1.json.unreadable-")) kept.push_back(testing::read_text(entry.path()));
    }
    EXPECT_EQ(kept, std::vector<std::string>{text}) << "the damaged text is kept beside it";
  }
  // A missing or valid store leaves nothing beside it.
  testing::TempDir dir;
  fs::create_directories(dir.path() / ".quarvell");
  for (int k = 0; k < 2; ++k) update_changelists(dir.path(), "ws-1", [](ChangelistStore&) { return 0; });
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path() / ".quarvell")) left.insert(entry.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"changelists_ws-1.json", std::string(kStateLockFileName)}));
}

// A store that cannot be read and cannot be set aside either (here its
// path is as long as a path may be, so the name it would be kept under is
// longer than any) is never written over: the update fails and changes
// nothing. (A workspace id makes no name too long: its part is bounded.)
TEST(ChangelistStoreUpdate, AStoreThatCannotBeSetAsideIsNotWrittenOver) {
  testing::TempDir dir;
  const std::string id = "ws-1";
  // Folders deep enough that the store's path takes 4,090 of the 4,095
  // bytes a path may have.
  fs::path root = dir.path();
  const std::size_t tail = changelists_file_path("/", id).native().size();  // "/.quarvell/changelists_ws-1.json"
  while (4090 - tail - root.native().size() > 250) root /= std::string(200, 'd');
  root /= std::string(4090 - tail - root.native().size() - 1, 'd');
  fs::create_directories(root / kStateFolderName);
  ASSERT_EQ(changelists_file_path(root, id).native().size(), 4090u);
  const std::string damaged = R"({"version":1,"next_id":3,"changelists":[{"id":2,"name":"Lighting")";
  testing::write_text(changelists_file_path(root, id), damaged);
  const auto answer = update_changelists(root, id, [](ChangelistStore&) { return true; });
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(error_message(answer.error()), "File error: File name too long (os error 36)");
  EXPECT_EQ(testing::read_text(changelists_file_path(root, id)), damaged);
}

// A store file planted as a link (a folder may bring its `.quarvell` along)
// is set aside as the link: the file it names is neither moved nor written.
TEST(ChangelistStoreUpdate, AStoreThatIsALinkIsSetAsideWithoutTouchingWhatItNames) {
  testing::TempDir dir;
  testing::TempDir outside;
  const fs::path thesis = outside.path() / "thesis.txt";
  std::ofstream(thesis) << "my thesis";
  fs::create_directories(dir.path() / ".quarvell");
  const fs::path file = dir.path() / ".quarvell" / "changelists_ws-1.json";
  fs::create_symlink(thesis, file);
  update_changelists(dir.path(), "ws-1", [](ChangelistStore&) { return true; });
  EXPECT_EQ(testing::read_text(thesis), "my thesis");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::is_symlink(file));
  bool link_aside = false;
  for (const auto& entry : fs::directory_iterator(dir.path() / ".quarvell"))
    link_aside |= entry.path().filename().string().starts_with("changelists_ws-1.json.unreadable-") &&
                  fs::is_symlink(entry.symlink_status());
  EXPECT_TRUE(link_aside);
}

// A workspace id read from a binding file that a copied folder brought
// along names the store of this folder: a file elsewhere that a climbing id
// would name is neither set aside as unreadable nor overwritten.
TEST(ChangelistStoreUpdate, AnIdThatClimbsOutOfTheStateFolderStillNamesAStoreInIt) {
  testing::TempDir dir;
  testing::TempDir outside;
  fs::create_directories(dir.path() / ".quarvell" / "changelists_x");
  std::string climb = "x";
  for (int k = 0; k < 24; ++k) climb += "/..";
  const std::string id = climb + outside.path().string() + "/notes";
  testing::write_text(outside.path() / "notes.json", "my notes");
  update_changelists(dir.path(), id, [](ChangelistStore& store) {
    store.changelists.push_back(Changelist{1, "Lighting", "", {}, "t"});
    return true;
  });
  EXPECT_EQ(testing::read_text(outside.path() / "notes.json"), "my notes");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
  EXPECT_EQ(load_changelists(dir.path(), id, kNow).changelists.size(), 2u);
}

// Two client processes working in one folder (a second instance) each add
// changelists: neither replaces the store from a text read before the
// other's update.
TEST(ChangelistStoreUpdate, UpdatesOfTwoProcessesLoseNothing) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / ".quarvell");
  constexpr std::uint32_t kPerProcess = 60;
  const auto updates = [&](std::uint32_t first) {
    for (std::uint32_t k = 0; k < kPerProcess; ++k)
      update_changelists(dir.path(), "ws-1", [&](ChangelistStore& store) {
        store.changelists.push_back(Changelist{first + k, "List " + std::to_string(first + k), "", {}, "t"});
        return true;
      });
    return true;
  };
  EXPECT_TRUE(testing::side_by_side({[&] { return updates(1); }, [&] { return updates(1 + kPerProcess); }}));
  EXPECT_EQ(load_changelists(dir.path(), "ws-1", kNow).changelists.size(), 1 + 2 * kPerProcess);
}

TEST(ChangelistStoreFiling, UnlistedPathsGoToDefaultOnly) {
  std::vector<Changelist> lists{Changelist{2, "Art", "", {"a"}, "t"}, Changelist{0, "Default", "", {"b"}, "t"}};
  add_unlisted_paths_to_default(lists, {"a", "b", "c", "d", "c"});
  EXPECT_EQ(lists[0].files, std::vector<std::string>{"a"});
  EXPECT_EQ(lists[1].files, (std::vector<std::string>{"b", "c", "d", "c"}));

  std::vector<Changelist> without_default{Changelist{2, "Art", "", {}, "t"}};
  add_unlisted_paths_to_default(without_default, {"x"});
  EXPECT_TRUE(without_default[0].files.empty());
}

TEST(ChangelistStoreSave, RoundTripsAndACutShortSaveKeepsTheOldStore) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / ".quarvell");
  ChangelistStore store = default_store(kNow);
  store.changelists.push_back(Changelist{1, "Lighting", "", {"Content/L.umap"}, "t"});
  store.next_id = 2;
  ASSERT_TRUE(save_changelists(dir.path(), "ws-1", store));
  const fs::path file = dir.path() / ".quarvell" / "changelists_ws-1.json";
  const std::string before = testing::read_text(file);
  EXPECT_EQ(load_changelists(dir.path(), "ws-1", kNow), store);

  store.changelists[1].files.assign(50, std::string(40, 'p'));
  {
    testing::FileSizeLimit limit(before.size());
    EXPECT_FALSE(save_changelists(dir.path(), "ws-1", store));
  }
  EXPECT_EQ(testing::read_text(file), before);

  // Without the folder nothing is created.
  testing::TempDir bare;
  EXPECT_FALSE(save_changelists(bare.path(), "ws-1", store));
  EXPECT_FALSE(fs::exists(bare.path() / ".quarvell"));
}

}  // namespace
}  // namespace quarvell::workspace
