// Typed reading and writing of a large server file list, measured against a
// DOM parse of the same bytes in the same run. Reports the speed ratio and
// the bytes one typed read allocates (input buffer excluded).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

// The same record with every field kept, for comparison.
struct ServerFileInfoFull {
  std::int64_t id = 0;
  std::int64_t repository_id = 0;
  std::string path;
  std::optional<std::int32_t> current_revision;
  std::int64_t file_size = 0;
  std::optional<std::string> content_hash;
  bool is_deleted = false;
  std::string created_at;
  std::string updated_at;
};

}  // namespace bench

namespace quarvell::records {
template <>
struct RecordDef<bench::ServerFileInfoFull> {
  static constexpr std::string_view name = "ServerFileInfo";
  static auto fields() {
    using F = bench::ServerFileInfoFull;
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

template <class F>
double best_ms(int runs, F&& f) {
  double best = 1e300;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = Clock::now();
    f();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    best = std::min(best, ms);
  }
  return best;
}

template <class Rec>
std::size_t bytes_of_one_read(const std::string& input) {
  g_bytes = 0;
  g_calls = 0;
  g_counting = true;
  auto once = quarvell::records::read_api_data_list<Rec>(input);
  g_counting = false;
  if (!once) std::exit(1);
  return g_bytes.load();
}

template <class Rec>
double typed_read_ms(const std::string& input, std::size_t& rows) {
  return best_ms(7, [&] {
    auto r = quarvell::records::read_api_data_list<Rec>(input);
    if (!r) {
      std::fprintf(stderr, "read failed: %s\n", r.error().message.c_str());
      std::exit(1);
    }
    rows = r->size();
  });
}

int run() {
  const int count = 100'000;
  const std::string input = make_file_list(count);
  const double mb = static_cast<double>(input.size()) / 1e6;
  std::printf("input: %d server file records, %.1f MB\n", count, mb);

  std::size_t rows = 0;
  const double typed = typed_read_ms<ServerFileInfo>(input, rows);
  std::size_t full_rows = 0;
  const double typed_full = typed_read_ms<ServerFileInfoFull>(input, full_rows);
  const double dom = best_ms(3, [&] {
    auto j = nlohmann::json::parse(input);
    if (j["data"].size() != static_cast<std::size_t>(count)) std::exit(1);
  });

  auto list = quarvell::records::read_api_data_list<ServerFileInfoFull>(input);
  std::string written;
  const double write = best_ms(7, [&] {
    written.clear();
    quarvell::records::JsonWriter w(written);
    w.begin_object();
    w.key("success");
    w.boolean(true);
    w.key("data");
    quarvell::records::write_json(w, *list);
    w.end_object();
  });
  const bool same = written == input;

  const std::size_t allocated = bytes_of_one_read<ServerFileInfo>(input);
  const std::size_t allocated_full = bytes_of_one_read<ServerFileInfoFull>(input);
  auto ratio = [&](std::size_t n) { return static_cast<double>(n) / static_cast<double>(input.size()); };

  std::printf("%-42s %8.1f ms %7.0f MB/s\n", "typed read (fields the client keeps)", typed, mb / typed * 1000);
  std::printf("%-42s %8.1f ms %7.0f MB/s\n", "typed read (every field kept)", typed_full,
              mb / typed_full * 1000);
  std::printf("%-42s %8.1f ms %7.0f MB/s\n", "nlohmann::json::parse (DOM)", dom, mb / dom * 1000);
  std::printf("%-42s %8.1f ms %7.0f MB/s  (round trip %s)\n", "typed write back (every field)", write,
              mb / write * 1000, same ? "byte-identical" : "DIFFERS");
  std::printf("speed ratio typed/DOM: %.1fx, every field kept: %.1fx (goal >= 5x)\n", dom / typed, dom / typed_full);
  std::printf("bytes allocated by one typed read: %.2f x input; every field kept: %.2f x input (goal <= 1.00)\n",
              ratio(allocated), ratio(allocated_full));
  return rows == static_cast<std::size_t>(count) && full_rows == rows && same ? 0 : 1;
}

}  // namespace
}  // namespace bench

int main() { return bench::run(); }
