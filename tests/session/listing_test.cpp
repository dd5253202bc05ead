/*
 * Checks how session logs are summarised, ordered, cached and paged. Tests write .jsonl files
 * under a sessions root, often set their times, and compare what a scan or a listing returns; a
 * hook run at each scan counts them, which tells a cached answer from a fresh one. Two caches are
 * at work: a whole list per root, dropped by age and by writes, and a summary per log, valid while
 * the log's stamp stays the same. Hooks and clocks go into the services before store() is called.
 * The last test pages through the session.list request.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "session/cache.h"
#include "session/log_summaries.h"
#include "session/session_handler.h"
#include "store_fixture.h"

namespace tessaron::session {
namespace listing_test {

using nlohmann::json;
using tessaron::test::write_file;

constexpr std::int64_t kBase = 1'740'824'430;  // 2025-03-01T10:20:30Z

// Sets access and modification time alike. ASSERT_EQ needs a void function, and a failure ends
// only this helper, not the test that called it.
void set_mtime(const std::filesystem::path& path, std::int64_t seconds, long nanoseconds) {
  const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The fraction has none, three, six or nine digits, the fewest that lose nothing: 120000000 ns is
// .120, but 100000 ns needs six digits, .000100, because three would read as zero.
TEST(ListingTime, UsesTheFewestExactFractionDigits) {
  const std::pair<long, const char*> cases[] = {
      {0, "2025-03-01T10:20:30+00:00"},
      {120000000, "2025-03-01T10:20:30.120+00:00"},
      {123456000, "2025-03-01T10:20:30.123456+00:00"},
      {100000, "2025-03-01T10:20:30.000100+00:00"},
      {123456789, "2025-03-01T10:20:30.123456789+00:00"},
  };
  for (const auto& [ns, text] : cases) EXPECT_EQ(listing_time(kBase, ns), text);
}

class ListingTest : public ::testing::Test, protected test::StoreFixture {
 protected:
  // The fake clock moves only when a test advances it, so a cached list ages by exact steps.
  ListingTest() {
    services.clock = &clock;
    services.on_scan = [this](const std::filesystem::path&) { ++scans; };
  }
  base::FakeClock clock;
  // Atomic because the concurrent test runs listings, and with them the hook, on other threads.
  std::atomic<int> scans{0};
};

TEST_F(ListingTest, ScanSummarisesEachLogNewestFirst) {
  const auto s = sessions();
  const std::string message = "{\"content\":\"m\",\"role\":\"user\"}";
  auto record = [&](const std::string& ts) {
    return "{\"ts\":\"" + ts + "\",\"message\":" + message + "}\n";
  };
  // The blank line at the end of two.jsonl is no message, so its count stays 2.
  write_file(s / "two.jsonl", record("T1") + record("T2") + "\n");
  write_file(s / "badfirst.jsonl", "nope\n" + record("T"));
  write_file(s / "empty.jsonl", "");
  // Both .jsonl endings go from the name, leaving the id "a"; the leading blank line, the CRLF
  // endings and the array form of a record must all be accepted.
  write_file(s / "a.jsonl.jsonl", "  \r\n[\"id\",\"T0\"," + message + "]\r\n");
  // Neither the side files nor a file named just "jsonl" is a log, so these three must not show up
  // in the result.
  write_file(s / "x.compaction.json", "{}");
  write_file(s / "x.meta.json", "{}");
  write_file(s / "jsonl", "");
  set_mtime(s / "two.jsonl", kBase, 120000000);
  set_mtime(s / "badfirst.jsonl", kBase + 1, 0);
  set_mtime(s / "empty.jsonl", kBase - 1, 100000);
  set_mtime(s / "a.jsonl.jsonl", kBase - 2, 123456789);

  auto metas = store().scan_session_metas_from_fs();
  ASSERT_TRUE(metas) << metas.error().text();
  // Ordered by modification time, newest first. The creation time is that of the first line that
  // reads, so badfirst has "T" in spite of its broken first line; an empty log has no record and
  // takes its modification time instead.
  const std::vector<SessionMeta> expected = {
      {"badfirst", "T", "2025-03-01T10:20:31+00:00", 1},
      {"two", "T1", "2025-03-01T10:20:30.120+00:00", 2},
      {"empty", "2025-03-01T10:20:29.000100+00:00", "2025-03-01T10:20:29.000100+00:00", 0},
      {"a", "T0", "2025-03-01T10:20:28.123456789+00:00", 1},
  };
  EXPECT_EQ(*metas, expected);
}

TEST_F(ListingTest, EqualTimesKeepTheDirectoryOrder) {
  for (const char* name : {"a", "b", "c", "d", "e"}) {
    write_file(sessions() / (std::string(name) + ".jsonl"), "");
    set_mtime(sessions() / (std::string(name) + ".jsonl"), kBase, 0);
  }
  // The file system may give names in any order, so the expected order is read from the directory
  // itself. Sorting by time must be stable to match it.
  std::vector<std::string> directory_order;
  for (const auto& entry : std::filesystem::directory_iterator(sessions())) {
    directory_order.push_back(entry.path().stem());
  }
  std::vector<std::string> listed;
  const auto metas = store().list();
  for (const SessionMeta& meta : *metas) listed.push_back(meta.session_id);
  EXPECT_EQ(listed, directory_order);
}

TEST_F(ListingTest, AnUnreadableEntryFailsTheScanAndCachesNothing) {
  write_file(sessions() / "ok.jsonl", "");
  std::filesystem::create_directories(sessions() / "x.jsonl");
  const SessionStore store = this->store();
  // A directory can be opened for reading like a file, but reading it fails, and that one entry
  // fails the whole listing.
  EXPECT_EQ(store.list().error().text(), "IO error: Is a directory");
  std::filesystem::remove(sessions() / "x.jsonl");
  EXPECT_EQ(store.list()->size(), 1u);
  // One scan failed and one succeeded: had the failure been cached, the second listing would not
  // have scanned.
  EXPECT_EQ(scans, 2);
}

// A scan that ends in an exception frees its cell all the same: the next
// listing of the root scans again instead of waiting for ever.
TEST_F(ListingTest, AScanThatThrowsLeavesTheCellToTheNextListing) {
  write_file(sessions() / "ok.jsonl", "");
  // Takes the place of the fixture's hook, so it has to count by itself; only the first scan
  // throws.
  services.on_scan = [&](const std::filesystem::path&) {
    if (++scans == 1) throw std::runtime_error("scan broke");
  };
  const SessionStore store = this->store();
  EXPECT_THROW((void)store.list(), std::runtime_error);
  auto listed = store.list();
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_EQ(scans, 2);
}

// A line that does not read (cut short inside a character, or no record of
// the stored shape) counts for nothing, as in a load, and the listing goes
// on; a record in the array form counts as in a load.
TEST_F(ListingTest, ALineThatDoesNotReadCountsForNothingAndTheScanGoesOn) {
  write_file(sessions() / "ok.jsonl", "");
  write_file(
      sessions() / "torn.jsonl",
      "{\"ts\":\"\xC3\n"
      "{\"record_id\":\"b\",\"ts\":\"1\",\"message\":{\"role\":\"bogus\",\"content\":\"x\"}}\n"
      "{\"ts\":\"2\",\"message\":{\"content\":\"m\",\"role\":\"user\"}}\n"
      "{\"ts\":\"3\",\"message\":42}\n"
      "[\"r\",\"5\",{\"content\":\"a\",\"role\":\"user\"}]\n"
      "{\"ts\":\"4\",\"message\":\"\xE2\x82");
  auto metas = store().scan_session_metas_from_fs();
  ASSERT_TRUE(metas) << metas.error().text();
  ASSERT_EQ(metas->size(), 2u);
  // Both files were written moments apart, so their order is not fixed and the log is picked by
  // its id.
  const SessionMeta& torn = (*metas)[0].session_id == "torn" ? (*metas)[0] : (*metas)[1];
  // Of the six lines only the third ("2") and the fifth, in array form ("5"), read as records.
  // That gives a count of 2 and the creation time "2", the first of the two.
  EXPECT_EQ(torn.message_count, 2u);
  EXPECT_EQ(torn.created_at, "2");
  EXPECT_EQ(store().load("torn")->size(), torn.message_count);
}

TEST_F(ListingTest, CacheServesTwentyNineSecondsAndWritesDropIt) {
  const SessionStore store = this->store();
  EXPECT_TRUE(store.list()->empty());  // a missing root lists nothing
  // Written past the store, so nothing tells the cache; only age can bring this log into the list.
  write_file(sessions() / "behind.jsonl", "");
  clock.advance(std::chrono::milliseconds(29'900));
  EXPECT_TRUE(store.list()->empty());
  EXPECT_EQ(scans, 1);
  // 29.9 s and 0.1 s make exactly 30 s, the first age at which the list is scanned again.
  clock.advance(std::chrono::milliseconds(100));
  EXPECT_EQ(store.list()->size(), 1u);
  EXPECT_EQ(scans, 2);

  // An append through the store drops the cached list at once, without waiting for its age.
  ASSERT_TRUE(store.append("behind", ai::Message::User{ai::UserContent("x")}));
  auto metas = store.list();
  EXPECT_EQ(scans, 3);
  EXPECT_EQ((*metas)[0].message_count, 1u);
  // A compaction save does not drop the entry.
  ASSERT_TRUE(store.save_compaction("behind", {"s", 1, {}}));
  (void)store.list();
  EXPECT_EQ(scans, 3);

  // Hidden sessions leave the cached list at once.
  deletion->pending.insert("behind");
  // Pending deletions are filtered out of the cached list on each call, so the session goes
  // without a new scan.
  EXPECT_TRUE(store.list()->empty());
  deletion->failure = SessionError::deletion("IO error: x");
  // A failure to read the deletion state fails the listing even while a cached list is at hand;
  // the scan count below stays at 3.
  EXPECT_EQ(store.list().error().text(), "Delete error: IO error: x");
  EXPECT_EQ(scans, 3);
}

// Reports every file's modification and change times as a test sets them,
// so that a log can change while its stamp stays.
class StampingOps final : public base::FileOps {
 public:
  // The path and the open descriptor must report the same times, so both calls are stamped.
  int fstat(int fd, struct stat* out) override {
    return stamped(base::FileOps::fstat(fd, out), out);
  }
  int fstatat(int dir_fd, const char* path, struct stat* out, int flags) override {
    return stamped(base::FileOps::fstatat(dir_fd, path, out, flags), out);
  }
  int open(const char* path, int flags, mode_t mode) override {
    // Counts tries to open a log by path; a summary served from memory leaves it unchanged.
    if (std::string_view(path).ends_with(".jsonl")) ++log_opens;
    return base::FileOps::open(path, flags, mode);
  }
  // Leaves a failed call's result alone. Device, inode and, unless size_zero is set, size stay
  // real, so an append or a replacement still moves the stamp.
  int stamped(int result, struct stat* out) const {
    if (result == 0) {
      out->st_mtim = {seconds, 0};
      out->st_ctim = {seconds, change_ns};
      if (size_zero) out->st_size = 0;
    }
    return result;
  }
  std::int64_t seconds = kBase;
  // Moves the change time alone, as a rewrite that restores the modification time would.
  long change_ns = 0;
  bool size_zero = false;  // as files under /proc report
  int log_opens = 0;
};

// A log's summary is kept beyond the listing's cell while the log shows
// the same stamp (and the log is not even opened), and read again once any
// part of it moves, when the log changed within a second of the listing
// that read it, or when it held other than the size it reports.
TEST(LogSummaries, ALogIsReadAgainOnlyWhenItsStampMoves) {
  enum class Change { kNone, kSize, kInode, kChangeTime };
  struct Row {
    const char* name;
    // The log's times stay at kBase and the clock is set this much later. With 0, a further write
    // could fall within the same second unseen, so the summary is not reused.
    std::int64_t changed_before_listing;  // seconds
    Change change;
    const char* created_at;  // the second listing's
    std::uint64_t count;
    bool size_zero = false;
    int opens = 1;  // of the log, by the second listing
  };
  // In the first row the file holds "B" by the second listing, yet "A" is expected with no open:
  // the answer must come from the kept summary. The last row reports size 0 for a log that has
  // text, so an equal stamp proves nothing and the log is read again.
  const Row rows[] = {
      {"unchanged stamp", 100, Change::kNone, "A", 1, false, 0},
      {"appended", 100, Change::kSize, "A", 2},
      {"replaced by another file", 100, Change::kInode, "B", 1},
      {"rewritten in place", 100, Change::kChangeTime, "B", 1},
      {"changed just before it was read", 0, Change::kNone, "B", 1},
      {"its size tells nothing of its text", 100, Change::kNone, "B", 1, true},
  };
  auto record = [](const char* ts) {
    return std::string("{\"ts\":\"") + ts +
           "\",\"message\":{\"content\":\"m\",\"role\":\"user\"}}\n";
  };
  for (const Row& row : rows) {
    test::StoreFixture fixture;
    StampingOps ops;
    ops.size_zero = row.size_zero;
    base::FakeClock clock(
        base::SystemTime(std::chrono::seconds(kBase + row.changed_before_listing)));
    fixture.services.file_ops = &ops;
    fixture.services.clock = &clock;
    const std::filesystem::path log = fixture.sessions() / "s.jsonl";
    write_file(log, record("A"));
    auto first = fixture.store().scan_session_metas_from_fs();
    ASSERT_TRUE(first && first->size() == 1) << row.name;
    EXPECT_EQ((*first)[0].created_at, "A") << row.name;

    switch (row.change) {
      case Change::kNone:
      case Change::kChangeTime: {
        // The same size, written into the same file.
        const int fd = ::open(log.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // The record for "B" is as long as the one for "A", and the file is opened without
        // truncation, so size and inode stay as they were.
        ASSERT_EQ(::write(fd, record("B").data(), record("B").size()),
                  static_cast<ssize_t>(record("B").size()));
        ::close(fd);
        // One nanosecond of change time is all that separates this row from the unchanged one.
        if (row.change == Change::kChangeTime) ops.change_ns = 1;
        break;
      }
      case Change::kSize:
        write_file(log, record("A") + record("B"));
        break;
      case Change::kInode:
        // The new file is written while the old log still exists, so the two cannot share an inode
        // number; the size is the same and the times are stamped alike.
        write_file(fixture.sessions() / "next", record("B"));
        std::filesystem::rename(fixture.sessions() / "next", log);
        break;
    }
    // Drops the first listing's opens from the count.
    ops.log_opens = 0;
    // Asks a second store object, so the kept summary must outlive the store that read the log.
    auto second = fixture.store().scan_session_metas_from_fs();
    ASSERT_TRUE(second && second->size() == 1) << row.name;
    EXPECT_EQ(ops.log_opens, row.opens) << row.name;
    EXPECT_EQ((*second)[0].created_at, row.created_at) << row.name;
    EXPECT_EQ((*second)[0].message_count, row.count) << row.name;
  }
}

TEST(LogSummaries, AGoneLogIsForgottenAndRootsAreComparedAsPaths) {
  LogSummaries summaries;
  // Different values in the fields, so that mixing up two of them would show.
  const LogStamp stamp{.device = 1, .inode = 2, .size = 3, .mtime_ns = 4, .ctime_ns = 5};
  summaries.keep("a.jsonl", stamp, {"T", 7});
  summaries.keep("b.jsonl", stamp, {std::nullopt, 0});
  summaries.keep("c.jsonl", stamp, {"U", 1});
  EXPECT_EQ(summaries.find("a.jsonl", stamp), (LogSummary{"T", 7}));
  LogStamp other = stamp;
  // One differing field is enough to miss, even though the name is known.
  other.mtime_ns = 6;
  EXPECT_FALSE(summaries.find("a.jsonl", other));
  // The names to keep come in no particular order, and a log not among them is forgotten.
  summaries.keep_only({"c.jsonl", "b.jsonl"});
  EXPECT_FALSE(summaries.find("a.jsonl", stamp));
  // A summary without a creation time and with no messages is still a hit, not a miss.
  EXPECT_TRUE(summaries.find("b.jsonl", stamp));
  EXPECT_TRUE(summaries.find("c.jsonl", stamp));
  // Extra slashes do not make another root, but a relative path and an absolute one stay apart.
  EXPECT_EQ(log_summaries("/x/s/"), log_summaries("//x/s"));
  EXPECT_NE(log_summaries("x/s"), log_summaries("/x/s"));
}

TEST(GlobalStoreCache, KeysAreComparedAsPathsNeverResolved) {
  base::FakeClock clock;
  GlobalStoreCache cache;
  const auto cell = cache.session_list_cell("/s", clock);
  for (const char* same : {"/s/", "//s", "/s/./"}) {
    EXPECT_EQ(cache.session_list_cell(same, clock), cell) << same;
  }
  EXPECT_NE(cache.session_list_cell("s", clock), cell);
  // A leading "./" counts although both names reach the same folder, while the dot inside "/s/./"
  // does not: paths are compared by their parts, without asking the file system.
  EXPECT_NE(cache.session_list_cell("./s", clock), cache.session_list_cell("s", clock));
  cache.store_prompt_history("/s/", {{{"a", "/s/a.jsonl"}}, clock.now()});
  ASSERT_TRUE(cache.prompt_history("/s"));
  // Another spelling of the root drops both things kept under it, the prompt history and the list
  // cell.
  cache.invalidate("//s");
  EXPECT_FALSE(cache.prompt_history("/s"));
  EXPECT_NE(cache.session_list_cell("/s", clock), cell);
}

TEST_F(ListingTest, ConcurrentListersShareOneScan) {
  write_file(sessions() / "a.jsonl", "");
  constexpr int kListers = 50;
  std::mutex mu;
  std::condition_variable all_started;
  int started = 0;
  services.on_scan = [&](const std::filesystem::path&) {
    ++scans;
    // Hold the scan until every lister has begun, so they meet it.
    std::unique_lock lock(mu);
    // The count is checked under the lock, so a lister that started before the wait began is not
    // missed.
    all_started.wait(lock, [&] { return started == kListers; });
  };
  const SessionStore store = this->store();
  std::atomic<int> ok{0};
  {
    // The inner scope ends by joining the threads, so the checks below see the final counts.
    std::vector<std::jthread> listers;
    for (int i = 0; i < kListers; ++i) {
      listers.emplace_back([&] {
        {
          std::lock_guard lock(mu);
          // A lister counts itself before it calls list(), the one that scans included; counted
          // afterwards, the scan would wait for ever for the fiftieth.
          ++started;
        }
        all_started.notify_all();
        if (auto metas = store.list(); metas && metas->size() == 1) ++ok;
      });
    }
  }
  EXPECT_EQ(ok, kListers);
  EXPECT_EQ(scans, 1);
}

TEST_F(ListingTest, HandlerPagesWithDefaultsAndSaturatingOffsets) {
  for (int i = 0; i < 3; ++i) {
    const auto path = sessions() / ("s" + std::to_string(i) + ".jsonl");
    write_file(path, "");
    set_mtime(path, kBase + i, 0);
  }
  const std::string root = sessions().string();
  struct Case {
    json params;
    std::vector<std::string> ids;
    std::uint64_t page, per_page;
  };
  // A value that is no non-negative integer (-1, 1.5, "2") falls back to page 1 or 20 per page,
  // and page 0 is read as 1. A per_page of 0 is kept and gives an empty page. In the last row the
  // offset (page - 1) * per_page would wrap round to 2 in 64 bits and wrongly show s0; it has to
  // saturate, which leaves the page empty.
  const Case cases[] = {
      {json{{"sessions_dir", root}}, {"s2", "s1", "s0"}, 1, 20},
      {json{{"sessions_dir", root}, {"page", 0}, {"per_page", 2}}, {"s2", "s1"}, 1, 2},
      {json{{"sessions_dir", root}, {"page", 2}, {"per_page", 2}}, {"s0"}, 2, 2},
      {json{{"sessions_dir", root}, {"page", -1}, {"per_page", 1.5}}, {"s2", "s1", "s0"}, 1, 20},
      {json{{"sessions_dir", root}, {"page", "2"}, {"per_page", 0}}, {}, 1, 0},
      {json{{"sessions_dir", root}, {"page", 9}, {"per_page", 2}}, {}, 9, 2},
      {json{{"sessions_dir", root}, {"page", UINT64_MAX}, {"per_page", UINT64_MAX}},
       {},
       UINT64_MAX,
       UINT64_MAX},
  };
  for (const Case& c : cases) {
    const base::Response response =
        handle_session_request(base::Request{"1", "session.list", c.params}, {}, services);
    ASSERT_TRUE(response.result) << response.to_line();
    const json& result = *response.result;
    std::vector<std::string> ids;
    for (const json& item : result["items"]) ids.push_back(item["session_id"]);
    EXPECT_EQ(ids, c.ids) << c.params.dump();
    EXPECT_EQ(result["page"], c.page);
    EXPECT_EQ(result["per_page"], c.per_page);
    // The total counts all sessions of the root, also when the page asked for is empty.
    EXPECT_EQ(result["total"], 3);
  }
}

}  // namespace listing_test
}  // namespace tessaron::session
