// Logs stay readable when the writing process is killed at any moment.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

}  // namespace crash_test
}  // namespace tessaron::session
