// Logs stay readable when the writing process is killed at any moment.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "session/layout.h"
#include "store_fixture.h"

namespace tessaron::session {
namespace crash_test {

// The log's text; read_file's stream copy is slow for 20 MB in checked builds.
std::string read_log(const std::filesystem::path& path) {
  auto text = read_whole_file(path, base::posix_file_ops(), kMaxLogFileBytes);
  return text ? std::move(*text) : std::string();
}

// Runs `body` in a child process, kills it after `delay` and reaps it.
template <class Body>
void run_and_kill(std::chrono::microseconds delay, Body body) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  std::this_thread::sleep_for(delay);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

std::vector<StoredSessionRecord> version(char fill) {
  std::vector<StoredSessionRecord> records;
  for (int i = 0; i < 20; ++i) {
    records.push_back({std::to_string(i), "t", std::string(1 << 20, fill)});
  }
  return records;
}

std::string text_of(const std::vector<StoredSessionRecord>& records) {
  std::string text;
  for (const auto& record : records) text += stored_record_line(record) + "\n";
  return text;
}

class CrashTest : public ::testing::Test, protected test::StoreFixture {};

TEST_F(CrashTest, AKilledRewriteLeavesOneWholeVersion) {
  const auto a = version('a');
  const auto b = version('b');
  const std::string a_text = text_of(a);
  const std::string b_text = text_of(b);
  const SessionStore store = this->store();
  ASSERT_TRUE(store.rewrite("s", a));
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 150'000);
  for (int round = 0; round < 50; ++round) {
    run_and_kill(std::chrono::microseconds(delay_us(random)), [&] {
      for (bool next_b = true;; next_b = !next_b) (void)store.rewrite("s", next_b ? b : a);
    });
    const std::string text = read_log(sessions() / "s.jsonl");
    ASSERT_TRUE(text == a_text || text == b_text) << "round " << round << ": " << text.size();
  }
}

TEST_F(CrashTest, AnAppendAfterAKilledAppendStartsOnAFreshLine) {
  std::vector<ai::Message> batch;
  for (int i = 0; i < 4; ++i)
    batch.push_back(ai::Message::User{ai::UserContent(std::string(1 << 20, 'x'))});
  const SessionStore store = this->store();
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(1'000, 200'000);
  for (int round = 0; round < 5; ++round) {
    run_and_kill(std::chrono::microseconds(delay_us(random)), [&] {
      for (;;) (void)store.append_all("s", batch);
    });
    auto id = store.append("s", ai::Message::User{ai::UserContent("after")});
    ASSERT_TRUE(id) << id.error().text();
    const std::string text = read_log(sessions() / "s.jsonl");
    ASSERT_EQ(text.back(), '\n');
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\n', start);
      lines.emplace_back(text.data() + start, end - start);
      start = end + 1;
    }
    auto last = stored_record_from_line(lines.back());
    ASSERT_TRUE(last) << last.error();
    EXPECT_EQ(last->record_id, *id);
    int torn = 0;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      if (!stored_record_from_line(lines[i])) ++torn;
    }
    EXPECT_LE(torn, round + 1);
  }
}

// Writes at most 4 KiB per call, so that a large append is in the log part
// way for most of its time.
class SmallWrites final : public base::FileOps {
 public:
  ssize_t write(int fd, const void* data, std::size_t size) override {
    return ::write(fd, data, std::min<std::size_t>(size, 4096));
  }
};

// Whatever point of an append the writer dies at, every record whose append
// completed loads, in order, and the session takes appends again.
TEST_F(CrashTest, EveryCompletedAppendLoadsWhereverTheWriterWasKilled) {
  SmallWrites small;
  services.file_ops = &small;
  const SessionStore store = this->store();
  const std::vector<ai::Message> batch = {
      ai::Message::User{ai::UserContent(std::string(300'000, 'x'))},
      ai::Message::User{ai::UserContent("small")}};
  std::vector<std::string> kept;  // ids that must load, in log order
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
    const std::uintmax_t start = std::filesystem::exists(sessions() / "s.jsonl")
                                     ? std::filesystem::file_size(sessions() / "s.jsonl")
                                     : 0;
    // Kill once the log has grown by this much: anywhere in the first
    // three batches.
    const std::uintmax_t grow = std::uniform_int_distribution<std::uintmax_t>(1, 900'000)(random);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipe_fds[0]);
      // Ten batches reach past any kill point; then wait for the kill.
      for (int i = 0; i < 10; ++i) {
        auto ids = store.append_all("s", batch);
        if (!ids) ::_exit(1);
        std::string report;
        for (const std::string& id : *ids) report += id + "\n";
        if (::write(pipe_fds[1], report.data(), report.size()) < 0) ::_exit(1);
      }
      for (;;) ::pause();
    }
    ::close(pipe_fds[1]);
    for (;;) {
      std::error_code ec;
      const std::uintmax_t size = std::filesystem::file_size(sessions() / "s.jsonl", ec);
      if (!ec && size >= start + grow) break;
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) FAIL() << "the writer ended on its own";
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::string reported;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
      reported.append(buffer, n);
    ::close(pipe_fds[0]);
    for (std::size_t at = 0; at < reported.size();) {
      const std::size_t end = reported.find('\n', at);
      kept.push_back(reported.substr(at, end - at));
      at = end + 1;
    }

    auto after = store.append("s", ai::Message::User{ai::UserContent("after")});
    ASSERT_TRUE(after) << after.error().text();
    auto records = store.load_stored_records("s");
    ASSERT_TRUE(records) << records.error().text();
    std::vector<std::string> loaded;
    for (const StoredSessionRecord& record : *records) loaded.push_back(*record.record_id);
    // The reported appends, in order; then the whole records of the batch
    // the kill cut (or finished before its report); then ours.
    ASSERT_GE(loaded.size(), kept.size() + 1);
    ASSERT_LE(loaded.size(), kept.size() + batch.size() + 1);
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), loaded.begin()));
    EXPECT_EQ(loaded.back(), *after);
    EXPECT_TRUE(store.load("s"));
    kept = loaded;
  }
}

}  // namespace crash_test
}  // namespace tessaron::session
