// The session store against the plain work it stands for.
//
// Ratios to compare (medians, warm page cache):
//   ColdListing: a = list() with the cache dropped and every log changed
//     since the last listing, b = reading every log and counting its lines
//     with memchr (2,000 logs x 200 lines)                          cpu_ratio <= 2
//     (bench/listing_cost.sh compares the whole `session list` and a
//     host's first `session.list` with another build, in CPU time)
//   WarmListing: a = list() served by the cache, b = a cold list()   cpu_ratio <= 0.02
//   ListingAfterAppend: a = list() after a record was appended to one
//     log (which drops the cache), b = a cold list(); what is left
//     is looking at every log (its status, not opened)              cpu_ratio <= 0.3
//   LoadWithImages: a = load() of 10,000 records referring to 20 x 2 MB
//     images, b = nlohmann::json::parse of every line + reading and
//     EVP_EncodeBlock of the 20 files                                cpu_ratio <= 2
//   AppendToLargeLog: a = append() to a 100 MB log, b = append() to an
//     empty log                                                      wall_ratio <= 1.2
//   SaveImage: a = images.save of 10 MB, b = EVP_DecodeBlock + SHA-256 +
//     write_file_atomically of the bytes                             wall_ratio <= 1.5
//
// TESSARON_SESSION_BENCH_SCALE (default 1) divides the sizes.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/atomic_file.h"
#include "base/base64.h"
#include "base/sha256.h"
#include "compare.h"
#include "session/images_handler.h"
#include "session/layout.h"
#include "session/store.h"

namespace session_bench {

namespace fs = std::filesystem;
using namespace tessaron;
using session::SessionStore;

int scale() {
  if (const char* s = std::getenv("TESSARON_SESSION_BENCH_SCALE")) return std::max(1, std::atoi(s));
  return 1;
}

class NoDeletion final : public session::DeletionSeam {
 public:
  base::Result<std::set<std::string>, session::SessionError> hidden_session_ids() override {
    return std::set<std::string>{};
  }
  base::Result<void, session::SessionError> ensure_session_not_deleted(
      const std::string&) override {
    return {};
  }
  void reconcile_all(std::stop_token) override {}
};

session::StoreServices services() {
  session::StoreServices s;
  auto deletion = std::make_shared<NoDeletion>();
  s.deletion = [deletion](const fs::path&, const fs::path&) { return deletion; };
  return s;
}

fs::path make_temp(const char* name) {
  std::string pattern =
      (fs::temp_directory_path() / (std::string("tessaron-") + name + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string record_text(int i) {
  return session::stored_record_line(
             {session::new_record_id(),
              "2025-03-01T10:20:30.123Z",
              {{"role", "user"},
               {"content", "message number " + std::to_string(i) +
                               " with some words that make a line of ordinary length"}}}) +
         "\n";
}

struct Logs {
  fs::path root = make_temp("session-list");
  std::vector<fs::path> files;
  Logs() {
    const int logs = 2000 / scale();
    std::string text;
    for (int line = 0; line < 200; ++line) text += record_text(line);
    for (int i = 0; i < logs; ++i) {
      files.push_back(root / ("s" + std::to_string(i) + ".jsonl"));
      write(files.back(), text);
    }
  }
  ~Logs() { fs::remove_all(root); }
};

std::size_t count_lines(const fs::path& path) {
  auto text = session::read_whole_file(path, base::posix_file_ops(), session::kMaxLogFileBytes);
  std::size_t lines = 0;
  const char* p = text->data();
  const char* end = p + text->size();
  while ((p = static_cast<const char*>(std::memchr(p, '\n', end - p))) != nullptr) {
    ++lines;
    ++p;
  }
  return lines;
}

// Marks every log changed (its change time moves), so that the next
// listing reads each one again.
void touch_all(const Logs& logs) {
  for (const fs::path& file : logs.files) ::utimensat(AT_FDCWD, file.c_str(), nullptr, 0);
}

// A listing that the 30 s cell does not answer.
void list_uncached(const SessionStore& store) {
  store.invalidate_cache();
  benchmark::DoNotOptimize(store.list());
}

void ColdListing(benchmark::State& state) {
  static Logs logs;
  const SessionStore store = SessionStore::open(logs.root, logs.root / "images", services());
  touch_all(logs);
  bench::compare(
      state, [&] { list_uncached(store); },
      [&] {
        std::size_t total = 0;
        for (const fs::path& file : logs.files) total += count_lines(file);
        benchmark::DoNotOptimize(total);
      },
      [&] { touch_all(logs); });
}
BENCHMARK(ColdListing)->Unit(benchmark::kMillisecond)->UseRealTime();

void ListingAfterAppend(benchmark::State& state) {
  static Logs logs;
  const SessionStore store = SessionStore::open(logs.root, logs.root / "images", services());
  // A log changed within a second of a listing is read again by the next
  // one: the store's logs settle first, and the first listing reads them.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  (void)store.list();
  bench::compare(
      state, [&] { list_uncached(store); },
      [&] {
        touch_all(logs);
        list_uncached(store);
      },
      [&] {
        // Everything settles again and is read; then one log grows by a
        // record.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        store.invalidate_cache();
        (void)store.list();
        if (!store.append("s0", ai::Message::User{ai::UserContent("one more")})) std::abort();
      });
}
BENCHMARK(ListingAfterAppend)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void WarmListing(benchmark::State& state) {
  static Logs logs;
  const SessionStore store = SessionStore::open(logs.root, logs.root / "images", services());
  (void)store.list();
  bench::compare(
      state, [&] { benchmark::DoNotOptimize(store.list()); },
      [&] {
        store.invalidate_cache();
        benchmark::DoNotOptimize(store.list());
      });
}
BENCHMARK(WarmListing)->Unit(benchmark::kMillisecond)->UseRealTime();

struct ImageLog {
  fs::path root = make_temp("session-load");
  std::vector<fs::path> images;
  std::vector<std::string> lines;
  ImageLog() {
    const SessionStore store = SessionStore::open(root / "sessions", root / "images", services());
    std::string bytes(static_cast<std::size_t>(2 << 20) / scale(), '\0');
    std::vector<std::string> refs;
    for (int i = 0; i < 20; ++i) {
      for (std::size_t j = 0; j < bytes.size(); ++j)
        bytes[j] = static_cast<char>((j * 31 + i) & 0xff);
      auto ref = store.images().save("s", "image/png", *base::base64_encode(bytes));
      refs.push_back(*ref);
      images.push_back(*store.images().resolve_ref(*ref));
    }
    std::string text;
    const int records = 10000 / scale();
    for (int i = 0; i < records; ++i) {
      nlohmann::json message = {{"role", "user"}};
      if (i % (records / 20) == 0 && i / (records / 20) < 20) {
        message["content"] = {{{"type", "image"},
                               {"source",
                                {{"type", "file_ref"},
                                 {"media_type", "image/png"},
                                 {"ref", refs[static_cast<std::size_t>(i / (records / 20))]}}}}};
      } else {
        message["content"] = "message number " + std::to_string(i) + " of an ordinary length";
      }
      lines.push_back(session::stored_record_line({session::new_record_id(), "t", message}));
      text += lines.back() + "\n";
    }
    write(root / "sessions" / "s.jsonl", text);
  }
  ~ImageLog() { fs::remove_all(root); }
};

void LoadWithImages(benchmark::State& state) {
  static ImageLog log;
  const SessionStore store =
      SessionStore::open(log.root / "sessions", log.root / "images", services());
  bench::compare(
      state, [&] { benchmark::DoNotOptimize(store.load("s")); },
      [&] {
        // Everything stays alive until the end, as a loaded session does.
        std::vector<nlohmann::json> values;
        values.reserve(log.lines.size());
        for (const std::string& line : log.lines) values.push_back(nlohmann::json::parse(line));
        std::vector<std::string> encoded;
        for (const fs::path& image : log.images) {
          auto bytes =
              session::read_whole_file(image, base::posix_file_ops(), session::kMaxImageFileBytes);
          std::string text(4 * ((bytes->size() + 2) / 3) + 1, '\0');
          text.resize(static_cast<std::size_t>(
              EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                              reinterpret_cast<const unsigned char*>(bytes->data()),
                              static_cast<int>(bytes->size()))));
          encoded.push_back(std::move(text));
        }
        benchmark::DoNotOptimize(values.data());
        benchmark::DoNotOptimize(encoded.data());
      });
}
BENCHMARK(LoadWithImages)->Unit(benchmark::kMillisecond)->UseRealTime();

void AppendToLargeLog(benchmark::State& state) {
  const fs::path root = make_temp("session-append");
  {
    std::string chunk;
    while (chunk.size() < (1 << 20)) chunk += record_text(static_cast<int>(chunk.size()));
    std::ofstream out(root / "large.jsonl", std::ios::binary);
    for (int i = 0; i < 100 / scale(); ++i) out << chunk;
  }
  const SessionStore store = SessionStore::open(root, root / "images", services());
  const ai::Message message = ai::Message::User{ai::UserContent("one more message")};
  bench::compare(
      state, [&] { benchmark::DoNotOptimize(store.append("large", message)); },
      [&] { benchmark::DoNotOptimize(store.append("small", message)); },
      [&] { fs::remove(root / "small.jsonl"); });
  fs::remove_all(root);
}
BENCHMARK(AppendToLargeLog)->UseRealTime();

void SaveImage(benchmark::State& state) {
  const fs::path root = make_temp("session-images");
  std::string bytes(static_cast<std::size_t>(10 << 20) / scale(), '\0');
  for (std::size_t j = 0; j < bytes.size(); ++j) bytes[j] = static_cast<char>((j * 131) & 0xff);
  const std::string data = *base::base64_encode(bytes);
  const base::Request request{"1", "images.save",
                              nlohmann::json{{"images_dir", root.string()},
                                             {"conversation_id", "c"},
                                             {"media_type", "image/png"},
                                             {"data", data}}};
  fs::create_directories(root / "plain");
  bench::compare(
      state, [&] { benchmark::DoNotOptimize(session::handle_images_request(request, {})); },
      [&] {
        std::string decoded(data.size() / 4 * 3, '\0');
        const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                      reinterpret_cast<const unsigned char*>(data.data()),
                                      static_cast<int>(data.size()));
        decoded.resize(static_cast<std::size_t>(n));
        const std::string name = *base::sha256_hex(decoded);
        base::AtomicWriteOptions options;
        options.flush = false;
        benchmark::DoNotOptimize(
            base::write_file_atomically(root / "plain" / name, decoded, 0666, options));
      });
  fs::remove_all(root);
}
BENCHMARK(SaveImage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace session_bench

BENCHMARK_MAIN();
