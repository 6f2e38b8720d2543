/*
 * Exercises the record of an upload in progress as JSON text, as a file in a workspace's .quarvell
 * folder, and as a sum of uploaded bytes. Most disk tests start from one sample session, save or
 * plant it in a temporary folder, then load it and look at both the result and what is left on
 * disk. A save writes a temporary and renames it, and a load accepts only a regular file that
 * names the folder it lies in. A missing, damaged or foreign session loads as an empty optional,
 * not as an error. One test forks a child that saves in a loop and kills it half-way.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/state_folder.h"
#include "unit/log_capture.h"
#include "upload_state/upload_session.h"
#include "support/run_records.h"
#include "support/temp_dir.h"

namespace quarvell::upload_state {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using quarvell::testing::TempDir;

// Parentheses matter here: with braces, 64 and 'a' would become a list of two characters instead
// of 64 copies of one.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

// The two files differ on purpose: one has filled lists and the plain pending status, the other
// empty lists and a failure that carries text. The numbers of the first agree with each other:
// chunk two starts at 300, where chunk one ends, and 300 + 20 gives the analysed size of 320.
UploadSession sample_session() {
  UploadSession s;
  s.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  s.repo_id = "7";
  s.message = "Fix \"door\"";
  FileUploadState analysed = new_file_state("Content/Door.uasset");
  analysed.total_chunks = 2;
  analysed.chunk_hashes = {kHashA, kHashB};
  analysed.chunk_offsets = {0, 300};
  analysed.chunk_sizes = {300, 20};
  analysed.uploaded_chunks = {kHashA};
  analysed.analysed_size = 320;
  analysed.analysed_mtime_ns = 1'700'000'000'123'456'789;
  FileUploadState failed = new_file_state("Source/A.cpp");
  failed.status = FileUploadStatus::failed("disk gone");
  s.files = {analysed, failed};
  s.started_at = {1'700'000'000, 0};
  // The second number is nanoseconds: 5,000,000 come out as .005 in the text, while the zero of
  // started_at gives no fraction at all.
  s.updated_at = {1'700'000'000, 5'000'000};
  s.workspace = "/work/Game";
  return s;
}

TEST(UploadSession, WrittenPrettyAndByteExact) {
  // Indentation, key order and the missing newline after the last brace are all part of the
  // comparison. The raw string is closed and reopened around each digest to splice it in.
  const std::string expected = R"({
  "id": "0f8fad5b-d9cb-469f-a165-70867728950e",
  "repo_id": "7",
  "message": "Fix \"door\"",
  "files": [
    {
      "path": "Content/Door.uasset",
      "total_chunks": 2,
      "chunk_hashes": [
        ")" + kHashA + R"(",
        ")" + kHashB + R"("
      ],
      "chunk_offsets": [
        0,
        300
      ],
      "chunk_sizes": [
        300,
        20
      ],
      "uploaded_chunks": [
        ")" + kHashA + R"("
      ],
      "status": "Pending",
      "analysed_size": 320,
      "analysed_mtime_ns": 1700000000123456789
    },
    {
      "path": "Source/A.cpp",
      "total_chunks": 0,
      "chunk_hashes": [],
      "chunk_offsets": [],
      "chunk_sizes": [],
      "uploaded_chunks": [],
      "status": {
        "Failed": "disk gone"
      },
      "analysed_size": 0,
      "analysed_mtime_ns": 0
    }
  ],
  "started_at": "2023-11-14T22:13:20Z",
  "updated_at": "2023-11-14T22:13:20.005Z",
  "workspace": "/work/Game"
})";
  EXPECT_EQ(write_upload_session(sample_session()), expected);
  // The way back must lose nothing. The modification time 1700000000123456789 is beyond what a
  // double holds exactly, so a reader that went through floating point would fail here.
  EXPECT_EQ(read_upload_session(expected), sample_session());
}

TEST(UploadSession, ReadStrictly) {
  // Has neither analysed_size nor analysed_mtime_ns, and still has to be read; chunk_offsets gets
  // no such leniency in the rows below.
  const std::string file = R"({"path":"a","total_chunks":0,"chunk_hashes":[],"chunk_offsets":[],"chunk_sizes":[],)"
                           R"("uploaded_chunks":[],"status":"Pending"})";
  // The extra text lands just before the closing brace, so it must bring its own leading comma.
  const auto session = [](const std::string& files, const std::string& extra = "") {
    return R"({"id":"x","repo_id":"7","message":"m","files":[)" + files +
           R"(],"started_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-01T00:00:00Z")" + extra + "}";
  };
  struct Row {
    std::string name;
    std::string text;
    std::string error;  // empty: read
  };
  // Errors are given as fragments, leaving the rest of the message free. In the last row, 60
  // characters end right after the opening quote of the total_chunks key, so the input stops
  // inside a string.
  const std::vector<Row> rows = {
      {"written before the stamps existed", session(file), ""},
      {"unknown keys are skipped", session(file, R"(,"client":"v2")"), ""},
      {"a Failed object reads back", session(R"({"path":"a","total_chunks":0,"chunk_hashes":[],"chunk_offsets":[],)"
                                             R"("chunk_sizes":[],"uploaded_chunks":[],"status":{"Failed":"x"}})"),
       ""},
      {"missing chunk_offsets",
       session(R"({"path":"a","total_chunks":0,"chunk_hashes":[],"chunk_sizes":[],"uploaded_chunks":[],)"
               R"("status":"Pending"})"),
       "missing field `chunk_offsets`"},
      {"bare Failed", session(R"({"path":"a","total_chunks":0,"chunk_hashes":[],"chunk_offsets":[],)"
                              R"("chunk_sizes":[],"uploaded_chunks":[],"status":"Failed"})"),
       "invalid type"},
      {"a key given twice", session(file, R"(,"message":"again")"), "duplicate field `message`"},
      {"a date that is not RFC 3339", R"({"id":"x","repo_id":"7","message":"m","files":[],)"
                                      R"("started_at":"yesterday","updated_at":"2024-01-01T00:00:00Z"})",
       "input contains invalid characters"},
      {"cut short", session(file).substr(0, 60), "EOF while parsing"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto read = read_upload_session(row.text);
    if (row.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not asked
      // of a successful read.
      EXPECT_TRUE(read.has_value()) << read.error().message;
    } else {
      // Has to be an ASSERT, since the next line needs an error to look at; a failure also ends
      // the remaining rows.
      ASSERT_FALSE(read.has_value());
      EXPECT_THAT(read.error().message, HasSubstr(row.error));
    }
  }
}

TEST(UploadSession, UploadedBytesCountEveryPositionOfAnUploadedDigest) {
  FileUploadState twice = new_file_state("a");
  twice.chunk_hashes = {kHashA, kHashA, kHashB};
  twice.chunk_sizes = {300, 300, 7};
  twice.uploaded_chunks = {kHashA};
  FileUploadState short_sizes = new_file_state("b");
  short_sizes.chunk_hashes = {kHashB, kHashA};
  short_sizes.chunk_sizes = {11};  // lists of unequal length: the shorter one counts
  short_sizes.uploaded_chunks = {kHashA, kHashB};
  // The digest at positions 0 and 1 is listed once as uploaded but counts twice, 300 + 300; the 7
  // bytes of the other digest are still to come.
  EXPECT_EQ(uploaded_bytes_total({twice}), 600U);
  // Adds 11 for the first chunk of the second file. Its second chunk is uploaded too, but has no
  // size and adds nothing.
  EXPECT_EQ(uploaded_bytes_total({twice, short_sizes}), 611U);
}

// A `.quarvell` planted as a link to a folder elsewhere: the session is
// neither written nor removed there.
TEST(UploadSession, ALinkedStateFolderIsNeitherWrittenNorCleared) {
  TempDir root{"quarvell-session"};
  TempDir outside{"quarvell-session"};
  fs::create_directory_symlink(outside.path(), root.path() / ".quarvell");
  auto saved = save_upload_session(sample_session(), root.path());
  ASSERT_FALSE(saved.has_value());
  EXPECT_THAT(error_message(saved.error()), HasSubstr("is a symbolic link, not a folder"));
  // An empty folder shows that no temporary went through the link either.
  EXPECT_TRUE(fs::is_empty(outside.path()));
  // Planted only now, so that the check for an empty folder saw nothing but the work of the save.
  // The name is the one a delete through the link would hit.
  std::ofstream(outside.path() / "upload-session.json") << "theirs";
  EXPECT_FALSE(delete_upload_session(root.path()).has_value());
  EXPECT_EQ(quarvell::testing::read_text(outside.path() / "upload-session.json"), "theirs");
}

TEST(UploadSession, SavedThroughATemporaryAndDeletedOnce) {
  TempDir root{"quarvell-session"};
  ASSERT_TRUE(delete_upload_session(root.path()));  // nothing there: success, nothing made
  EXPECT_FALSE(fs::exists(root.path() / ".quarvell"));
  UploadSession session = sample_session();
  // Saving writes the owner text of the target folder, so the session must already hold it for the
  // comparisons below to match.
  session.workspace = state_owner_text(root.path());
  ASSERT_TRUE(save_upload_session(session, root.path()));  // makes .quarvell
  EXPECT_EQ(quarvell::testing::read_text(upload_session_path(root.path())), write_upload_session(session));
  // One entry means that the temporary is gone and only the session remains.
  EXPECT_EQ(std::distance(fs::directory_iterator(root.path() / ".quarvell"), fs::directory_iterator()), 1);
  auto loaded = load_upload_session(root.path());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, session);
  ASSERT_TRUE(delete_upload_session(root.path()));
  EXPECT_FALSE(fs::exists(upload_session_path(root.path())));
  EXPECT_EQ(load_upload_session(root.path()).value(), std::nullopt);
}

TEST(UploadSession, AnUnreadableFileIsSetAsideAndCountsAsNone) {
  TempDir root{"quarvell-session"};
  fs::create_directories(root.path() / ".quarvell");
  // The cut falls right after the opening quote of the "files" key: the lines before it take 97
  // characters, then come two spaces and the quote.
  const std::string cut = write_upload_session(sample_session()).substr(0, 100);  // a save cut short
  std::ofstream(upload_session_path(root.path()), std::ios::binary) << cut;
  testing::LogCapture log;
  const auto loaded = load_upload_session(root.path());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, std::nullopt);
  EXPECT_TRUE(log.starts(spdlog::level::warn, "Upload session " + upload_session_path(root.path()).string() +
                                                  " is unreadable (EOF while parsing"));
  EXPECT_FALSE(fs::exists(upload_session_path(root.path())));
  // The end of the new name is not known here, so the folder is searched by prefix. The content
  // must equal the cut text, as setting aside may not alter it.
  bool kept = false;
  for (const auto& entry : fs::directory_iterator(root.path() / ".quarvell"))
    kept |= entry.path().filename().string().starts_with("upload-session.json.unreadable-") && quarvell::testing::read_text(entry.path()) == cut;
  EXPECT_TRUE(kept);
}

// A session is the check-in's own only in the folder it was saved in: one
// that a copied or unpacked folder brought along is not resumed, and one
// planted as a link is set aside as the link, the file it names untouched.
TEST(UploadSession, OnlyASessionSavedInThisFolderIsTaken) {
  TempDir root{"quarvell-session"};
  TempDir elsewhere{"quarvell-session"};
  // The sample names /work/Game as its workspace, yet the saved text must name the folder it was
  // saved in.
  ASSERT_TRUE(save_upload_session(sample_session(), elsewhere.path()));
  const std::string saved_elsewhere = quarvell::testing::read_text(upload_session_path(elsewhere.path()));
  EXPECT_NE(saved_elsewhere.find(state_owner_text(elsewhere.path())), std::string::npos) << "it names its folder";
  const fs::path thesis = elsewhere.path() / "thesis.txt";
  std::ofstream(thesis) << "my thesis";

  // The first case is a well-formed regular file, so only its owner text can rule it out. The last
  // links to a session that is valid in its own folder, and the expected warning shows it is
  // refused for being a link.
  const struct Case {
    const char* name;
    std::function<void(const fs::path& file)> plant;
    std::string warning;
  } cases[] = {
      {"copied from another folder", [&](const fs::path& file) { std::ofstream(file) << saved_elsewhere; },
       "belongs to another folder"},
      {"a link to a file that is no session", [&](const fs::path& file) { fs::create_symlink(thesis, file); },
       "is unreadable (not a file"},
      {"a link to a session", [&](const fs::path& file) { fs::create_symlink(upload_session_path(elsewhere.path()), file); },
       "is unreadable (not a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left set aside. A link in there is removed as a link, without
    // touching its target.
    fs::remove_all(root.path() / ".quarvell");
    fs::create_directories(root.path() / ".quarvell");
    c.plant(upload_session_path(root.path()));
    testing::LogCapture log;
    const auto loaded = load_upload_session(root.path());
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(*loaded, std::nullopt);
    EXPECT_TRUE(log.has(c.warning)) << log.text();
    EXPECT_EQ(quarvell::testing::read_text(thesis), "my thesis");
    EXPECT_EQ(quarvell::testing::read_text(upload_session_path(elsewhere.path())), saved_elsewhere);
    // The two entries are .quarvell and thesis.txt; a third would mean something was set aside
    // next to the link's target.
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere.path()), fs::directory_iterator()), 2);
  }
}

// A check-in killed while it saved its session leaves the temporary it was
// writing; the next save clears it (the killed run recorded the folder)
// rather than letting such files pile up.
TEST(UploadSession, WhatASaveKilledMidWriteLeftIsClearedByTheNextSave) {
  const quarvell::testing::ScopedRunRecords records;
  TempDir root{"quarvell-session"};
  UploadSession session = sample_session();
  session.workspace = state_owner_text(root.path());
  FileUploadState file = session.files.front();
  // The 2000 added files make each save take longer, which widens the time in which its temporary
  // can be seen.
  for (int i = 0; i < 2000; ++i) {
    file.path = "Content/File" + std::to_string(i) + ".uasset";
    session.files.push_back(file);
  }
  const fs::path folder = root.path() / ".quarvell";
  // Runs while the child creates and renames files, and before the folder exists. The error codes
  // turn such failures into an end of the listing instead of an exception.
  const auto beside_the_session = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename() != "upload-session.json") names.push_back(it->path().filename().string());
    return names;
  };
  // Saves without end, killed once its temporary is seen; again should the
  // kill come just after a rename.
  for (int attempt = 0; attempt < 50 && beside_the_session().empty(); ++attempt) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Never returns, so the child cannot run on into the rest of the test.
      for (;;) (void)save_upload_session(session, root.path());
    }
    // Waits for at least two seconds per attempt, 20,000 times 100 microseconds. The child is
    // reaped after the kill, so nothing is still writing when the folder is looked at again.
    for (int wait = 0; wait < 20'000 && beside_the_session().empty(); ++wait) ::usleep(100);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  // Without a leftover, the checks below would pass while proving nothing.
  ASSERT_FALSE(beside_the_session().empty()) << "the kill never caught a save half-way";

  ASSERT_TRUE(save_upload_session(session, root.path()));
  EXPECT_THAT(beside_the_session(), ::testing::IsEmpty());
  EXPECT_EQ(load_upload_session(root.path()).value(), session);
}

TEST(UploadSession, NewSessionsHaveAFreshVersion4Id) {
  int calls = 0;
  // Each call moves on by one second, which makes the order visible: the first session takes 100
  // as its start and 101 as its update.
  const auto clock = [&] { return DateTime{100 + calls++, 0}; };
  const UploadSession a = new_upload_session("7", "m", clock);
  const UploadSession b = new_upload_session("7", "m", clock);
  // The fixed 4 is the version digit, and 8, 9, a or b are the values whose top two bits are the
  // variant 10.
  EXPECT_THAT(a.id, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.started_at.seconds, 100);
  EXPECT_EQ(a.updated_at.seconds, 101);
  EXPECT_TRUE(a.files.empty());
}

}  // namespace
}  // namespace quarvell::upload_state
