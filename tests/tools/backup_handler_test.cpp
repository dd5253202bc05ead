// The backup.* request methods and the table of sessions behind them.

#include "tools/backup/backup_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "backup_fixture.h"
#include "tools/backup/backup_sessions.h"

namespace tessaron::tools::backup {
namespace backup_handler_test {

namespace fs = std::filesystem;
using backup_test::read_file;
using backup_test::write_file;
using nlohmann::json;

// Sends backup.* requests to the handler and checks the answer, the log lines and what changed on
// disk. Requests of one test share the fixture's session table, so a session opened by begin-turn
// is found again by list-turns and rollback. To give a rollback something to undo, tests take the
// manager from the table and call save_before_write before they change a workspace file; the order
// begin, save, write matters, because the copy must show the file as the turn found it.
class HandlerTest : public backup_test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    fs::create_directories(root_ / "ws");
    // canonical() needs an existing directory, hence the creation first. Answers are compared with
    // paths built from `ws_`, so links in the temporary path must be resolved beforehand.
    ws_ = fs::canonical(root_ / "ws");
  }

  base::Response call(const std::string& method, std::optional<json> params) {
    return handle_backup_request(base::Request{"7", method, std::move(params)}, sessions_);
  }
  json turn(const std::string& id) { return {{"turn_id", id}, {"workspace", ws_.string()}}; }

  // The codes seen in these tests are -1 for an unknown method, -2 for bad parameters and -3 for
  // an operation that failed. The first check is fatal because the next ones dereference the
  // error; it leaves this helper, not the calling test.
  static void expect_error(const base::Response& r, int code, const std::string& message) {
    ASSERT_TRUE(r.error.has_value()) << r.to_line();
    EXPECT_EQ(r.error->code, code);
    EXPECT_EQ(r.error->message, message);
    EXPECT_EQ(r.id, "7");
  }

  fs::path ws_;
  // Declared before the table and so destroyed after it: the collector is still in place while the
  // sessions go away.
  backup_test::LogCollector log_;
  BackupSessionTable sessions_;
};

TEST_F(HandlerTest, ParameterErrorsInOrder) {
  // The message names the first problem found: turn_id is looked at before workspace, so with both
  // wrong turn_id is reported. A wrong type counts as missing, unusable text as invalid. The id
  // with a NUL is built with an explicit length of 3, since a plain C string would end at "a" and
  // pass as a good id. In the last case \xC3 opens a two-byte UTF-8 sequence that "(" cannot
  // complete.
  struct Case {
    const char* name;
    std::optional<json> params;
    const char* message;
  } cases[] = {
      {"no params", std::nullopt, "missing params"},
      {"empty object", json::object(), "missing params.turn_id"},
      {"not an object", json::array({"t", "/w"}), "missing params.turn_id"},
      {"turn_id number", json{{"turn_id", 3}, {"workspace", "/w"}}, "missing params.turn_id"},
      {"no workspace", json{{"turn_id", "t"}}, "missing params.workspace"},
      {"workspace number", json{{"turn_id", "t"}, {"workspace", 1}}, "missing params.workspace"},
      {"both wrong", json{{"turn_id", 1}, {"workspace", 1}}, "missing params.turn_id"},
      {"slash in id", json{{"turn_id", "../t"}, {"workspace", "/w"}}, "invalid params.turn_id"},
      {"NUL in id", json{{"turn_id", std::string("a\0b", 3)}, {"workspace", "/w"}},
       "invalid params.turn_id"},
      {"id not UTF-8", json{{"turn_id", "t\xC3("}, {"workspace", "/w"}}, "invalid params.turn_id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* method : {"backup.begin-turn", "backup.rollback"}) {
      expect_error(call(method, c.params), -2, c.message);
    }
  }
  // Nothing was created for any of them.
  EXPECT_FALSE(fs::exists(checkpoints()));
}

TEST_F(HandlerTest, UnknownMethods) {
  // Names must match exactly, including case and length. The parameters are valid, so the error
  // can only concern the method.
  for (const char* method : {"backup.Begin-Turn", "backup.begin-turn2", "backup.", "backup.undo"}) {
    expect_error(call(method, turn("t")), -1, std::string("unknown backup method: ") + method);
  }
}

TEST_F(HandlerTest, BeginTurnCreatesTheSessionOnce) {
  const base::Response r = call("backup.begin-turn", turn("t1"));
  EXPECT_EQ(r.to_line(), R"({"id":"7","result":{"ok":true}})");
  // One line in total: creating the session on first use logs nothing of its own.
  ASSERT_EQ(log_.events().size(), 1u);
  EXPECT_EQ(log_.events()[0].message, "backup: turn started");
  EXPECT_EQ(log_.events()[0].fields[0].name, "turn_id");
  EXPECT_EQ(log_.events()[0].fields[0].value, "t1");

  // Other spellings of the same workspace reach the same session.
  for (const std::string& spelling :
       {ws_.string() + "/", ws_.string() + "/./", "/" + ws_.string()}) {
    // Checked before the request is sent, so the lookup itself has to bring the spellings
    // together. The requests then start t2 three times over, and repeating a turn id must succeed.
    EXPECT_EQ(sessions_.find(spelling), sessions_.find(ws_)) << spelling;
    ASSERT_TRUE(call("backup.begin-turn", json{{"turn_id", "t2"}, {"workspace", spelling}})
                    .result.has_value());
  }
  // Counts directories two levels down, workspace and then session, so a second session would show
  // whether it landed under the same workspace or another.
  std::size_t sessions = 0;
  for (const auto& workspace_dir : fs::directory_iterator(checkpoints())) {
    for ([[maybe_unused]] const auto& s : fs::directory_iterator(workspace_dir)) ++sessions;
  }
  EXPECT_EQ(sessions, 1u);
  EXPECT_EQ(sessions_.find(ws_)->current_turn(), "t2");
}

TEST_F(HandlerTest, ListTurnsNeverCreatesASession) {
  // No parameters, a workspace of the wrong type and a workspace without a session all give an
  // empty list, where begin-turn and rollback would answer with an error.
  for (const auto& params : {std::optional<json>(), std::optional<json>(json{{"workspace", 5}}),
                             std::optional<json>(json{{"workspace", ws_.string()}})}) {
    const base::Response r = call("backup.list-turns", params);
    EXPECT_EQ(r.to_line(), R"({"id":"7","result":{"turns":[]}})");
  }
  EXPECT_FALSE(fs::exists(checkpoints()));

  ASSERT_TRUE(call("backup.begin-turn", turn("b")).result);
  auto manager = sessions_.find(ws_);
  ASSERT_TRUE(manager->save_before_write(ws_ / "x.md"));
  // Turn b was started first, yet the answer below lists a before b, so the order is not that of
  // starting. Calling the manager directly works because the handler uses the same object from the
  // table.
  ASSERT_TRUE(manager->begin_turn("a"));
  ASSERT_TRUE(manager->save_before_write(ws_ / "x.md"));
  EXPECT_EQ(call("backup.list-turns", json{{"workspace", ws_.string() + "//"}}).to_line(),
            R"({"id":"7","result":{"turns":["a","b"]}})");
}

TEST_F(HandlerTest, ListTurnsFailure) {
  ASSERT_TRUE(call("backup.begin-turn", turn("t")).result);
  // The path is fetched while the session is intact. Its parent directory stays, so a file can
  // take its place, and listing it then fails with ENOTDIR.
  const fs::path session = sessions_.find(ws_)->session_dir();
  // Listable no more: the session directory became a file.
  fs::remove_all(session);
  write_file(session, "");
  const base::Response r = call("backup.list-turns", json{{"workspace", ws_.string()}});
  expect_error(r, -3, "list-turns failed: Not a directory");
  EXPECT_EQ(log_.events().back().message, "backup: list-turns failed");
  EXPECT_EQ(log_.events().back().fields[0].name, "error");
}

TEST_F(HandlerTest, RollbackAnswersWithSortedKeys) {
  write_file(ws_ / "f.md", "f0");
  ASSERT_TRUE(call("backup.begin-turn", turn("t1")).result);
  auto manager = sessions_.find(ws_);
  ASSERT_TRUE(manager->save_before_write(ws_ / "f.md"));
  write_file(ws_ / "f.md", "f1");
  ASSERT_TRUE(call("backup.begin-turn", turn("t2")).result);
  // The copy kept for t2 is "f1", as the write of "f2" comes afterwards. The earlier `manager` is
  // still the right one, because the second begin-turn reuses the session.
  ASSERT_TRUE(manager->save_before_write(ws_ / "f.md"));
  write_file(ws_ / "f.md", "f2");
  // Empty, it holds nothing to keep: removed, not moved aside.
  ASSERT_TRUE(manager->save_before_write(ws_ / "new.md"));
  write_file(ws_ / "new.md", "");

  // Going back to t1 undoes what came after it, here t2, and keeps t1 itself. So f.md returns to
  // "f1", not "f0", and new.md, which did not exist when t2 saved it, is removed.
  const base::Response r = call("backup.rollback", turn("t1"));
  ASSERT_TRUE(r.result.has_value()) << r.to_line();
  // The version of f.md put back over is kept.
  const std::string to = r.result->value("/moved_aside/0/to"_json_pointer, "");
  EXPECT_EQ(read_file(to), "f2");
  // The place moved to is taken from the answer, as the test cannot predict it. json keeps object
  // keys sorted by name, so dump() yields the exact line expected.
  EXPECT_EQ(r.to_line(),
            json({{"id", "7"},
                  {"result",
                   {{"moved_aside", json::array({{{"path", (ws_ / "f.md").string()}, {"to", to}}})},
                    {"removed", {(ws_ / "new.md").string()}},
                    {"restored", {(ws_ / "f.md").string()}},
                    {"rolled_back_turns", {"t2"}}}}})
                .dump());
  EXPECT_EQ(read_file(ws_ / "f.md"), "f1");
  // A copy, not a reference: events() returns a temporary vector that is gone after this
  // statement.
  const base::log::Line done = log_.events().back();
  EXPECT_EQ(done.message, "backup: rollback complete");
  ASSERT_EQ(done.fields.size(), 5u);
  EXPECT_EQ(done.fields[1].name, "restored");
  EXPECT_EQ(done.fields[1].value, "1");
  EXPECT_EQ(done.fields[3].name, "rolled_back");
  EXPECT_EQ(done.fields[3].value, "1");

  expect_error(call("backup.rollback", turn("t0")), -3, "rollback failed: turn t0 not found");
  EXPECT_EQ(log_.events().back().message, "backup: rollback failed");
}

// The answer shows a name that is not valid UTF-8 as lossy text while the
// file with the exact name is the one restored; a directory swapped for a
// link is taken out as the link (moved aside, never followed) and made
// again.
TEST_F(HandlerTest, RollbackOfOddNamesAndSwappedDirectories) {
  // The byte 0xFF occurs nowhere in valid UTF-8, so this name cannot be put into a JSON answer
  // unchanged.
  const fs::path bad = ws_ / "c" / "bad\xff.txt";
  const fs::path outside = root_ / "outside";
  write_file(bad, "b0");
  write_file(outside / "bad\xff.txt", "SHARED");
  ASSERT_TRUE(call("backup.begin-turn", turn("t1")).result);
  auto manager = sessions_.find(ws_);
  ASSERT_TRUE(manager->save_before_write(ws_ / "m.md"));
  ASSERT_TRUE(call("backup.begin-turn", turn("t2")).result);
  ASSERT_TRUE(manager->save_before_write(bad));
  write_file(bad, "b2");
  ASSERT_TRUE(call("backup.begin-turn", turn("t3")).result);
  // t3 keeps "b2" while t2 already holds "b0". Undoing both must end at the older copy, "b0".
  ASSERT_TRUE(manager->save_before_write(bad));
  write_file(bad, "b3");

  fs::rename(ws_ / "c", ws_ / "c.old");
  // The file behind the link has the same name as the saved one, so restoring through the link
  // would overwrite "SHARED".
  fs::create_directory_symlink(outside, ws_ / "c");
  const base::Response r = call("backup.rollback", turn("t1"));
  ASSERT_TRUE(r.result.has_value()) << r.to_line();
  // Saved in t2 and in t3, put back once, as t2 found it.
  EXPECT_EQ((*r.result)["restored"], json::array({(ws_ / "c").string() + "/bad\xEF\xBF\xBD.txt"}));
  // The link is the single thing moved aside; the file with "b3" went away with c.old and is not
  // touched by the rollback.
  ASSERT_EQ((*r.result)["moved_aside"].size(), 1u) << r.to_line();
  EXPECT_EQ((*r.result)["moved_aside"][0]["path"], (ws_ / "c").string());
  EXPECT_FALSE(fs::is_symlink(ws_ / "c"));
  EXPECT_EQ(read_file(bad), "b0");
  EXPECT_EQ(read_file(outside / "bad\xff.txt"), "SHARED");
  EXPECT_EQ(read_file(ws_ / "c.old" / "bad\xff.txt"), "b3");
  // The lossy name is for display in the answer and must not turn up as a file.
  EXPECT_FALSE(fs::exists(ws_ / "c" / "bad\xEF\xBF\xBD.txt"));
}

TEST_F(HandlerTest, SessionThatCannotBeCreated) {
  ::unsetenv("HOME");
  expect_error(call("backup.begin-turn", turn("t")), -3, "failed to initialize backup manager");
  // Unlike begin-turn, rollback does not try to open a session. That it finds none also shows the
  // failed attempt left no entry behind.
  expect_error(call("backup.rollback", turn("t")), -3, "no backup session active");
  const auto messages = log_.messages();
  ASSERT_EQ(messages.size(), 2u);
  // The reason appears in the log, while the answer carries just the general message.
  EXPECT_EQ(messages[0], "failed to create backup session: cannot resolve home directory");
  // The next call tries again.
  ::setenv("HOME", home_.c_str(), 1);
  EXPECT_TRUE(call("backup.begin-turn", turn("t")).result.has_value());
}

TEST_F(HandlerTest, WorkspaceThatIsNoDirectoryIsRefused) {
  write_file(root_ / "notes.md", "one file");
  const json params = {{"turn_id", "t"}, {"workspace", (root_ / "notes.md").string()}};
  expect_error(call("backup.begin-turn", params), -3, "failed to initialize backup manager");
  expect_error(call("backup.rollback", params), -3, "no backup session active");
  EXPECT_EQ(log_.messages().front(), "failed to create backup session: " +
                                         (root_ / "notes.md").string() + " is not a directory");
  // The workspace is checked before anything is written, so a refused one leaves no checkpoints
  // directory.
  EXPECT_FALSE(fs::exists(checkpoints()));
}

TEST_F(HandlerTest, ConcurrentFirstUseSharesOneSession) {
  // Atomic because the creating function runs on whichever thread gets there first.
  std::atomic<int> creations{0};
  BackupSessionTable table([&](const fs::path& workspace) {
    ++creations;
    return BackupManager::create_session(workspace);
  });
  // Sized before the threads start: each thread writes its own slot and the vector never grows, so
  // no lock is needed.
  std::vector<std::shared_ptr<BackupManager>> got(16);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < got.size(); ++i) {
      // `i` is captured by value since the loop goes on changing it. Odd threads pass `ws_` and
      // even ones `ws_/.`, so the race also covers two spellings of one workspace.
      threads.emplace_back([&, i] { got[i] = table.ensure(i % 2 ? ws_ : ws_ / "."); });
    }
  }
  // Read after the inner block, whose end joins the threads, so the count and the slots are final.
  EXPECT_EQ(creations.load(), 1);
  for (const auto& m : got) EXPECT_EQ(m, got[0]);
}

}  // namespace backup_handler_test
}  // namespace tessaron::tools::backup
