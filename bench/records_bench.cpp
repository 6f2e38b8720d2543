// Typed reading and writing of a large server file list, measured against a
// DOM parse of the same bytes in the same run, on equal terms: two warm-up
// runs and min / median / max of eleven on each side, every result freed
// after its clock stops (the speeds and ratios are of the medians). The
// headline figures keep every field of the record, the two time stamps
// read as date-times; the same with the time stamps kept as text, and the
// record the client keeps (four fields), follow. Also reports
// the bytes one typed read allocates (input buffer excluded). The smoke run
// (bench_run.h) reads 2,000 records, once each.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_run.h"
#include "records/date_time.h"
#include "records/envelope.h"
#include "records/file_records.h"
#include "records/record.h"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_bytes{0};
std::atomic<std::size_t> g_calls{0};

}  // namespace

// The counting allocator pairs malloc with free; the compiler cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) {
    g_bytes.fetch_add(n, std::memory_order_relaxed);
    g_calls.fetch_add(1, std::memory_order_relaxed);
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace bench {

using quarvell::records::ServerFileInfo;

// The record with every field of the reply kept, the time stamps read as
// date-times (validated, and written back to the same text), as a typed
// reader keeps them.
struct ServerFileInfoFull {
  std::int64_t id = 0;
  std::int64_t repository_id = 0;
  std::string path;
  std::optional<std::int32_t> current_revision;
  bool is_deleted = false;
  std::int64_t file_size = 0;
  std::optional<std::string> content_hash;
  quarvell::records::DateTime created_at;
  quarvell::records::DateTime updated_at;
};

// The same with the time stamps kept as the texts they arrive as.
struct ServerFileInfoText {
  std::int64_t id = 0;
  std::int64_t repository_id = 0;
  std::string path;
  std::optional<std::int32_t> current_revision;
  bool is_deleted = false;
  std::int64_t file_size = 0;
  std::optional<std::string> content_hash;
  std::string created_at;
  std::string updated_at;
};

}  // namespace bench

namespace quarvell::records {
template <class F>
auto every_field() {
  return std::tuple{field("id", &F::id),
                    field("repository_id", &F::repository_id),
                    field("path", &F::path),
                    field("current_revision", &F::current_revision),
                    field("file_size", &F::file_size),
                    field("content_hash", &F::content_hash),
                    field("is_deleted", &F::is_deleted),
                    field("created_at", &F::created_at),
                    field("updated_at", &F::updated_at)};
}
template <>
struct RecordDef<::bench::ServerFileInfoFull> {
  static constexpr std::string_view name = "ServerFileInfo";
  static auto fields() { return every_field<::bench::ServerFileInfoFull>(); }
};
template <>
struct RecordDef<::bench::ServerFileInfoText> {
  static constexpr std::string_view name = "ServerFileInfo";
  static auto fields() { return every_field<::bench::ServerFileInfoText>(); }
};
}  // namespace quarvell::records

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// Deterministic file list as a server would send it: Unreal-style paths,
// SHA-256 content hashes, second-precision UTC time stamps.
std::string make_file_list(int count) {
  static const char* kFolders[] = {"Content/Maps",           "Content/Characters/Hero", "Content/Props",
                                   "Content/Environment/Forest", "Content/UI/Textures", "Source/Game",
                                   "Content/Audio/SFX",      "Config"};
  static const char* kKinds[] = {"SM_Rock", "T_Bark_D", "M_Leaf", "BP_Door", "SK_Hero", "A_Step", "W_Menu", "Lvl"};
  static const char* kExt[] = {".uasset", ".umap", ".cpp", ".h", ".ini"};
  std::uint64_t s = 0x243F6A8885A308D3ULL;
  auto rnd = [&] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  };
  std::string out = R"({"success":true,"data":[)";
  out.reserve(static_cast<std::size_t>(count) * 240);
  char buf[512];
  for (int k = 0; k < count; ++k) {
    if (k) out.push_back(',');
    char hash[65];
    for (int h = 0; h < 64; ++h) hash[h] = "0123456789abcdef"[rnd() % 16];
    hash[64] = 0;
    const bool has_hash = rnd() % 10 != 0;
    const int day = static_cast<int>(rnd() % 28) + 1;
    const int n = std::snprintf(
        buf, sizeof buf,
        R"({"id":%d,"repository_id":%d,"path":"%s/%s_%05d%s","current_revision":%d,"file_size":%llu,)"
        R"("content_hash":%s%s%s,"is_deleted":%s,"created_at":"2025-05-%02dT08:%02d:%02dZ",)"
        R"("updated_at":"2025-06-%02dT17:%02d:%02dZ"})",
        100000 + k, 3, kFolders[rnd() % 8], kKinds[rnd() % 8], k, kExt[rnd() % 5],
        static_cast<int>(rnd() % 40) + 1, static_cast<unsigned long long>(rnd() % 50'000'000),
        has_hash ? "\"" : "", has_hash ? hash : "null", has_hash ? "\"" : "", rnd() % 50 == 0 ? "true" : "false",
        day, static_cast<int>(rnd() % 60), static_cast<int>(rnd() % 60), day, static_cast<int>(rnd() % 60),
        static_cast<int>(rnd() % 60));
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += "]}";
  return out;
}

// `runs` timed calls after `warmups` untimed ones, in ms. `f` returns what
// it made; it is destroyed after the clock stops, so only the work of
// making it is timed, on both sides alike.
template <class F>
quarvell::bench::Figure timed_ms(const char* what, int warmups, int runs, F&& f) {
  for (int w = 0; w < warmups; ++w) (void)f();
  quarvell::bench::Figure times(what, runs, "ms");
  for (int r = 0; r < runs; ++r) {
    const auto t0 = Clock::now();
    [[maybe_unused]] auto made = f();
    times.add(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // `made` is freed here, outside the timed section.
  }
  return times;
}

const int kWarmups = quarvell::bench::smoke() ? 0 : 2;
const int kRuns = quarvell::bench::smoke() ? 1 : 11;

template <class Rec>
std::size_t bytes_of_one_read(const std::string& input) {
  g_bytes = 0;
  g_calls = 0;
  g_counting = true;
  auto once = quarvell::records::read_api_data_list<Rec>(input);
  g_counting = false;
  if (!once) quarvell::bench::fail("the counted read failed: " + once.error().message);
  return g_bytes.load();
}

// Each read must give every record.
template <class Rec>
quarvell::bench::Figure typed_read_ms(const char* what, const std::string& input, std::size_t rows) {
  return timed_ms(what, kWarmups, kRuns, [&] {
    auto r = quarvell::records::read_api_data_list<Rec>(input);
    if (!r) quarvell::bench::fail(std::string(what) + ": the read failed: " + r.error().message);
    if (r->size() != rows)
      quarvell::bench::fail(std::string(what) + ": read " + std::to_string(r->size()) + " of " + std::to_string(rows) +
                            " records");
    return r;
  });
}

int run() {
  const int count = quarvell::bench::smoke() ? 2'000 : 100'000;
  const std::string input = make_file_list(count);
  const double mb = static_cast<double>(input.size()) / 1e6;
  std::printf("input: %d server file records, %.1f MB\n", count, mb);

  const auto rows = static_cast<std::size_t>(count);
  const auto typed_full = typed_read_ms<ServerFileInfoFull>("typed read (every field, dates typed)", input, rows);
  const auto typed_text = typed_read_ms<ServerFileInfoText>("typed read (every field, dates as text)", input, rows);
  const auto typed = typed_read_ms<ServerFileInfo>("typed read (fields the client keeps)", input, rows);
  const auto dom = timed_ms("nlohmann::json::parse (DOM)", kWarmups, kRuns, [&] {
    auto j = nlohmann::json::parse(input);
    if (j["data"].size() != rows)
      quarvell::bench::fail("the DOM parse read " + std::to_string(j["data"].size()) + " records");
    return j;
  });

  auto list = quarvell::records::read_api_data_list<ServerFileInfoText>(input);
  if (!list) quarvell::bench::fail("the read to write back failed: " + list.error().message);
  std::string written;
  const auto write = timed_ms("typed write back (every field)", kWarmups, kRuns, [&] {
    written.clear();
    quarvell::records::JsonWriter w(written);
    w.begin_object();
    w.key("success");
    w.boolean(true);
    w.key("data");
    quarvell::records::write_json(w, *list);
    w.end_object();
    return 0;
  });
  // Every run writes the same text: the last one's is compared.
  if (written != input) quarvell::bench::fail("the typed write back differs from the bytes read");

  const std::size_t allocated_full = bytes_of_one_read<ServerFileInfoFull>(input);
  const std::size_t allocated_text = bytes_of_one_read<ServerFileInfoText>(input);
  const std::size_t allocated = bytes_of_one_read<ServerFileInfo>(input);
  auto ratio = [&](std::size_t n) { return static_cast<double>(n) / static_cast<double>(input.size()); };

  std::printf("%d runs after %d warm-up runs on each side, min / median / max; results freed outside the timing; "
              "speeds and ratios of the medians\n",
              kRuns, kWarmups);
  const auto row = [&](const quarvell::bench::Figure& f) {
    const double median = f.stats().median;
    std::printf("%-42s %s %7.0f MB/s\n", f.what().c_str(), f.spread(1).c_str(), mb / median * 1000);
    return median;
  };
  const double full_ms = row(typed_full);
  const double dom_ms = row(dom);
  const double text_ms = row(typed_text);
  const double kept_ms = row(typed);
  row(write);
  std::printf("(the write back gives the bytes read, byte for byte)\n");
  std::printf("speed ratio typed/DOM, every field kept, dates typed: %.2fx (goal >= 5x); dates as text: %.2fx; "
              "fields the client keeps: %.2fx\n",
              dom_ms / full_ms, dom_ms / text_ms, dom_ms / kept_ms);
  std::printf("bytes allocated by one typed read, every field kept, dates typed: %.2f x input (goal <= 1.00); "
              "dates as text: %.2f x input; fields the client keeps: %.2f x input\n",
              ratio(allocated_full), ratio(allocated_text), ratio(allocated));
  return 0;
}

}  // namespace
}  // namespace bench

int main() { return bench::run(); }
