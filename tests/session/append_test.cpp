// An append lands whole or not at all, and a line that does not read costs
// only itself.

#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>
#include <stop_token>
#include <string>
#include <vector>

#include "base/log.h"
#include "session/layout.h"
#include "session/store.h"
#include "store_fixture.h"

namespace tessaron::session {
namespace append_test {

using tessaron::test::read_file;
using tessaron::test::write_file;

ai::Message user(const std::string& text) { return ai::Message::User{ai::UserContent(text)}; }

// A disk that fills after `room` more bytes: a write takes what still fits
// and then fails with "no space left". Each write call may also request a
// stop once `stop_after_writes` calls have written.
class FillingDisk final : public base::FileOps {
 public:
  static constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

  ssize_t write(int fd, const void* data, std::size_t size) override {
    if (stop_after_writes > 0 && --stop_after_writes == 0) stop.request_stop();
    if (room == 0) {
      errno = ENOSPC;
      return -1;
    }
    const std::size_t take = std::min(size, room);
    const ssize_t n = ::write(fd, data, take);
    if (n > 0 && room != kUnlimited) room -= static_cast<std::size_t>(n);
    return n;
  }

  std::size_t room = kUnlimited;
  int stop_after_writes = 0;
  std::stop_source stop;
};

class AppendTest : public ::testing::Test, protected test::StoreFixture {
 protected:
  void SetUp() override { services.file_ops = &disk; }

  std::vector<std::string> contents(const std::string& session_id) {
    std::vector<std::string> out;
    auto messages = store().load(session_id);
    EXPECT_TRUE(messages) << messages.error().text();
    if (!messages) return out;
    for (const ai::Message& message : *messages) {
      out.push_back(
          std::get<std::string>(std::get<ai::Message::User>(message.value).content.value));
    }
    return out;
  }

  FillingDisk disk;
};

// The batch every row tries to append: a message of 200 KB and a small one.
std::vector<ai::Message> batch() { return {user(std::string(200'000, 'b')), user("c")}; }

TEST_F(AppendTest, AFailedAppendLeavesTheLogAsItWasAndLaterAppendsLoad) {
  const SessionStore store = this->store();
  // How many bytes the batch takes in a log (ids and times have fixed sizes).
  ASSERT_TRUE(store.append_all("measure", batch()));
  const std::size_t batch_bytes = read_file(sessions() / "measure.jsonl").size();
  const std::string torn = "{\"ts\":\"t\",\"message\":{\"role\":\"user\",\"content\":\"to";
  struct Row {
    const char* name;
    bool torn_last_line;
    std::size_t room;
    int stop_after_writes;
    std::string error;
  };
  const std::string full = "IO error: No space left on device";
  const std::vector<Row> rows = {
      {"full before the first byte", false, 0, 0, full},
      {"full inside the first record", false, 100, 0, full},
      {"full after 8 KB", false, 8 * 1024, 0, full},
      {"full inside the second record", false, batch_bytes - 10, 0, full},
      {"full before the last line feed", false, batch_bytes - 1, 0, full},
      {"torn last line, full before the fresh line", true, 0, 0, full},
      {"torn last line, full after the fresh line", true, 1, 0, full},
      {"torn last line, full inside the record", true, 5000, 0, full},
      {"cancelled between two megabytes", false, FillingDisk::kUnlimited, 1, "IO error: cancelled"},
  };
  int round = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = "s" + std::to_string(round++);
    disk.room = FillingDisk::kUnlimited;
    disk.stop = std::stop_source();
    ASSERT_TRUE(store.append_all(id, {user("1"), user("2"), user("3")}));
    if (row.torn_last_line) {
      write_file(sessions() / (id + ".jsonl"), read_file(sessions() / (id + ".jsonl")) + torn);
    }
    const std::string before = read_file(sessions() / (id + ".jsonl"));

    disk.room = row.room;
    disk.stop_after_writes = row.stop_after_writes;
    std::vector<ai::Message> messages = batch();
    // Only a text of more than a megabyte is written in several calls.
    if (row.stop_after_writes > 0) messages.push_back(user(std::string(3 << 20, 'd')));
    auto failed = store.append_all(id, messages, disk.stop.get_token());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), row.error);
    EXPECT_EQ(read_file(sessions() / (id + ".jsonl")), before);
    EXPECT_EQ(contents(id), (std::vector<std::string>{"1", "2", "3"}));

    disk.room = FillingDisk::kUnlimited;
    ASSERT_TRUE(store.append_all(id, batch()));
    ASSERT_TRUE(store.append(id, user("e")));
    EXPECT_EQ(contents(id),
              (std::vector<std::string>{"1", "2", "3", std::string(200'000, 'b'), "c", "e"}));
  }
}

// A log that a crash left with lines that do not read: every other record
// loads, the reader names each line it passes over, and the session takes
// appends, edits and deletes as usual.
TEST_F(AppendTest, ALogWithUnreadableLinesLoadsEveryOtherRecordAndStaysAppendable) {
  const std::string one = R"({"ts":"1","message":{"role":"user","content":"1"}})";
  const std::string two = R"({"ts":"2","message":{"role":"user","content":"2"}})";
  struct Row {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
  };
  const std::vector<Row> rows = {
      {"torn last line without a line feed", one + "\n" + two + "\n{\"ts\":\"3\",\"mes", {"3"}},
      {"torn line before later records",
       one + "\n{\"ts\":\"x\",\"message\":{\"ro\n" + two + "\n",
       {"2"}},
      {"cut inside a character", one + "\n{\"ts\":\"\xE2\x82\n" + two, {"2"}},
      {"two torn lines", "{\"t\n" + one + "\n\n{\n" + two + "\n", {"1", "4"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto sink = std::make_shared<base::log::RecordingSink>();
    base::log::ScopedSink scoped(sink);
    write_file(sessions() / "s.jsonl", row.text);
    const SessionStore store = this->store();
    EXPECT_EQ(contents("s"), (std::vector<std::string>{"1", "2"}));
    std::vector<std::string> named;
    for (const base::log::Line& line : sink->lines_of("tessaron_session::store")) {
      EXPECT_EQ(line.level, base::log::Level::Warn);
      EXPECT_EQ(line.fields.at(0),
                (base::log::Field{"path", path_display(sessions() / "s.jsonl")}));
      named.push_back(line.fields.at(1).value);
    }
    EXPECT_EQ(named, row.lines);

    ASSERT_TRUE(store.append("s", user("3")));
    EXPECT_EQ(contents("s"), (std::vector<std::string>{"1", "2", "3"}));
    ASSERT_TRUE(store.edit_message("s", 2, user("three")));
    EXPECT_EQ(contents("s"), (std::vector<std::string>{"1", "2", "three"}));
    ASSERT_TRUE(store.delete_message("s", 1));
    EXPECT_EQ(contents("s"), (std::vector<std::string>{"1"}));
  }
}

}  // namespace append_test
}  // namespace tessaron::session
