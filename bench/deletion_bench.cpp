// Session deletion checks, prompt-history steps and the legacy migration
// against the plain work they stand for.
//
// Ratios to compare (medians, warm page cache, Release):
//   EnsureNotDeleted/100, /1000: a = ensure_session_not_deleted with that
//     many tombstones ("cleanup_failed" and in-grace "purged"), b = reading
//     and parsing every tombstone file three times with nlohmann
//                                                              cpu_ratio <= 2
//   WarmOlderStep: a = an "older" step whose newest of 1,000 logs is 100 MB,
//     b = the same with a 1 MB log (prompt in the last 64 KB)  wall_ratio <= 1.2
//   ColdOlderStep: a = the step with the session list dropped from the
//     cache, b = readdir + stat of the 1,000 logs              wall_ratio <= 3
//   Migrate: a = migrating 1,000 sessions x 100 records + 10 MB of images,
//     b = nlohmann parse + dump of every line and a plain copy of the
//     images                                                   wall_ratio <= 1.5
//
// TESSARON_DELETION_BENCH_SCALE (default 1) divides the sizes.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "compare.h"
#include "session/cache.h"
#include "session/deletion.h"
#include "session/migration.h"
#include "session/store.h"
#include "session/tombstone.h"

namespace deletion_bench {

namespace fs = std::filesystem;
using namespace tessaron;
using nlohmann::json;

// Text that is not a number reads as 0 and is raised to 1, as are negative values, so callers can
// divide by the result.
int scale() {
  if (const char* s = std::getenv("TESSARON_DELETION_BENCH_SCALE")) {
    return std::max(1, std::atoi(s));
  }
  return 1;
}

// The process id keeps parallel runs apart. Clearing first matters because the library may call a
// benchmark function several times while it looks for an iteration count, and each call must start
// from an empty directory.
fs::path fresh_dir(const std::string& name) {
  const fs::path dir =
      fs::temp_directory_path() / ("tessaron-bench-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Drops each task handed to spawn without running it, so no background deletion work shares the
// machine with the timed code or changes the files under it.
session::DeletionServices quiet_services() {
  session::DeletionServices services;
  services.spawn = [](std::function<void(std::stop_token)>) {};
  return services;
}

// The stored ids are "s" or "linked" plus a number, so the id asked for, "absent", matches no
// tombstone.
void EnsureNotDeleted(benchmark::State& state) {
  const fs::path root = fresh_dir("ensure");
  const auto count = static_cast<int>(state.range(0));
  const std::uint64_t now = session::now_ms(base::real_clock());
  for (int i = 0; i < count; ++i) {
    session::SessionDeleteTombstone t;
    t.tombstone_id = "t" + std::to_string(i);
    t.session_ids = {"s" + std::to_string(i), "linked" + std::to_string(i)};
    t.requested_at = now;
    // Alternates the two states, so 100 tombstones give 50 of each.
    if (i % 2 == 0) {
      t.state = session::SessionDeleteState::kCleanupFailed;
      t.retry_count = 3;
      t.last_error = "IO error: Permission denied";
    } else {
      t.state = session::SessionDeleteState::kPurged;
      t.purged_at = now + 3'600'000;  // within its grace period for the whole run
    }
    // The files are on disk before the controller below is built, and tombstone_text gives them
    // the session code's own format.
    write(root / ".delete-tombstones" / (t.tombstone_id + ".json"), session::tombstone_text(t));
  }
  session::StoreDeletion deletion(
      session::SessionDeleteController(root, root / "images", quiet_services()));
  const fs::path dir = root / ".delete-tombstones";
  bench::compare(
      state, [&] { benchmark::DoNotOptimize(deletion.ensure_session_not_deleted("absent")); },
      [&] {
        // Nothing is kept between passes, so with 1,000 tombstones one iteration reads and parses
        // 3,000 files.
        for (int pass = 0; pass < 3; ++pass) {
          for (const auto& entry : fs::directory_iterator(dir)) {
            benchmark::DoNotOptimize(json::parse(read(entry.path())));
          }
        }
      });
  fs::remove_all(root);
}
BENCHMARK(EnsureNotDeleted)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// One log line with a user prompt. The number ends up in the prompt text, which lets a caller tell
// which log a prompt came from: -1 gives "prompt -1".
std::string prompt_line(int i) {
  return json{{"record_id", "r" + std::to_string(i)},
              {"ts", "2024-01-01T00:00:00.000Z"},
              {"message", {{"role", "user"}, {"content", "prompt " + std::to_string(i)}}}}
             .dump() +
         "\n";
}

// Repeats one 980-byte line until the size is reached, so the result can exceed the request by
// less than a line: 4,096 bytes asked for gives five lines, 4,900 bytes. The extra line in the
// reserve avoids a reallocation.
std::string assistant_text(std::size_t bytes) {
  const std::string line =
      json{{"ts", "t"},
           {"message",
            {{"role", "assistant"},
             {"content", json::array({{{"type", "text"}, {"text", std::string(900, 'a')}}})}}}}
          .dump() +
      "\n";
  std::string out;
  out.reserve(bytes + line.size());
  while (out.size() < bytes) out += line;
  return out;
}

// 1,000 logs; the newest holds `newest_bytes` with its last prompt within
// the last 64 KB.
fs::path history_root(const std::string& name, std::size_t newest_bytes, int sessions) {
  const fs::path root = fresh_dir(name);
  for (int i = 0; i < sessions; ++i) {
    const fs::path path = root / ("s" + std::to_string(i) + ".jsonl");
    write(path, prompt_line(i) + assistant_text(4096));
    // Dates the logs one hour apart going back, s0 an hour old and s1 two, so the log written
    // after the loop, with the current time, is the newest.
    const fs::file_time_type t = fs::file_time_type::clock::now() - std::chrono::hours(1 + i);
    fs::last_write_time(path, t);
  }
  const fs::path newest = root / "newest.jsonl";
  // The text after the last prompt is 62 lines, 60,760 bytes, which keeps that prompt inside the
  // last 65,536 bytes however large the part before it is.
  write(newest, assistant_text(newest_bytes) + prompt_line(-1) + assistant_text(60'000));
  return root;
}

// The stores get their deletion checks from the quiet services too, so opening or stepping through
// them runs no spawned task.
session::StoreServices store_services() {
  session::StoreServices services;
  services.deletion = session::deletion_factory(quiet_services());
  return services;
}

void WarmOlderStep(benchmark::State& state) {
  const int sessions = 1000 / scale();
  const fs::path big = history_root("warm-big", std::size_t{100} << 20 >> (scale() - 1), sessions);
  const fs::path small = history_root("warm-small", std::size_t{1} << 20, sessions);
  const session::StoreServices services = store_services();
  const auto big_store = session::SessionStore::open(big, big / "images", services);
  const auto small_store = session::SessionStore::open(small, small / "images", services);
  // Only the newest log holds "prompt -1"; the others hold their own index. Any other answer means
  // the step did not reach the newest log, and its time would say nothing about that log's size,
  // so the program stops.
  auto step = [](const session::SessionStore& store) {
    auto entry = store.prompt_history_step(session::PromptHistoryDirection::kOlder, std::nullopt,
                                           std::nullopt, std::nullopt, std::nullopt);
    if (!entry || !*entry || (*entry)->value != "prompt -1") std::abort();
  };
  // One untimed step on each store fills the caches, so that the first timed iteration is as warm
  // as the later ones.
  step(big_store);
  step(small_store);
  bench::compare(
      state, [&] { step(big_store); }, [&] { step(small_store); });
  fs::remove_all(big);
  fs::remove_all(small);
}
BENCHMARK(WarmOlderStep)->Unit(benchmark::kMillisecond);

void ColdOlderStep(benchmark::State& state) {
  const fs::path root = history_root("cold", std::size_t{1} << 20, 1000 / scale());
  const auto store = session::SessionStore::open(root, root / "images", store_services());
  bench::compare(
      state,
      [&] {
        // Needed in every iteration, since the step that follows may fill the cache again. The
        // files themselves stay in the page cache, so the cost measured is rebuilding the list,
        // not disk reads.
        store.invalidate_cache();
        auto entry =
            store.prompt_history_step(session::PromptHistoryDirection::kOlder, std::nullopt,
                                      std::nullopt, std::nullopt, std::nullopt);
        benchmark::DoNotOptimize(entry);
      },
      [&] {
        DIR* dir = ::opendir(root.c_str());
        while (const dirent* entry = ::readdir(dir)) {
          struct stat st {};
          ::lstat((root / entry->d_name).c_str(), &st);
          benchmark::DoNotOptimize(st);
        }
        ::closedir(dir);
      });
  fs::remove_all(root);
}
BENCHMARK(ColdOlderStep)->Unit(benchmark::kMillisecond);

// Both sides read the same legacy tree in every iteration, so the benchmark depends on the
// migration leaving its source in place.
void Migrate(benchmark::State& state) {
  const fs::path root = fresh_dir("migrate");
  const fs::path legacy = root / "legacy";
  const int sessions = 1000 / scale();
  for (int i = 0; i < sessions; ++i) {
    std::string log;
    for (int r = 0; r < 100; ++r) {
      log += json{{"record_id", "r" + std::to_string(r)},
                  {"ts", "2024-01-01T00:00:00.000Z"},
                  {"message",
                   {{"role", "user"},
                    {"content", json::array({{{"type", "image"},
                                              {"source",
                                               {{"type", "file_ref"},
                                                {"ref", "tessaron-image://s" + std::to_string(i) +
                                                            "/a.png"}}}}})}}}}
                 .dump() +
             "\n";
    }
    write(legacy / "sessions" / ("s" + std::to_string(i) + ".jsonl"), log);
  }
  // At scale 1 this is 10,485,760 bytes, split below into ten files of 1,048,576; at scale 4 each
  // file is 262,144 bytes.
  const std::size_t image_bytes = (std::size_t{10} << 20) / static_cast<std::size_t>(scale());
  for (int i = 0; i < 10; ++i) {
    write(legacy / "images" / ("s" + std::to_string(i)) / ("img" + std::to_string(i) + ".png"),
          std::string(image_bytes / 10, 'p'));
  }
  session::LegacyStoreMigrationInput input;
  input.legacy_sessions_dir = (legacy / "sessions").native();
  input.legacy_images_dir = (legacy / "images").native();
  input.target_sessions_dir = (root / "target" / "sessions").native();
  input.target_images_dir = (root / "target" / "images").native();
  const fs::path plain = root / "plain";
  bench::compare(
      state,
      [&] {
        auto result = session::migrate_legacy_store(input);
        // A migration that failed early would show a flattering time, so it ends the program
        // instead.
        if (!result) std::abort();
      },
      [&] {
        fs::create_directories(plain);
        for (const auto& entry : fs::directory_iterator(legacy / "sessions")) {
          const std::string text = read(entry.path());
          std::string out;
          std::size_t start = 0;
          // Relies on the newline that ends every log written above: the last find succeeds and
          // start then equals the text's size, which ends the loop.
          while (start < text.size()) {
            const std::size_t end = text.find('\n', start);
            out += json::parse(text.substr(start, end - start)).dump() + "\n";
            start = end + 1;
          }
          write(plain / entry.path().filename(), out);
        }
        fs::copy(legacy / "images", plain / "images", fs::copy_options::recursive);
      },
      [&] {
        // Both outputs must go before the next iteration. The migration would otherwise meet its
        // own earlier results, and fs::copy, given no overwrite option, throws on files that
        // already exist.
        fs::remove_all(root / "target");
        fs::remove_all(plain);
      });
  fs::remove_all(root);
}
// The fixed count keeps the library from calling the function repeatedly to find one, which would
// rebuild the 100,000 legacy records each time.
BENCHMARK(Migrate)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace deletion_bench

BENCHMARK_MAIN();
