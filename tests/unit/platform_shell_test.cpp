// The shell pieces that need no display: serving the page, replies, the
// single-instance guard and the browser shell's safety checks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "platform/browser_shell.h"
#include "platform/event_queue.h"
#include "platform/gl_choice.h"
#include "platform/input_order.h"
#include "platform/page_assets.h"
#include "platform/reply.h"
#include "platform/shell.h"
#include "platform/single_instance.h"
#include "support/raw_client.h"
#include "support/returns_within.h"
#include "support/temp_dir.h"
#include "support/wait_on.h"

namespace {

using namespace quarvell;
using namespace quarvell::platform;
using quarvell::testing::RawClient;
using quarvell::testing::eventually;

// An entry has two layers: nullopt means the table has no such key, while a Result inside the
// optional can still hold an error for an entry that exists but can't be read. This helper
// produces the first kind of miss and no errors. The lambda owns the map after the move, so a test
// can pass a temporary and keep the lookup.
AssetLookup fake_table(std::map<std::string, std::string> files) {
  return [files = std::move(files)](std::string_view key) -> std::optional<Result<AssetFile>> {
    // The map has no transparent comparator, so find needs a std::string built from the view.
    const auto found = files.find(std::string(key));
    if (found == files.end()) return std::nullopt;
    // The type is worked out from the key's ending, not from the contents, so a body such as "js"
    // or "font" is enough for the tests on types.
    return Result<AssetFile>(AssetFile{found->second, std::string(mime_type_for(key))});
  };
}

// The answer has three states. An empty optional leaves the choice to the desktop, which differs
// from false, the explicit light theme. The match is exact: "Dark" with a capital counts as no
// override, as do unknown names.
TEST(ShellTheme, OnlyDarkAndLightOverrideTheDesktopsPreference) {
  struct Case {
    const char* theme;
    std::optional<bool> dark;
  };
  for (const Case& c : {Case{"dark", true}, Case{"light", false}, Case{"system", std::nullopt}, Case{"", std::nullopt},
                        Case{"Dark", std::nullopt}, Case{"solarized", std::nullopt}}) {
    EXPECT_EQ(platform::prefers_dark(c.theme), c.dark) << c.theme;
  }
}

TEST(FolderPicker, OpensAtTheNearestExistingFolderOfTheOneAskedFor) {
  // The process id in the name keeps two runs of the tests on one machine out of each other's
  // folder.
  const std::filesystem::path root = std::filesystem::temp_directory_path() / ("picker-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "Repos");
  const std::string home = "/home/ann";
  struct Case {
    std::optional<std::string> wanted;
    std::string start;
  };
  // The second case climbs past two missing levels, "made" and then "not", and stops at Repos. A
  // relative path is not climbed at all: it goes to home, as an empty or absent one does. Home
  // comes back as it was passed in.
  for (const Case& c : {Case{(root / "Repos").string(), (root / "Repos").string()},
                        Case{(root / "Repos" / "not" / "made").string(), (root / "Repos").string()},
                        Case{std::nullopt, home}, Case{std::string(), home}, Case{"relative/Repos", home}}) {
    EXPECT_EQ(platform::picker_start_folder(c.wanted, home), c.start) << c.wanted.value_or("(none)");
  }
  std::filesystem::remove_all(root);
}

TEST(FolderPicker, FitsTheScreenItOpensOn) {
  using platform::WindowSize;
  // The expected sizes all follow one pattern: the screen less 80 in each direction, at most 900
  // by 620 and at least 320. For 1024 by 600 the width would be 944 and is capped at 900, while
  // the height becomes 520. For 640 by 480 both are below the cap, giving 560 by 400. An unknown
  // screen of 0 by 0 falls to the lower bound instead of going negative.
  EXPECT_EQ(platform::picker_size(1920, 1080), (WindowSize{900, 620}));
  EXPECT_EQ(platform::picker_size(1280, 800), (WindowSize{900, 620}));
  EXPECT_EQ(platform::picker_size(1024, 600), (WindowSize{900, 520}));
  EXPECT_EQ(platform::picker_size(640, 480), (WindowSize{560, 400}));
  EXPECT_EQ(platform::picker_size(0, 0), (WindowSize{320, 320}));
}

TEST(ServeAsset, MapsRequestPathsToEntriesWithFallbackToThePage) {
  const AssetLookup table = fake_table({{"/index.html", "<html>page</html>"},
                                        {"/about.html", "<html>about</html>"},
                                        {"/docs/index.html", "<html>docs</html>"},
                                        {"/assets/app.js", "js"},
                                        {"/a b.css", "css"}});
  struct Case {
    const char* request;
    const char* key;
  };
  // A path without an entry, such as /workspace, gets the main page with status 200, so that a
  // route known just to the page's own script still loads it. The steps before that fallback are
  // visible in the cases: the query is cut off, %20 is decoded to a space, a trailing slash means
  // index.html in that folder, and /about finds /about.html.
  for (const Case& c : {Case{"/", "/index.html"}, Case{"", "/index.html"}, Case{"/about", "/about.html"},
                        Case{"/docs/", "/docs/index.html"}, Case{"/assets/app.js?v=1", "/assets/app.js"},
                        Case{"/a%20b.css", "/a b.css"}, Case{"/workspace", "/index.html"},
                        Case{"/admin/users/7", "/index.html"}}) {
    // The status is 200 in each case, so the key is what tells a real match from the fallback to
    // /index.html.
    const ServedAsset served = serve_asset(c.request, table, "csp");
    EXPECT_EQ(served.status, 200) << c.request;
    EXPECT_EQ(served.key, c.key) << c.request;
  }
}

TEST(ServeAsset, PolicyOnlyOnHtmlAndTypesFromOurTable) {
  const AssetLookup table = fake_table({{"/index.html", "<html></html>"}, {"/assets/app.js", "js"},
                                        {"/f.woff2", "font"}, {"/logo.svg", "<svg/>"}});
  // The policy string passed in comes back unchanged on the HTML answer. On the script the field
  // is an empty optional rather than an empty string, so a caller can leave the header out
  // altogether.
  const ServedAsset page = serve_asset("/", table, "default-src 'self'");
  EXPECT_EQ(page.csp, "default-src 'self'");
  EXPECT_EQ(page.content_type, "text/html");
  const ServedAsset script = serve_asset("/assets/app.js", table, "default-src 'self'");
  EXPECT_FALSE(script.csp.has_value());
  EXPECT_EQ(script.content_type, "text/javascript");
  EXPECT_EQ(serve_asset("/f.woff2", table, "").content_type, "font/woff2");
  EXPECT_EQ(serve_asset("/logo.svg", table, "").content_type, "image/svg+xml");
}

TEST(ServeAsset, NoPageAtAllIsNotFoundAndADamagedEntryIsAnError) {
  // With an empty table the fallback to /index.html misses too, and that is the one way to a 404
  // here: an unknown path alone would still be given the page.
  EXPECT_EQ(serve_asset("/x", fake_table({}), "").status, 404);
  // This lookup claims that each key exists but gives an error for its contents. It must end as
  // 500: treating it like a miss would hide a damaged entry behind a 404 or a fallback.
  const AssetLookup broken = [](std::string_view) -> std::optional<Result<AssetFile>> {
    return Result<AssetFile>(std::unexpected(internal_error("bad data")));
  };
  EXPECT_EQ(serve_asset("/", broken, "").status, 500);
}

TEST(ServeAsset, TheEmbeddedPageIsServed) {
  // This goes through the program's real table and not a fake one, with a path that relies on the
  // fallback, so it fails if the table was built without /index.html.
  const ServedAsset page = serve_asset("/workspace", ui_asset_lookup(), "p");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.key, "/index.html");
  EXPECT_NE(page.body.find("<html"), std::string::npos);
}

TEST(Reply, FirstAnswerWinsAndADroppedCallIsRejected) {
  // Declared outside the inner blocks because a Reply can call back from its destructor, when its
  // block ends; the vector must still be alive then.
  std::vector<std::pair<bool, std::string>> seen;
  {
    Reply reply([&](bool ok, std::string text) { seen.emplace_back(ok, std::move(text)); });
    // Copies share one answer. Resolving through the copy uses it up, so the later reject on the
    // original is ignored and answered() is true on the original as well.
    Reply copy = reply;
    copy.resolve("1");
    reply.reject("late");
    EXPECT_TRUE(reply.answered());
  }
  { Reply dropped([&](bool ok, std::string text) { seen.emplace_back(ok, std::move(text)); }); }
  // Two entries in all: "1" from the first block, whose Replies add nothing when they are
  // destroyed since they were answered, and the rejection the unanswered Reply makes as it goes
  // out of scope. Without that last one a page would wait forever for a call whose handler forgot
  // it.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(true, std::string("1")));
  EXPECT_EQ(seen[1], std::make_pair(false, std::string(kReplyDropped)));
}

TEST(Reply, EnvelopeCarriesTheReplyAsAValueAndARejectionAsAJsonString) {
  // The reply's JSON text is the envelope's value as it is: the page parses
  // it once, never a JSON string holding JSON.
  EXPECT_EQ(reply_envelope(true, R"([{"a":1}])"), R"({"ok":true,"value":[{"a":1}]})");
  // The rejection is plain text and gets quoted, in contrast to a value. The comparison is on
  // exact text, so the order of the members, "error" before "ok", is fixed by this line too.
  EXPECT_EQ(reply_envelope(false, "no"), R"({"error":"no","ok":false})");
  const std::vector<std::string> values = {
      "null",
      "true",
      R"("a \"quoted\" text")",
      R"({"path":"Content/\u00e9t\u00e9.uasset","q":"\"\\","n":[1,2.5,-3]})",
      "\"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAE\"",
  };
  for (const std::string& value : values) {
    // Parsing the whole envelope and then comparing with the value parsed by itself shows that the
    // escapes in it went through once: neither undone nor doubled.
    const auto parsed = nlohmann::json::parse(reply_envelope(true, value));
    EXPECT_EQ(parsed.at("ok"), true);
    EXPECT_EQ(parsed.at("value"), nlohmann::json::parse(value)) << value;
  }
  // Rejections are any text, so each character that JSON must escape has to be handled. The string
  // with control characters is given its length, since without it construction would stop at the
  // first NUL after three characters; 24 also takes in the literal's closing NUL. The last one
  // doubles in size when quoted, from 3 MiB to 6 MiB.
  const std::vector<std::string> rejections = {
      "",
      R"({"code":"SERVER_ERROR","error":"gone"})",
      std::string("nul\0tab\tline\nbell\x07 del\x7f", 24),
      std::string(3u << 20, '"'),  // nothing but escapes, well past any reserve
  };
  for (const std::string& text : rejections) {
    const auto parsed = nlohmann::json::parse(reply_envelope(false, text));
    EXPECT_EQ(parsed.at("ok"), false);
    // A failure prints just the first 40 bytes, as one of the texts is 3 MiB long.
    EXPECT_EQ(parsed.at("error").get<std::string>(), text) << text.substr(0, 40);
  }
  // Bytes that are not UTF-8 never reach the page as they are, in a value or a rejection.
  EXPECT_EQ(nlohmann::json::parse(reply_envelope(true, "\"a\xFF\xC3" "b\"")).at("value").get<std::string>(),
            "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
  // Each bad byte turns into one U+FFFD, which is EF BF BD in UTF-8. In the value above, FF and
  // the lone lead byte C3 give two of them, and the b after C3 is kept. The literal there is split
  // before the b because a hex escape would otherwise swallow it as another digit.
  EXPECT_EQ(nlohmann::json::parse(reply_envelope(false, "a\xFF")).at("error").get<std::string>(), "a\xEF\xBF\xBD");
}

// The page's side of a compacted value, written again here: each table back
// into its objects, members in order (ordered_json keeps the order).
nlohmann::ordered_json expand_tables(const nlohmann::ordered_json& value) {
  // A table is an array of the mark, the column names, the number of rows and then one array per
  // column. The mark begins with a NUL, so its length of 5 must be given or the string would come
  // out empty. The check for an empty array comes first because value[0] needs an element.
  if (value.is_array() && !value.empty() && value[0] == std::string("\0rows", 5)) {
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    const auto& names = value.at(1);
    const auto count = value.at(2).get<std::size_t>();
    for (std::size_t i = 0; i < count; ++i) {
      nlohmann::ordered_json object = nlohmann::ordered_json::object();
      for (std::size_t k = 0; k < names.size(); ++k) {
        // Columns start at index 3, after the mark, the names and the count, and stand in the same
        // order as the names.
        const auto& column = value.at(3 + k);
        // A column with a single element holds that value for all rows; otherwise there is one
        // element per row, and at() throws if the column is too short. In
        // [M,["state","size"],3,["x"],[1,1,2]] the third row reads "x" and 2. Cells are expanded
        // in turn because a cell can hold a table itself.
        object[names[k].get<std::string>()] = expand_tables(column.size() == 1 ? column[0] : column.at(i));
      }
      rows.push_back(std::move(object));
    }
    return rows;
  }
  if (value.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    // An ordinary list can still have tables further down, so each element is walked.
    for (const auto& element : value) out.push_back(expand_tables(element));
    return out;
  }
  if (value.is_object()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [name, member] : value.items()) out[name] = expand_tables(member);
    return out;
  }
  return value;
}

TEST(Reply, ListsOfRecordsAlikeBecomeTablesAndEverythingElseIsCopiedAsItIs) {
  const std::string_view mark = R"("\u0000rows")";
  // Lets the expected texts below write M for the mark. Each capital M is replaced, so the texts
  // can't use that letter for anything else. The loop ends because the mark contains no M.
  auto tables = [&](std::string text) {
    for (std::size_t at; (at = text.find('M')) != std::string::npos;) text.replace(at, 1, mark);
    return text;
  };
  // An empty `out` means that compact_record_lists has nothing better to offer and the text should
  // travel unchanged. That covers three situations alike: no list of matching records, a table
  // that would not be shorter, and text that is not valid JSON.
  struct Case {
    const char* what;
    std::string in;
    std::optional<std::string> out;
  };
  // The inner list would be compacted by itself: 37 characters against 34 as a table. The 250
  // brackets on each side are what makes the answer empty.
  const std::string deep = std::string(250, '[') + R"([{"value":1},{"value":2},{"value":3}])" + std::string(250, ']');
  // The size decides as well as the shape. [{"a":1},{"a":2}] is 17 characters, while its table
  // needs 28, as the mark alone takes 12 with its quotes. That is why the cases meant to succeed
  // have three rows or more. A column is shortened to one element when all its cells have the same
  // text, so 1 and 1.0 stay apart, and lists and objects are written out for each row even when
  // they match.
  const std::vector<Case> cases = {
      {"records alike", R"([{"path":"a","size":1},{"path":"b","size":2},{"path":"c","size":3}])",
       tables(R"([M,["path","size"],3,["a","b","c"],[1,2,3]])")},
      {"a column of one value",
       R"([{"path":"a","state":"x","lock":null},{"path":"b","state":"x","lock":null},{"path":"c","state":"x","lock":null}])",
       tables(R"([M,["path","state","lock"],3,["a","b","c"],["x"],[null]])")},
      {"a column the same for some rows, then not", R"([{"state":"x","size":1},{"state":"x","size":1},{"state":"x","size":2}])",
       tables(R"([M,["state","size"],3,["x"],[1,1,2]])")},
      {"values alike in their meaning but not their text", R"([{"value":1},{"value":1.0},{"value":"1"},{"value":1}])",
       tables(R"([M,["value"],4,[1,1.0,"1",1]])")},
      {"lists and objects are never written once for every row",
       R"([{"list":[],"object":{}},{"list":[],"object":{}},{"list":[],"object":{}}])",
       tables(R"([M,["list","object"],3,[[],[],[]],[{},{},{}]])")},
      {"spaces between tokens", " [ {\"value\" : 1} ,\n{\"value\":2}, {\"value\":3} ] ", tables(R"([M,["value"],3,[1,2,3]])")},
      {"tables inside a table and beside other values",
       R"({"tasks":[{"id":1,"tags":[{"name":"a"},{"name":"b"},{"name":"c"}]},{"id":2,"tags":[]},{"id":3,"tags":[]}],"x":[1,2],"y":{}})",
       tables(R"({"tasks":[M,["id","tags"],3,[1,2,3],[[M,["name"],3,["a","b","c"]],[],[]]],"x":[1,2],"y":{}})")},
      {"a list that is not a table keeps the tables inside it",
       R"([{"a":[{"number":1},{"number":2.5e3},{"number":3}]},{"b":true}])",
       tables(R"([{"a":[M,["number"],3,[1,2.5e3,3]]},{"b":true}])")},
      {"strings holding the structure's characters", R"([{"text":"a\"],{\\"},{"text":"\\"},{"text":"\u00e9}"}])",
       tables(R"([M,["text"],3,["a\"],{\\","\\","\u00e9}"]])")},
      {"a table longer than the list it stands for", R"([{"a":1},{"a":2}])", std::nullopt},
      {"empty records", R"([{},{},{}])", std::nullopt},
      {"names in another order", R"([{"a":1,"b":2},{"b":2,"a":1}])", std::nullopt},
      {"a member missing", R"([{"a":1,"b":2},{"a":1}])", std::nullopt},
      {"a member more", R"([{"a":1},{"a":1,"b":2}])", std::nullopt},
      {"a value that is not a record", R"([{"a":1},2])", std::nullopt},
      {"one record alone", R"([{"a":1}])", std::nullopt},
      {"no list at all", R"({"a":"b"})", std::nullopt},
      {"a text that could pass for the mark", R"([{"a":"\u0000rows"},{"a":1}])", std::nullopt},
      {"not JSON: cut short", R"([{"a":1},{"a":2})", std::nullopt},
      {"not JSON: more after the value", R"([{"a":1},{"a":2}] x)", std::nullopt},
      {"not JSON: an open string", R"([{"a":1},{"a":"2}])", std::nullopt},
      {"nested deeper than the page walks", deep, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compact_record_lists(c.in), c.out) << c.what;
    // Must come before the parse below, which would throw on the inputs that are not JSON.
    if (!c.out) continue;
    // The page gets back exactly the value of the text it was not sent.
    EXPECT_EQ(expand_tables(nlohmann::ordered_json::parse(*c.out)), nlohmann::ordered_json::parse(c.in)) << c.what;
  }
}

// Values of every kind, with lists of records alike (or nearly) at any depth.
nlohmann::ordered_json random_value(std::mt19937& random, int depth) {
  // A plain remainder, from 0 to n - 1. The sequence of mt19937 is fixed by the standard while the
  // results of the standard distributions are not, so this gives the same values with any library
  // and a failing round can be repeated.
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const std::vector<std::string> texts = {"", "a", "\"q\"", "\\", "]},{[", "\xC3\xA9t\xC3\xA9", "line\nnext\ttab", "{\"a\":1}"};
  // From depth 4 on, kinds 0 to 4 are left, all of them scalars, and this is what ends the
  // recursion.
  const int kind = depth >= 4 ? pick(5) : pick(8);
  switch (kind) {
    case 0: return nullptr;
    case 1: return pick(2) == 0;
    case 2: return pick(2000) - 1000;
    // Eighths are exact in binary, 5 / 8.0 being 0.625, so the number survives being written and
    // read again.
    case 3: return pick(1000) / 8.0;
    case 4: return texts[static_cast<std::size_t>(pick(static_cast<int>(texts.size())))];
    case 5: {
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (int i = pick(4); i > 0; --i) list.push_back(random_value(random, depth + 1));
      return list;
    }
    default: {
      // A list of records with the same names, now and then one that differs.
      const std::vector<std::string> names = {"path", "size", "", "a\"b", "__proto__", "tags"};
      // Up to three members and up to four records, zero included, so that empty records and empty
      // lists come up as well.
      const int width = pick(4);
      const int rows = pick(5);
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (int r = 0; r < rows; ++r) {
        nlohmann::ordered_json record = nlohmann::ordered_json::object();
        // The fourth record takes its names one place further on, so a list of four no longer
        // matches throughout. With a width of 2 the first three have "path" and "size", and the
        // fourth "size" and "". The highest index is 2 + 1 = 3, well inside the names.
        for (int k = 0; k < width; ++k) record[names[static_cast<std::size_t>(k + (r == 3 ? 1 : 0))]] = random_value(random, depth + 1);
        list.push_back(std::move(record));
      }
      // Kind 6 gives the list itself and kind 7 puts it in an object beside a number. The braces
      // make an object because each inner pair begins with a string.
      return kind == 6 ? list : nlohmann::ordered_json{{"items", list}, {"n", rows}};
    }
  }
}

TEST(Reply, AnyValueComesBackFromItsTablesAsItWas) {
  // The fixed seed makes each run test the same 3000 values.
  std::mt19937 random(20261213);
  int compacted = 0;
  for (int round = 0; round < 3000; ++round) {
    const nlohmann::ordered_json value = random_value(random, 0);
    // Even rounds are written without spaces and odd ones over several lines with an indent of 1,
    // so the reader of the text meets white space between tokens too.
    const std::string text = value.dump(round % 2 == 0 ? -1 : 1);
    const auto tables = compact_record_lists(text);
    if (!tables) continue;
    ++compacted;
    // Strictly shorter: a table of equal length would cost the page the work of expanding it and
    // save nothing.
    EXPECT_LT(tables->size(), text.size()) << text;
    EXPECT_EQ(expand_tables(nlohmann::ordered_json::parse(*tables)), value) << text;
  }
  // Rounds without a table are skipped above, so without this count the test could pass having
  // compared nothing.
  EXPECT_GT(compacted, 100);  // the generator does reach the tables
}

TEST(Reply, ALargeReplyTravelsWithItsTablesAndASmallOneAsItIs) {
  std::string list = "[";
  // The list grows until it reaches the threshold by itself, so the test follows if
  // kCompactRepliesFrom is changed. The closing bracket and the envelope come on top of that.
  for (int i = 0; list.size() < kCompactRepliesFrom; ++i) {
    list += (i > 0 ? "," : "") + std::string(R"({"path":"Content/file_)") + std::to_string(i) + R"(.uasset","size":)" +
            std::to_string(i * 7) + "}";
  }
  list += "]";
  // The envelope is built both in one string and in pieces, since the two functions must take the
  // same decision about tables.
  for (const bool whole : {true, false}) {
    std::string text;
    if (whole) {
      text = reply_envelope(true, list);
    } else {
      const EnvelopeParts parts = reply_envelope_parts(true, list);
      text = parts.head + parts.value + std::string(parts.tail);
    }
    const auto envelope = nlohmann::ordered_json::parse(text);
    // The "tables" member tells the page that the value must be expanded. The small reply below
    // lacks it, so a page can use that value directly.
    EXPECT_EQ(envelope.at("tables"), true);
    // The names path and size are written once instead of in each record, which must save more
    // than a quarter of the text.
    EXPECT_LT(text.size(), list.size() * 3 / 4);
    EXPECT_EQ(expand_tables(envelope.at("value")), nlohmann::ordered_json::parse(list));
  }
  const std::string small = R"([{"a":1},{"a":2}])";
  EXPECT_EQ(reply_envelope(true, small), R"({"ok":true,"value":)" + small + "}");
}

TEST(Reply, ACallEnvelopeNeedsATextNameAndItsArgumentsAsText) {
  // Both shells read a call here: the arguments stay text for the command's
  // own reader, and anything else is refused with the same words.
  const auto call = read_call_envelope(R"({"args":"{\"id\":7}","name":"get_task","extra":1})");
  // Members the reader doesn't know, here "extra", are passed over, and the order of the members
  // is free.
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->name, "get_task");
  // The outer JSON string is undone and nothing more: the result is the text {"id":7}, not a
  // parsed object.
  EXPECT_EQ(call->args_json, R"({"id":7})");
  for (const std::string_view refused : {"", "not json", "[]", R"({"name":"x"})", R"({"args":"{}"})",
                                         R"({"name":1,"args":"{}"})", R"({"name":"x","args":{}})",
                                         R"({"name":"x","args":null})"}) {
    const auto read = read_call_envelope(refused);
    // This has to stop the test, because error() must not be read from a result that holds a
    // value.
    ASSERT_FALSE(read.has_value()) << refused;
    EXPECT_EQ(read.error(), R"(the call must be {"name": text, "args": JSON text})") << refused;
  }
}

TEST(Reply, EnvelopeInPiecesJoinsToTheSameEnvelope) {
  // The browser shell sends the pieces one after the other; the page must
  // receive exactly the envelope, lossy bytes and escapes included.
  const std::vector<std::pair<bool, std::string>> answers = {
      {true, R"([{"path":"Content/A.uasset","version":3}])"},
      {true, "\"a\xFF\xC3" "b\""},
      {false, R"({"code":"SERVER_ERROR","error":"gone"})"},
      {false, "a\xFF \"quoted\""},
  };
  for (const auto& [ok, text] : answers) {
    // The pieces must be joined in the order head, value, tail. The tail needs the conversion to
    // std::string before it can be added.
    const EnvelopeParts parts = reply_envelope_parts(ok, text);
    EXPECT_EQ(parts.head + parts.value + std::string(parts.tail), reply_envelope(ok, text)) << text;
  }
}

// gtest builds a new fixture object for each test, so each one gets a folder, and with it a lock
// and a socket, of its own.
class TempDir : public ::testing::Test {
 protected:
  // A short name: socket paths inside it must fit in sun_path (108 bytes)
  // whatever the temporary folder is.
  quarvell::testing::TempDir temp_{"qp"};
  // Initialised from temp_, so it has to stay declared after it.
  std::filesystem::path dir_ = temp_.path();
};

using SingleInstanceTest = TempDir;


TEST_F(SingleInstanceTest, SecondStartWakesTheFirstAndAStaleSocketIsTakenOver) {
  // A socket file left by a crashed instance, with no lock held.
  {
    // Binding creates the socket file and closing the descriptor does not remove it, which is just
    // what a killed process leaves behind.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (dir_ / "q.sock").string();
    // Strictly less, because copy() writes no terminator: the zeroed address has to supply at
    // least one byte after the path.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    path.copy(addr.sun_path, path.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  auto first = SingleInstance::acquire(dir_, "q");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE((*first)->is_primary());
  // Atomic because the callback adds to it on the listener's thread while this thread reads it.
  std::atomic<int> woken{0};
  ASSERT_TRUE((*first)->listen([&] { ++woken; }).has_value());

  // Both objects live in one process and the second must still be refused the lock. A POSIX record
  // lock taken with fcntl belongs to the whole process and would be granted here, so a change of
  // lock type would show in this test.
  auto second = SingleInstance::acquire(dir_, "q");
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE((*second)->is_primary());
  EXPECT_TRUE((*second)->notify_primary().has_value());
  // The first instance answers on its own listener thread.
  EXPECT_TRUE(eventually([&] { return woken.load() > 0; }));
  // The wait above ends at the first wake, and this checks that one notification did not call back
  // twice.
  EXPECT_EQ(woken.load(), 1);

  // This resets the unique_ptr inside the result, which ends the first instance and gives up its
  // lock. The second object is still alive but never had the lock, so the third can become
  // primary.
  first->reset();
  auto third = SingleInstance::acquire(dir_, "q");
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE((*third)->is_primary());
}

TEST_F(SingleInstanceTest, ASecondStartWaitsForALateListenerAndTakesOverWhenTheFirstEnds) {
  // The first holds the lock but does not listen yet (still starting).
  auto first = SingleInstance::acquire(dir_, "q");
  ASSERT_TRUE(first.has_value() && (*first)->is_primary());
  auto second = SingleInstance::acquire(dir_, "q");
  ASSERT_TRUE(second.has_value() && !(*second)->is_primary());
  // notify_primary blocks until someone listens, so it runs on another thread while this one goes
  // on to call listen. Whichever of the two gets there first, the outcome must be the same.
  auto told = std::async(std::launch::async, [&] { return (*second)->notify_primary(); });
  std::atomic<int> woken{0};
  ASSERT_TRUE((*first)->listen([&] { ++woken; }).has_value());
  EXPECT_TRUE(told.get().has_value());
  EXPECT_TRUE(eventually([&] { return woken.load() == 1; }));

  // Another start while the first holds the lock without listening, and then
  // the first ends: the waiting start becomes the primary.
  first->reset();
  second->reset();
  auto holder = SingleInstance::acquire(dir_, "q");
  ASSERT_TRUE(holder.has_value() && (*holder)->is_primary());
  auto late = SingleInstance::acquire(dir_, "q");
  ASSERT_TRUE(late.has_value() && !(*late)->is_primary());
  auto ended = std::async(std::launch::async, [&] { return (*late)->notify_primary(); });
  // The holder goes away without ever having listened, so the waiting call has nobody to tell and
  // finds the lock free instead.
  holder->reset();
  // The error here means that no other instance was woken. get() also waits for the other thread
  // to finish, so it must come before is_primary() is read from the same object.
  EXPECT_FALSE(ended.get().has_value());
  EXPECT_TRUE((*late)->is_primary());
}

TEST_F(SingleInstanceTest, TheRuntimeFolderIsUsedOnlyWhenItIsOursAndClosedAndTheLockIsNoLink) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // A copy is needed because the pointer from getenv may no longer be valid once setenv has
  // changed the variable. After this, `saved` is used just to tell whether the variable was set.
  const std::string restore = saved != nullptr ? saved : "";
  const std::filesystem::path fallback = "/tmp/quarvell-" + std::to_string(::getuid());
  std::filesystem::create_directories(dir_ / "closed");
  ::chmod((dir_ / "closed").c_str(), 0700);
  std::filesystem::create_directories(dir_ / "open");
  ::chmod((dir_ / "open").c_str(), 0755);
  // The link leads to the folder that is accepted in the first case, so the refusal can come from
  // nothing but its being a link.
  std::filesystem::create_directory_symlink(dir_ / "closed", dir_ / "link");
  struct Case {
    std::filesystem::path runtime;
    std::filesystem::path expected;
  };
  // Mode 0700 is accepted, while 0755 lets other users look inside and is passed over. A folder
  // that is refused or missing is no error: the answer is then a folder in /tmp with the user's id
  // in its name.
  for (const Case& c : {Case{dir_ / "closed", dir_ / "closed"}, Case{dir_ / "open", fallback},
                        Case{dir_ / "link", fallback}, Case{dir_ / "missing", fallback}}) {
    ::setenv("XDG_RUNTIME_DIR", c.runtime.c_str(), 1);
    const Result<std::filesystem::path> dir = SingleInstance::default_dir();
    ASSERT_TRUE(dir.has_value()) << c.runtime;
    EXPECT_EQ(*dir, c.expected) << c.runtime;
  }
  // An unset variable must go back to unset, since an empty one is a different state for the tests
  // that follow.
  if (saved != nullptr) {
    ::setenv("XDG_RUNTIME_DIR", restore.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }

  // A link planted at the lock's name is not followed.
  std::filesystem::create_symlink(dir_ / "elsewhere.lock", dir_ / "closed/q.lock");
  EXPECT_FALSE(SingleInstance::acquire(dir_ / "closed", "q").has_value());
  // Opening the lock through the link would have created this file, so its absence shows that the
  // refusal came before anything was written.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "elsewhere.lock"));
}

// ---- browser shell --------------------------------------------------------------

namespace http = boost::beast::http;

struct HttpReply {
  int status = 0;
  std::string body;
  std::string set_cookie;
};

// One request on one connection, which closes when the function returns. No error_code is passed
// to the network calls, so a failure throws and fails the test.
HttpReply request(std::uint16_t port, http::verb verb, const std::string& target,
                  const std::map<std::string, std::string>& headers, const std::string& body = {}) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  // Applied after the default Host, and set() replaces a field of the same name, so a test can
  // send a wrong host by putting "Host" in the map.
  for (const auto& [name, value] : headers) req.set(name, value);
  req.body() = body;
  // Works out Content-Length from the body, so it has to come after the body is set.
  req.prepare_payload();
  http::write(socket, req);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  return {static_cast<int>(res.result_int()), res.body(), std::string(res[http::field::set_cookie])};
}

class BrowserShellTest : public ::testing::Test {
 protected:
  // Port 0 lets the system choose a free port, so tests can run side by side; they ask the shell
  // for the port and the token. The call handler is installed before the loop thread starts, so no
  // call can arrive ahead of it.
  void SetUp() override {
    auto started = BrowserShell::start({.port = 0, .csp = "default-src 'self'",
                                        .assets = fake_table({{"/index.html", "<html><head></head></html>"}}),
                                        .token = {}});
    ASSERT_TRUE(started.has_value());
    shell_ = std::move(*started);
    shell_->set_call_handler([this](PageCall call) {
      if (call.name == "echo") {
        call.reply.resolve(call.args_json);
      } else if (call.name == "throw") {
        throw std::runtime_error("boom");
      } else if (call.name == "latin1") {
        call.reply.reject("caf\xe9");
      } else if (call.name == "pick") {
        // The callback keeps its own copy of the Reply. If nothing held one until the folder is
        // chosen, the last copy would go with the call and the page would get the rejection for a
        // dropped call.
        shell_->pick_folder({}, [reply = call.reply](Result<std::optional<std::string>> chosen) {
          // resolve takes JSON text, so each outcome is spelled as JSON: a quoted path, null for a
          // cancelled choice, and a fixed string when the picker gives an error. The path is
          // quoted without escaping, so queued answers here must not contain quotes or
          // backslashes.
          reply.resolve(chosen ? (*chosen ? "\"" + **chosen + "\"" : "null") : "\"no answer\"");
        });
      } else {
        call.reply.reject("Command " + call.name + " not found");
      }
    });
    loop_ = std::thread([this] { shell_->run({}); });
  }
  void TearDown() override {
    // stop makes run return, and only then can the join finish. The order matters, as does the
    // join itself: destroying a std::thread that is still joinable ends the program.
    shell_->stop(0);
    loop_.join();
  }
  std::map<std::string, std::string> token() const { return {{"X-Quarvell-Token", shell_->token()}}; }

  std::unique_ptr<BrowserShell> shell_;
  std::thread loop_;
};

TEST_F(BrowserShellTest, RefusesRequestsWithoutTheTokenOrFromAnotherOriginOrHost) {
  const std::uint16_t port = shell_->port();
  const std::string call = R"({"name":"echo","args":"{}"})";
  EXPECT_EQ(request(port, http::verb::get, "/", {}).status, 403);
  EXPECT_EQ(request(port, http::verb::get, "/", {{"X-Quarvell-Token", "nope"}}).status, 403);
  EXPECT_EQ(request(port, http::verb::get, "/", {{"Cookie", "quarvell_token=nope"}}).status, 403);
  // The right token under a name that is not this port's.
  EXPECT_EQ(request(port, http::verb::get, "/", {{"Cookie", "quarvell_token=" + shell_->token()}}).status, 403);
  EXPECT_EQ(request(port, http::verb::get, "/", {{"Cookie", "quarvell_token_1=" + shell_->token()}}).status, 403);
  EXPECT_EQ(request(port, http::verb::post, "/__quarvell/invoke", {}, call).status, 403);
  auto foreign = token();
  // This request has the right token, so the refusal rests on the Origin alone, which differs from
  // the shell's in nothing but the port.
  foreign["Origin"] = "http://127.0.0.1:1";
  EXPECT_EQ(request(port, http::verb::post, "/__quarvell/invoke", foreign, call).status, 403);
  auto wrong_host = token();
  // The port is right and localhost normally means the same machine, yet the shell insists on the
  // exact host 127.0.0.1.
  wrong_host["Host"] = "localhost:" + std::to_string(port);
  EXPECT_EQ(request(port, http::verb::get, "/", wrong_host).status, 403);
  EXPECT_EQ(request(port, http::verb::get, "/__quarvell/start?token=nope", {}).status, 403);
}

TEST_F(BrowserShellTest, TheStartUrlSetsTheCookieThatOpensThePageWithItsBridge) {
  const std::uint16_t port = shell_->port();
  // The token is needed in the address once. The answer moves it into a cookie and redirects, and
  // the requests after that carry the cookie in place of the token header.
  const HttpReply start = request(port, http::verb::get, "/__quarvell/start?token=" + shell_->token(), {});
  EXPECT_EQ(start.status, 303);
  ASSERT_NE(start.set_cookie.find("HttpOnly"), std::string::npos);
  EXPECT_TRUE(start.set_cookie.starts_with("quarvell_token_" + std::to_string(port) + "=" + shell_->token() + ";"))
      << start.set_cookie;
  // A browser sends back the name and value without the attributes, so everything from the first
  // semicolon on is cut off.
  const std::string cookie = start.set_cookie.substr(0, start.set_cookie.find(';'));
  auto same_origin = std::map<std::string, std::string>{{"Cookie", cookie}, {"Origin", shell_->origin()}};
  const HttpReply page = request(port, http::verb::get, "/workspace", same_origin);
  EXPECT_EQ(page.status, 200);
  // The script tag is not in the page given to the shell: it is put in right after <head>, so the
  // bridge is loaded before any script of the page itself.
  EXPECT_NE(page.body.find("<head><script src=\"/__quarvell/bridge.js\"></script>"), std::string::npos);
  const HttpReply bridge = request(port, http::verb::get, "/__quarvell/bridge.js", same_origin);
  EXPECT_NE(bridge.body.find("__QUARVELL__"), std::string::npos);
  const HttpReply echo =
      request(port, http::verb::post, "/__quarvell/invoke", same_origin, R"({"name":"echo","args":"{\"a\":1}"})");
  // The handler returned the argument text as its reply, and it appears as an object in the
  // envelope, not as a string.
  EXPECT_EQ(echo.body, R"({"ok":true,"value":{"a":1}})");
  const HttpReply unknown =
      request(port, http::verb::post, "/__quarvell/invoke", same_origin, R"({"name":"nope","args":"{}"})");
  EXPECT_EQ(unknown.body, R"({"error":"Command nope not found","ok":false})");
}

TEST_F(BrowserShellTest, FolderPickerAnswersComeFromTheTestQueueInOrder) {
  const std::uint16_t port = shell_->port();
  const std::string call = R"({"name":"pick","args":"{}"})";
  EXPECT_EQ(request(port, http::verb::post, "/__quarvell/test/dialog-answers", token(),
                    R"({"kind":"folder","value":"/tmp/w"})")
                .status,
            200);
  // The test route and this method fill the same queue, in order. The three picks that follow get
  // the path, then null for the cancelled choice, and then an error because nothing is left, which
  // the fixture's handler reports as "no answer".
  shell_->queue_folder_answer(std::nullopt);
  EXPECT_EQ(request(port, http::verb::post, "/__quarvell/invoke", token(), call).body,
            R"({"ok":true,"value":"/tmp/w"})");
  EXPECT_EQ(request(port, http::verb::post, "/__quarvell/invoke", token(), call).body,
            R"({"ok":true,"value":null})");
  EXPECT_EQ(request(port, http::verb::post, "/__quarvell/invoke", token(), call).body,
            R"({"ok":true,"value":"no answer"})");
  EXPECT_EQ(request(port, http::verb::post, "/__quarvell/test/dialog-answers", token(),
                    R"({"kind":"folder","value":5})")
                .status,
            400);
}

TEST_F(BrowserShellTest, TheTestRouteGivesTheThemeTheWindowWasLastToldToFollow) {
  const std::uint16_t port = shell_->port();
  EXPECT_EQ(request(port, http::verb::get, "/__quarvell/test/theme", token()).body, "null");
  // The last of the two themes is kept, and before the first call the route answers null. The
  // final request shows that the test routes ask for the token like the others.
  shell_->follow_theme("light");
  shell_->follow_theme("dark");
  EXPECT_EQ(request(port, http::verb::get, "/__quarvell/test/theme", token()).body, R"("dark")");
  EXPECT_EQ(request(port, http::verb::get, "/__quarvell/test/theme", {}).status, 403);
}

TEST_F(BrowserShellTest, AThrowingCallOrATextThatIsNotUtf8IsAnsweredAndTheShellGoesOn) {
  const std::uint16_t port = shell_->port();
  // The exception is caught inside the shell and its text is sent to the page with the name of the
  // call. Left to escape, it would end the thread that runs the handler and the whole program with
  // it.
  EXPECT_EQ(request(port, http::verb::post, "/__quarvell/invoke", token(), R"({"name":"throw","args":"{}"})").body,
            R"({"error":"the call `throw` failed: boom","ok":false})");
  EXPECT_EQ(request(port, http::verb::post, "/__quarvell/invoke", token(), R"({"name":"latin1","args":"{}"})").body,
            "{\"error\":\"caf\xef\xbf\xbd\",\"ok\":false}");
  // An ordinary call after the two bad ones shows that the loop is still running.
  EXPECT_EQ(request(port, http::verb::post, "/__quarvell/invoke", token(), R"({"name":"echo","args":"1"})").body,
            R"({"ok":true,"value":1})");
}

// The descriptors of ours bound to `port` (the listener and its connections).
std::vector<int> sockets_on_port(std::uint16_t port) {
  std::vector<int> found;
  // The listing includes files, pipes and the descriptor of the listing itself. getsockname fails
  // on whatever is not a socket, which filters those out.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in addr{};
    socklen_t size = sizeof addr;
    // It is the local port that is compared. A test's own client socket has the shell's port as
    // its remote end, so it is not returned, though it belongs to the same process. The port is in
    // network byte order until ntohs turns it round.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) == 0 && addr.sin_family == AF_INET &&
        ntohs(addr.sin_port) == port) {
      found.push_back(fd);
    }
  }
  return found;
}

TEST_F(BrowserShellTest, AHeadAnswerSendsTheLengthButNoBodySoTheConnectionGoesOn) {
  const std::uint16_t port = shell_->port();
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  const auto send = [&](http::verb verb) {
    http::request<http::empty_body> req{verb, "/workspace", 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.set("X-Quarvell-Token", shell_->token());
    http::write(socket, req);
  };
  // Shared by both reads, because the first may already take in bytes that belong to the next
  // answer.
  boost::beast::flat_buffer buffer;
  send(http::verb::head);
  http::response_parser<http::string_body> head;
  head.skip(true);  // an answer to HEAD has no body, whatever its length says
  http::read(socket, buffer, head);
  EXPECT_EQ(head.get().result_int(), 200);

  // The second request uses the same connection. Had the shell sent a body after the HEAD answer,
  // those bytes would be read as the start of this answer and the parse would fail.
  send(http::verb::get);
  http::response<http::string_body> page;
  boost::beast::error_code ec;
  http::read(socket, buffer, page, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(page.result_int(), 200);
  EXPECT_NE(page.body().find("bridge.js"), std::string::npos);
  // The length announced for HEAD must be that of the page as it is sent, with the bridge's script
  // tag already put in.
  EXPECT_EQ(head.get()[http::field::content_length], std::to_string(page.body().size()));
}

TEST(BrowserShellShutDown, ACallReadJustAsTheShellShutsDownIsRejectedNotWaitedOn) {
  auto started = BrowserShell::start({.port = 0, .csp = {}, .assets = fake_table({}), .token = {}});
  ASSERT_TRUE(started.has_value());
  // The closure further down copies the shared pointer, so the shell stays alive for as long as
  // that closure does, even if the test gives up waiting and returns.
  auto shell = std::make_shared<std::unique_ptr<BrowserShell>>(std::move(*started));
  const std::uint16_t port = (*shell)->port();
  // No main loop runs. A long argument list keeps the shell parsing the call
  // after it has read it, while the shut-down begins.
  std::string body = R"({"name":"echo","args":"{}","padding":[)";
  // About a million elements of two characters make a body of 2 MiB. The closing 0 after the loop
  // keeps the last comma from making the JSON invalid.
  for (int i = 0; i < (1 << 20); ++i) body += "0,";
  body += "0]}";
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket client(io);
  client.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> req{http::verb::post, "/__quarvell/invoke", 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set("X-Quarvell-Token", (*shell)->token());
  req.body() = body;
  req.prepare_payload();
  http::write(client, req);
  // Everything sent has been taken in by the shell's connection.
  const auto read_whole = [&] {
    int unsent = 0;
    // TIOCOUTQ counts the bytes that the other side has not yet acknowledged. At zero everything
    // has reached the shell's socket, though perhaps not the shell, which is why the unread bytes
    // on that side are checked next.
    if (::ioctl(client.native_handle(), TIOCOUTQ, &unsent) != 0 || unsent != 0) return false;
    for (const int fd : sockets_on_port(port)) {
      int unread = 0;
      if (::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0) return true;  // the listener fails this
    }
    return false;
  };
  ASSERT_TRUE(eventually(read_whole));

  // The call has no main loop to run it, so waiting for its answer would block the destructor
  // forever. The time limit turns such a hang into a failed test.
  ASSERT_TRUE(quarvell::testing::returns_within([shell] { shell->reset(); }, std::chrono::seconds(30)))
      << "the shut-down hangs";
}

TEST_F(BrowserShellTest, TheListenerAndItsConnectionsAreCloseOnExec) {
  const std::uint16_t port = shell_->port();
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket client(io);
  client.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  // The listener, and the connection once the shell has accepted it (the
  // client's own socket has another local port).
  ASSERT_TRUE(eventually([&] { return sockets_on_port(port).size() >= 2; }));
  for (const int fd : sockets_on_port(port)) {
    // Without this flag a program started by the shell would inherit the descriptor and keep the
    // port or the connection open after the shell has closed it.
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
  }
}

TEST_F(BrowserShellTest, TheResourceFolderIsBesideTheProgramNotItsOwnFolder) {
  // The program's own folder holds this program as `quarvell`: linking that
  // would put the window itself on the user's path.
  const Result<std::filesystem::path> resources = shell_->resource_dir();
  const Result<std::filesystem::path> program = program_dir();
  ASSERT_TRUE(resources.has_value() && program.has_value());
  EXPECT_EQ(*resources, *program / "resources");
}

TEST(EventQueue, BeyondItsBoundsTheOldestWaitingEventsGoAndAreCounted) {
  struct Case {
    std::string name;
    EventQueueLimits limits;
    std::vector<std::string> frames;  // pushed in order, each of event "e"
    std::vector<std::string> kept;
  };
  // With a bound of 6 bytes, "aa", "bb" and "cc" just fit; "dd" would make 8, so "aa" goes. An
  // event larger than the bound by itself pushes out all that waited before it but is kept, so the
  // newest event is not lost.
  const std::vector<Case> cases{
      {"within the bounds", {.max_events = 3, .max_bytes = 100}, {"a", "b", "c"}, {"a", "b", "c"}},
      {"more events than the bound", {.max_events = 3, .max_bytes = 100}, {"a", "b", "c", "d", "e"}, {"c", "d", "e"}},
      {"more bytes than the bound", {.max_events = 10, .max_bytes = 6}, {"aa", "bb", "cc", "dd"}, {"bb", "cc", "dd"}},
      {"one event larger than the bound stays", {.max_events = 10, .max_bytes = 2}, {"a", "bbbbbb"}, {"bbbbbb"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventQueue queue(c.limits);
    for (const auto& frame : c.frames) queue.push("e", frame);
    EXPECT_EQ(queue.pending("e"), c.kept.size());
    // What was dropped and what was kept must add up to what was pushed.
    EXPECT_EQ(queue.take_dropped(), c.frames.size() - c.kept.size());
    EXPECT_EQ(queue.take(1000), c.kept);
  }
}

TEST(EventQueue, WhatIsHandedOnCountsAsPendingUntilThePageHasTakenIt) {
  EventQueue queue;
  queue.push("build", "111");
  queue.push("progress", "22");
  queue.push("build", "333");
  // One handing within 5 bytes: the first two; never less than one.
  EXPECT_EQ(queue.take(5), (std::vector<std::string>{"111", "22"}));
  EXPECT_TRUE(queue.in_flight());
  // One "build" event is handed on and the other still waits, and both count. The numbers fall
  // only at delivered(), which settles the whole batch at once.
  EXPECT_EQ(queue.pending("build"), 2U);
  EXPECT_EQ(queue.pending("progress"), 1U);
  queue.delivered();
  EXPECT_EQ(queue.pending("build"), 1U);
  EXPECT_EQ(queue.pending("progress"), 0U);
  // The frame has 3 bytes and the limit is 1, yet it is handed on: a limit smaller than the next
  // frame must not stop the queue for good.
  EXPECT_EQ(queue.take(1), std::vector<std::string>{"333"});
  queue.delivered();
  EXPECT_FALSE(queue.has_waiting());
  EXPECT_EQ(queue.pending("build"), 0U);
  EXPECT_TRUE(queue.take(1).empty());
}

// ---- the order of the user's input in the desktop window -------------------

// A step of the user or the page, written as text: "key a", "up a" (a key
// released), "press P", "double D", "release r", "other m" (a move, a tap),
// "touch t" (a touch begun), "page K P" (the page has K keys and P presses and releases since it
// started), "give up", "page gone", "doubles on" / "doubles off" (a double
// press waits, or not, in the window system's queue behind what is handed on
// now). A step of the user is followed by what the window does with it:
// "held" or "goes"; a step of the page by what goes to the view then, in
// order ("-P": dropped, as the view itself drops a plain press before its
// double).
TEST(InputOrder, EachEventWaitsForThePageToHaveTheEventsOfTheOtherWayHandedOnBeforeIt) {
  struct Step {
    std::string what;
    std::string then;  // "held", "goes", or the events handed on, space-separated
  };
  // The counts in a page step are totals since the page started, not additions. A key waits until
  // the page has counted the presses and releases handed on before it, and a press waits for the
  // keys before it.
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // In the first case, P waits for two keys, so one is not enough and "page 2 0" frees it. Then c
  // waits for P, and "page 2 1" frees c together with the release behind it. Key d waits for that
  // release as well, so it goes at "page 3 2". After a wait is given up, the count goes on from
  // there: a single key from the page is then enough for Q, although a and b were both handed on.
  const std::vector<Case> cases{
      {"keys the page has not had hold the press; what follows goes behind it, each as the page has what it waits for",
       {{"page 0 0", ""}, {"key a", "goes"}, {"key b", "goes"}, {"press P", "held"}, {"key c", "held"},
        {"release r", "held"}, {"page 1 0", ""}, {"page 2 0", "P"}, {"page 2 1", "c r"}, {"key d", "held"},
        {"page 3 2", "d"}, {"key e", "goes"}}},
      {"a press whose keys the page has goes at once",
       {{"page 0 0", ""}, {"key a", "goes"}, {"up a", "goes"}, {"page 1 0", ""}, {"press P", "goes"}}},
      {"a page that says nothing of what it has holds nothing",
       {{"key a", "goes"}, {"press P", "goes"}, {"key b", "goes"}}},
      {"keys typed right after a click wait for the page to have its press and release",
       {{"page 0 0", ""}, {"press P", "goes"}, {"release r", "goes"}, {"key x", "held"}, {"key y", "held"},
        {"page 0 1", ""}, {"page 0 2", "x y"}}},
      {"a press the view drops before its double, or a tap, is waited for by nobody",
       {{"page 0 0", ""}, {"touch t", "goes"}, {"doubles on", ""}, {"press P", "goes"}, {"doubles off", ""},
        {"double D", "goes"}, {"release r", "goes"}, {"key x", "held"}, {"page 0 2", "x"}, {"key y", "goes"}}},
      {"a touch begun right after a key waits for it, as a press does, and nothing waits for the touch",
       {{"page 0 0", ""}, {"key a", "goes"}, {"touch t", "held"}, {"other t2", "held"}, {"page 1 0", "t t2"},
        {"key b", "goes"}}},
      {"of two held presses, the second waits for the key typed between them, and that key for the first",
       {{"page 0 0", ""}, {"key a", "goes"}, {"press P", "held"}, {"key b", "held"}, {"press Q", "held"},
        {"key c", "held"}, {"page 1 0", "P"}, {"page 1 1", "b"}, {"page 2 1", "Q"}, {"page 2 2", "c"}}},
      {"a double click right after a key: the plain press before its double is dropped, the key after waits for the rest",
       {{"page 0 0", ""}, {"key a", "goes"}, {"press P1", "held"}, {"release r1", "held"}, {"press P2", "held"},
        {"double D", "held"}, {"release r2", "held"}, {"key x", "held"}, {"page 1 0", "P1 r1 -P2 D r2"},
        {"page 1 3", ""}, {"page 1 4", "x"}}},
      {"a triple click right after a key: each plain press before its double or triple is dropped",
       {{"page 0 0", ""}, {"key a", "goes"}, {"press P1", "held"}, {"release r1", "held"}, {"press P2", "held"},
        {"double D2", "held"}, {"release r2", "held"}, {"press P3", "held"}, {"double D3", "held"},
        {"release r3", "held"}, {"page 1 0", "P1 r1 -P2 D2 r2 -P3 D3 r3"}}},
      {"the last plain press held is dropped when its double waits behind it in the window system's queue",
       {{"page 0 0", ""}, {"key a", "goes"}, {"press P1", "held"}, {"release r1", "held"}, {"press P2", "held"},
        {"doubles on", ""}, {"page 1 0", "P1 r1 -P2"}, {"doubles off", ""}, {"double D", "goes"},
        {"release r2", "goes"}, {"key x", "held"}, {"page 1 4", "x"}}},
      {"a key that never comes: the press goes when the wait is given up, and what follows still goes in order",
       {{"page 0 0", ""}, {"key a", "goes"}, {"press P", "held"}, {"key b", "held"}, {"press Q", "held"},
        {"give up", "P"}, {"page 0 1", "b"}, {"page 1 1", "Q"}, {"key c", "held"}, {"page 1 2", "c"}}},
      {"the page gone: everything held goes, and nothing is held until a page starts again",
       {{"page 0 0", ""}, {"key a", "goes"}, {"press P", "held"}, {"key b", "held"}, {"page gone", "P b"},
        {"page 5 5", ""}, {"key c", "goes"}, {"press Q", "goes"}, {"page 0 0", ""}, {"key d", "goes"},
        {"press R", "held"}, {"page 1 0", "R"}}},
      {"the page counts presses the window did not hand on (a tap's, made by the view): its count goes on from there",
       {{"page 0 0", ""}, {"touch t", "goes"}, {"page 0 2", ""}, {"press P", "goes"}, {"release r", "goes"},
        {"key x", "held"}, {"page 0 3", ""}, {"page 0 4", "x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool doubles = false;
    // The queue reads `doubles` through the reference each time it needs to know, so a step can
    // change the answer between two events.
    InputOrder<std::string> order([&doubles] { return doubles; });
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.what);
      std::istringstream words(step.what);
      std::string verb;
      std::string arg;
      words >> verb >> arg;
      std::vector<InputOrder<std::string>::Out> out;
      if (verb == "doubles") {
        doubles = arg == "on";
        continue;
      }
      // Has to come before the next branch, where "gone" would be read as a number and throw.
      if (verb == "page" && arg == "gone") {
        out = order.page_gone();
      } else if (verb == "page") {
        std::uint64_t presses = 0;
        words >> presses;
        out = order.page_has(std::stoull(arg), presses);
      } else if (verb == "give") {
        out = order.give_up();
      } else {
        const std::map<std::string, InputKind> kinds{
            {"key", InputKind::key},         {"up", InputKind::key_up},       {"press", InputKind::press},
            {"double", InputKind::double_press}, {"release", InputKind::release}, {"touch", InputKind::touch},
            {"other", InputKind::other}};
        // A step of the user gives one answer, held or not, and hands on nothing else, so it skips
        // the comparison of handed events below. An unknown verb throws at the map lookup instead
        // of passing unnoticed.
        EXPECT_EQ(order.take(kinds.at(verb), arg) ? "held" : "goes", step.then);
        continue;
      }
      std::string handed;
      // An event with `hand` false is one to throw away. The minus sign keeps it in the text, so
      // its place among the others is checked too.
      for (const auto& o : out) handed += std::string(handed.empty() ? "" : " ") + (o.hand ? "" : "-") + o.event;
      EXPECT_EQ(handed, step.then);
    }
  }
}

// ---- browser shell bounds -------------------------------------------------

class BoundedBrowserShellTest : public ::testing::Test {
 protected:
  // Called by each test and not from SetUp, since the limits differ. The options are copied from
  // options_, so a test that needs other settings must change options_ before calling this. The
  // small limits for head and body let a test pass them with a few thousand bytes.
  void start(std::size_t max_connections, std::chrono::milliseconds request_timeout) {
    BrowserShellOptions options = options_;
    options.max_connections = max_connections;
    options.header_limit = 1024;
    options.body_limit = 4096;
    options.request_timeout = request_timeout;
    auto started = BrowserShell::start(std::move(options));
    ASSERT_TRUE(started.has_value());
    shell_ = std::move(*started);
    shell_->set_call_handler([](PageCall call) { call.reply.resolve(call.args_json); });
    loop_ = std::thread([this] { shell_->run({}); });
  }
  void TearDown() override {
    // The shell is absent when a test never started it, or has moved it away after stopping the
    // loop and joining the thread itself. Both would go wrong if done again here.
    if (!shell_) return;
    shell_->stop(0);
    loop_.join();
  }
  // The text has no blank line at its end, so `extra` must supply one: "\r\n" when there are no
  // more fields, or the fields followed by "\r\n\r\n". A test can leave it out to send an
  // unfinished head.
  std::string head(std::string_view method, std::string_view target, bool with_token, std::string_view extra = {}) {
    std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                       std::to_string(shell_->port()) + "\r\n";
    if (with_token) text += "X-Quarvell-Token: " + shell_->token() + "\r\n";
    return text + std::string(extra);
  }
  // The page, asked for with the token on a connection of its own.
  std::string page_answer() {
    RawClient page(shell_->port());
    // "Connection: close" makes the shell end the connection after its answer. Without it, reading
    // until the close would last until the request limit, minutes in some tests.
    EXPECT_TRUE(page.send(head("GET", "/", true, "Connection: close\r\n\r\n")));
    const std::optional<std::string> answer = page.read_until_closed();
    EXPECT_TRUE(answer.has_value());
    EXPECT_TRUE(answer.value_or("").starts_with("HTTP/1.1 200")) << answer.value_or("");
    return answer.value_or("");
  }

  BrowserShellOptions options_{.port = 0, .csp = {}, .assets = fake_table({{"/index.html", "<html></html>"}}),
                               .token = {}};
  std::unique_ptr<BrowserShell> shell_;
  std::thread loop_;
};

TEST_F(BoundedBrowserShellTest, ARequestWithoutTheTokenIsRefusedOnItsHeadWithoutWaitingForItsBody) {
  // The limit of five minutes makes sure that a quick answer comes from the refusal and not from
  // the request timing out.
  start(8, std::chrono::minutes(5));
  // 60 MB announced, none sent: the refusal must come at once.
  RawClient client(shell_->port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send(head("POST", "/__quarvell/invoke", false, "Content-Length: 60000000\r\n\r\n")));
  const std::optional<std::string> answer = client.read_until_closed();
  ASSERT_TRUE(answer.has_value()) << "the shell waited for the body";
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 403")) << *answer;

  // With the token, a body over the limit is not read either.
  RawClient large(shell_->port());
  // 5000 bytes are announced against a body limit of 4096. None of them are sent, so the 413 has
  // to be decided on the head.
  ASSERT_TRUE(large.send(head("POST", "/__quarvell/invoke", true, "Content-Length: 5000\r\n\r\n")));
  const std::optional<std::string> too_large = large.read_until_closed();
  ASSERT_TRUE(too_large.has_value());
  EXPECT_TRUE(too_large->starts_with("HTTP/1.1 413")) << *too_large;
  // A call within the limits is answered.
  RawClient fine(shell_->port());
  const std::string call = R"({"name":"echo","args":"{}"})";
  ASSERT_TRUE(fine.send(head("POST", "/__quarvell/invoke", true,
                             "Connection: close\r\nContent-Length: " + std::to_string(call.size()) + "\r\n\r\n") +
                        call));
  const std::optional<std::string> echoed = fine.read_until_closed();
  ASSERT_TRUE(echoed.has_value());
  EXPECT_TRUE(echoed->starts_with("HTTP/1.1 200")) << *echoed;
}

TEST_F(BoundedBrowserShellTest, AnOverlongHeadOrARequestThatDripsInPastTheTimeLimitEndsTheConnection) {
  start(8, std::chrono::milliseconds(200));
  RawClient overlong(shell_->port());
  // The padding alone is about twice the head limit of 1024 bytes.
  ASSERT_TRUE(overlong.send(head("GET", "/", true, "X-Pad: " + std::string(2000, 'a') + "\r\n\r\n")));
  const std::optional<std::string> refused = overlong.read_until_closed();
  ASSERT_TRUE(refused.has_value());
  // An error answer and a bare close both pass; what must not happen is that the page is served.
  EXPECT_FALSE(refused->starts_with("HTTP/1.1 200")) << *refused;

  // Half a head, then nothing: the shell ends the connection by itself.
  RawClient drip(shell_->port());
  ASSERT_TRUE(drip.send("GET / HTTP/1.1\r\nHost: 127.0.0.1"));
  EXPECT_TRUE(drip.read_until_closed().has_value()) << "the connection is still open";
  // So does a kept-alive connection left idle after its answer.
  RawClient idle(shell_->port());
  // This request does not ask for the connection to be closed, so the read ends only when the
  // shell's 200 ms limit does it. The page comes first, then the close.
  ASSERT_TRUE(idle.send(head("GET", "/", true, "\r\n")));
  const std::optional<std::string> page = idle.read_until_closed();
  ASSERT_TRUE(page.has_value()) << "the idle connection is still open";
  EXPECT_TRUE(page->starts_with("HTTP/1.1 200")) << *page;
}

// The cap itself is the connection layer's; the shell's part is its answer.
TEST_F(BoundedBrowserShellTest, AConnectionPastTheBoundIsAnswered503AndClosedAtOnce) {
  start(2, std::chrono::minutes(5));
  RawClient first(shell_->port());
  RawClient second(shell_->port());
  ASSERT_TRUE(first.connected() && second.connected());
  // The shell takes connections in order: these two hold both places.
  RawClient third(shell_->port());
  // The third client sends nothing: the answer must come because of the connection itself, while
  // the two before it still hold their places.
  const std::optional<std::string> busy = third.read_until_closed();
  ASSERT_TRUE(busy.has_value()) << "a third connection was kept";
  EXPECT_TRUE(busy->starts_with("HTTP/1.1 503")) << *busy;
}

// Connections that never send a byte hold their places only for the request
// limit: any local process could otherwise keep the page out for good.
TEST_F(BoundedBrowserShellTest, SilentConnectionsAtTheBoundAreClosedAtTheRequestLimit) {
  start(2, std::chrono::milliseconds(300));
  RawClient first(shell_->port());
  RawClient second(shell_->port());
  ASSERT_TRUE(first.connected() && second.connected());
  EXPECT_TRUE(first.read_until_closed(std::chrono::seconds(10)).has_value()) << "a silent connection is still open";
  EXPECT_TRUE(second.read_until_closed(std::chrono::seconds(10)).has_value()) << "a silent connection is still open";
  // Shows that the two places are free again. The checks are inside the helper, so its result
  // isn't needed.
  page_answer();
}

// Another page on 127.0.0.1 is the same site, so the cookie goes with its
// frames: the shell's page must refuse to be framed, or such a page could
// lay its own controls over the page's buttons.
TEST_F(BoundedBrowserShellTest, ThePageRefusesToBeFramed) {
  start(8, std::chrono::minutes(5));
  const std::string answer = page_answer();
  // The line breaks on both sides make sure that a whole header line matches, not part of another
  // one.
  EXPECT_NE(answer.find("\r\nX-Frame-Options: DENY\r\n"), std::string::npos) << answer;
}

// Kept-alive connections and an event stream left open by the page do not
// hold up the shut-down: it returns once every connection thread is joined.
// A page that does not read its event stream: what waits for it stays within
// the bounds (the oldest dropped), and what it reads later ends with the
// newest event.
TEST_F(BoundedBrowserShellTest, AnEventStreamThePageDoesNotReadHoldsNoMoreThanItsBounds) {
  // Set before start, which copies the options. The bytes run out first here: frames of a little
  // over 64 KiB fill 1 MiB long before there are 50 of them.
  options_.events = {.max_events = 50, .max_bytes = std::size_t{1} << 20};
  start(8, std::chrono::minutes(5));
  RawClient events(shell_->port());
  ASSERT_TRUE(events.send(head("GET", "/__quarvell/events", true, "\r\n")));
  // Waiting for the opening line makes sure that the stream is connected before the first event is
  // emitted.
  ASSERT_TRUE(events.read_through(": open\n\n").has_value()) << "the event stream did not open";

  // 19 MB in all, far more than the connection's buffers take.
  constexpr int kEvents = 300;
  const std::string pad(64 * 1024, 'x');
  for (int k = 0; k < kEvents; ++k) shell_->emit("progress", "{\"id\":" + std::to_string(k) + ",\"pad\":\"" + pad + "\"}");
  // Waiting, and on their way: at most the bound and one write's worth.
  EXPECT_LE(shell_->pending("progress"), 50U + 16U);
  EXPECT_EQ(shell_->pending("other"), 0U);

  // The comma after the number is part of the search, so that the text matches the complete id.
  const std::optional<std::string> got = events.read_through("{\"id\":" + std::to_string(kEvents - 1) + ",");
  ASSERT_TRUE(got.has_value()) << "the newest event never came";
  std::vector<int> ids;
  // The 5 skips the characters of "id": with its quotes and colon, and stoi stops at the comma
  // after the number. The padding is all x, so it can't produce a false match.
  for (std::size_t at = got->find("\"id\":"); at != std::string::npos; at = got->find("\"id\":", at + 1))
    ids.push_back(std::stoi(got->substr(at + 5)));
  EXPECT_LT(ids.size(), static_cast<std::size_t>(kEvents)) << "nothing was dropped";
  EXPECT_TRUE(std::ranges::is_sorted(ids)) << "the events came out of order";
  EXPECT_EQ(ids.back(), kEvents - 1);
  // Once the page has read what was written, nothing waits.
  EXPECT_TRUE(eventually([&] { return shell_->pending("progress") == 0; }));
}

TEST_F(BoundedBrowserShellTest, ShuttingDownWithKeptAliveConnectionsAndAnEventStreamOpenReturnsPromptly) {
  start(8, std::chrono::minutes(5));
  std::vector<std::unique_ptr<RawClient>> open;
  for (int k = 0; k < 3; ++k) {
    open.push_back(std::make_unique<RawClient>(shell_->port()));
    ASSERT_TRUE(open.back()->send(head("GET", "/", true, "\r\n")));
    // Twelve bytes are the length of "HTTP/1.1 200", enough to know that the answer has begun. The
    // rest is left unread and the connection stays open.
    ASSERT_TRUE(open.back()->read(12).has_value()) << "no answer on a kept-alive connection";
  }
  RawClient events(shell_->port());
  ASSERT_TRUE(events.send(head("GET", "/__quarvell/events", true, "\r\n")));
  ASSERT_TRUE(events.read(12).has_value()) << "the event stream did not open";

  // The loop is stopped and joined before the shell is destroyed, so that what gets timed below is
  // the ending of the connections alone. Moving the shell out leaves shell_ empty, which tells
  // TearDown to do nothing.
  shell_->stop(0);
  loop_.join();
  auto shell = std::make_shared<std::unique_ptr<BrowserShell>>(std::move(shell_));
  ASSERT_TRUE(quarvell::testing::returns_within([shell] { shell->reset(); }, std::chrono::seconds(30)))
      << "the shut-down hangs";
  // Each client must see its connection end, not just the shell's destructor return.
  for (const auto& client : open) EXPECT_TRUE(client->read_until_closed().has_value());
  EXPECT_TRUE(events.read_until_closed().has_value());
}

}  // namespace

namespace {

TEST(GlChoice, ARenderNodeIsFoundByItsNameOnly) {
  struct Case {
    const char* what;
    std::vector<std::string> entries;
    bool found;
  };
  const std::vector<Case> cases = {
      {"no folder", {}, false},
      {"an empty folder", {""}, false},
      {"a display card without a render node", {"card0", "by-path"}, false},
      {"a render node", {"card0", "renderD128"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const quarvell::testing::TempDir dir;
    const auto dri = dir.path() / "dri";
    for (const std::string& entry : c.entries) {
      // The folder is created inside the loop, so a case without entries has no folder at all, and
      // one with an empty name has a folder with nothing in it.
      std::filesystem::create_directories(dri);
      // The entry is an ordinary empty file, so the check can't depend on its being a real device.
      if (!entry.empty()) std::ofstream(dri / entry) << "";
    }
    EXPECT_EQ(has_render_node(dri), c.found);
  }
}

TEST(GlChoice, WithoutARenderNodeGlIsOffUnlessKeptAndTheUsersOwnValuesStay) {
  // In the order in which the settings are returned, since the test compares the lists as they
  // are.
  const std::vector<std::string> all = {"GDK_GL", "WEBKIT_DISABLE_COMPOSITING_MODE", "WEBKIT_DISABLE_DMABUF_RENDERER",
                                        "WEBKIT_WEB_RENDER_DEVICE_FILE"};
  struct Case {
    const char* what;
    bool render_node;
    std::map<std::string, std::string> environment;
    std::vector<std::string> set;
  };
  const std::vector<Case> cases = {
      {"a GPU keeps GL", true, {}, {}},
      {"no GPU turns GL off", false, {}, all},
      {"the user keeps software GL", false, {{"QUARVELL_SOFTWARE_GL", "1"}}, {}},
      {"a zero keep is no keep", false, {{"QUARVELL_SOFTWARE_GL", "0"}}, all},
      {"an empty keep is no keep", false, {{"QUARVELL_SOFTWARE_GL", ""}}, all},
      {"the user's own values stay; an empty one counts as unset",
       false,
       {{"GDK_GL", "gles"}, {"WEBKIT_DISABLE_COMPOSITING_MODE", "0"}, {"WEBKIT_WEB_RENDER_DEVICE_FILE", ""}},
       {"WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_WEB_RENDER_DEVICE_FILE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The environment is passed in as a function, so the cases neither read nor change the one the
    // tests run in. An absent variable is nullopt and an empty one is an empty string, and the
    // cases expect both to count as unset.
    const auto settings = gl_off_settings(c.render_node, [&](std::string_view name) -> std::optional<std::string> {
      const auto found = c.environment.find(std::string(name));
      if (found == c.environment.end()) return std::nullopt;
      return found->second;
    });
    std::vector<std::string> names;
    for (const EnvironmentSetting& setting : settings) {
      names.push_back(setting.name);
      // The code treats an empty variable as unset, so a setting with an empty value would have no
      // effect.
      EXPECT_FALSE(setting.value.empty()) << setting.name;
    }
    EXPECT_EQ(names, c.set);
  }
  // GTK reads this exact word; any other leaves its GL on.
  const auto off = gl_off_settings(false, [](std::string_view) { return std::nullopt; });
  // front() on an empty list is undefined, so the test has to stop here in that case.
  ASSERT_FALSE(off.empty());
  EXPECT_EQ(off.front(), (EnvironmentSetting{"GDK_GL", "disable"}));
}

}  // namespace
