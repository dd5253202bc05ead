/*
 * Runs a session store against real files in a temporary directory and checks both what its calls
 * return and the bytes they leave on disk. A test sets `services` first and then calls store(),
 * which opens a store with them over sessions() and images(). Some logs, images and summaries are
 * written by hand, to put the store before damage or odd input. The deletion fake is shared with
 * the test, so a session can be marked pending while a store is already open. The last test needs
 * no store: it changes the process environment to see which root directories come out.
 */
#include "session/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/crypto_library.h"
#include "session/layout.h"
#include "store_fixture.h"

namespace tessaron::session {
namespace store_test {

using nlohmann::json;
using tessaron::test::read_file;
using tessaron::test::write_file;

ai::Message user(const std::string& text) { return ai::Message::User{ai::UserContent(text)}; }

// Dereferences the result unchecked, so the text must be valid JSON for a valid message. It serves
// for messages with image blocks, which user() cannot build.
ai::Message parse_message(const char* text) { return *ai::message_from_json(json::parse(text)); }

// Each test gets a fixture of its own, and so a fresh directory and deletion fake. Protected
// inheritance still lets the test bodies, which are derived classes, reach `services`, `deletion`
// and `dir`.
class SessionStoreTest : public ::testing::Test, protected test::StoreFixture {};

TEST_F(SessionStoreTest, AppendWritesOneSortedLinePerMessageAndLoadsThemBack) {
  // The local variable hides the fixture's method of the same name, so the call needs `this->`.
  const SessionStore store = this->store();
  auto first = store.append("s/1", user("hi"));
  ASSERT_TRUE(first) << first.error().text();
  auto batch = store.append_all("s/1", {user("a"), user("b")});
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 2u);

  // The slash in the id becomes an underscore in the file name, so the id cannot name a
  // subdirectory.
  const std::string text = read_file(sessions() / "s_1.jsonl");
  const auto lines = test::lines_of(text);
  ASSERT_EQ(lines.size(), 3u);
  // lines_of() gives the same lines with or without a final line feed, so the end of the raw text
  // is checked by itself.
  EXPECT_EQ(text.back(), '\n');
  const json line = json::parse(lines[0]);
  // The raw text is compared because parsing would lose the key order. The record's own keys start
  // with record_id (13 characters up to the colon), while the keys inside the message are sorted,
  // content before role.
  EXPECT_EQ(lines[0].substr(0, 13), "{\"record_id\":");
  EXPECT_NE(lines[0].find(",\"message\":{\"content\":\"hi\",\"role\":\"user\"}}"),
            std::string::npos);
  EXPECT_EQ(line["record_id"], *first);
  // A time such as 2026-03-01T08:15:30.120Z has 24 characters: 10 for the date, the T, 12 for the
  // time with milliseconds, and the Z.
  EXPECT_EQ(line["ts"].get<std::string>().size(), 24u);
  EXPECT_EQ(json::parse(lines[2])["record_id"], (*batch)[1]);

  auto records = store.load_ui_records("s/1");
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0].record_id, *first);
  EXPECT_EQ((*records)[2].message, user("b"));
  // a.b and a/b share the log.
  EXPECT_EQ(store.load("s.1")->size(), 3u);
}

TEST_F(SessionStoreTest, EmptyBatchLeavesAnEmptyLogThatExists) {
  const SessionStore store = this->store();
  // A batch of no messages still creates the log, which is what makes the session exist; loading
  // it then gives an empty list, not an error.
  auto ids = store.append_all("s", {});
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
  EXPECT_TRUE(std::filesystem::exists(sessions() / "s.jsonl"));
  EXPECT_EQ(read_file(sessions() / "s.jsonl"), "");
  EXPECT_TRUE(store.exists("s"));
  EXPECT_TRUE(store.load("s")->empty());
}

TEST_F(SessionStoreTest, AppendAfterATornLastLineStartsOnAFreshLine) {
  // One whole record, then one cut off in the middle of a key with no line feed, as a write that
  // stopped halfway would leave it.
  write_file(
      sessions() / "s.jsonl",
      "{\"ts\":\"1\",\"message\":{\"content\":\"1\",\"role\":\"user\"}}\n{\"ts\":\"2\",\"mess");
  const SessionStore store = this->store();
  ASSERT_TRUE(store.append("s", user("x")));
  const auto lines = test::lines_of(read_file(sessions() / "s.jsonl"));
  // The whole line, the torn one and the new one. Without a line feed put in before the append,
  // the new record would be glued to the torn text and neither could be parsed.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "{\"ts\":\"2\",\"mess");
  EXPECT_TRUE(stored_record_from_line(lines[2]));
  // The torn line costs only itself.
  auto records = store.load_stored_records("s");
  ASSERT_TRUE(records) << records.error().text();
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].ts, "1");
  EXPECT_EQ((*records)[1].message["content"], "x");
}

TEST_F(SessionStoreTest, ImagesAreStoredByReferenceAndReattachedOnLoad) {
  const SessionStore store = this->store();
  // QUJD is base64 for the three bytes ABC. The reference returned has to go into the message,
  // since the append finds the saved file's name there.
  auto ref = store.images().save("s", "image/png", "QUJD");
  ASSERT_TRUE(ref) << ref.error().text();
  const std::string message_text = R"({"role":"user","content":[{"type":"text","text":"see"},
      {"type":"image","source":{"type":"base64","media_type":"image/png","data":"QUJD","ref":")" +
                                   *ref + R"("}}]})";
  ASSERT_TRUE(store.append("s", parse_message(message_text.c_str())));
  // In the log the image source keeps its media type and reference but loses its data, and its
  // type turns from base64 into file_ref.
  const json stored = json::parse(test::lines_of(read_file(sessions() / "s.jsonl"))[0])["message"];
  EXPECT_EQ(stored["content"][1]["source"],
            (json{{"media_type", "image/png"}, {"ref", *ref}, {"type", "file_ref"}}));

  auto messages = store.load("s");
  ASSERT_TRUE(messages) << messages.error().text();
  // Loading reads the file back and turns the source into base64 again; the reference stays, so
  // the message can be stored once more without its data.
  EXPECT_EQ(
      ai::to_json((*messages)[0])["content"][1]["source"],
      (json{{"data", "QUJD"}, {"media_type", "image/png"}, {"ref", *ref}, {"type", "base64"}}));
}

// What a loaded image block is when its file cannot be read.
const json kUnavailable = {{"text", "[image no longer available]"}, {"type", "text"}};

// The first block of the first message of a session, as loaded.
json first_block(const SessionStore& store, const std::string& session_id) {
  // A failed load comes back as a JSON string of its error, so a comparison that fails shows the
  // reason. An empty session makes at(0) throw.
  auto messages = store.load(session_id);
  if (!messages) return messages.error().text();
  return ai::to_json(messages->at(0))["content"][0];
}

// Without libcrypto an image can neither be saved nor re-attached: both
// fail with the loader's error, nothing is written, and a conversation
// without images still loads.
TEST_F(SessionStoreTest, ImagesWithoutLibcryptoFailWithTheLoadersError) {
  // Both sessions are written while the real library is in place, so the later failures come from
  // loading and not from a missing log or image.
  const SessionStore store = this->store();
  auto ref = store.images().save("s", "image/png", "QUJD");
  ASSERT_TRUE(ref) << ref.error().text();
  ASSERT_TRUE(store.append("s", parse_message((R"({"role":"user","content":[{"type":"image",)"
                                               R"("source":{"type":"base64","media_type":)"
                                               R"("image/png","data":"QUJD","ref":")" +
                                               *ref + R"("}}]})")
                                                  .c_str())));
  ASSERT_TRUE(store.append("plain", parse_message(R"({"role":"user","content":"hi"})")));

  // libc loads well enough but lacks the digest function, so the loader refuses it. The override
  // lasts to the end of the test, and the calls below run under it.
  base::ScopedCryptoLibrary broken(base::load_crypto_library("libc.so.6"));
  const std::string error = "IO error: cannot load libc.so.6: it has no EVP_Digest";
  auto saved = store.images().save("t", "image/png", "QUJD");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), error);
  // Not even the session's image directory is left behind by the refused save.
  EXPECT_FALSE(std::filesystem::exists(images() / "t"));
  auto loaded = store.load("s");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text(), error);
  EXPECT_TRUE(store.load("plain"));
}

TEST_F(SessionStoreTest, HydrationRejectsBadRefsAndHonoursThePlainPathOption) {
  // This file lies beside the images root, not under it, and the next one lies inside. Both hold
  // ABC, so an image that is attached shows up as QUJD.
  write_file(dir.path() / "outside.png", "ABC");
  write_file(images() / "c" / "in.png", "ABC");
  auto line = [](const std::string& ref) {
    return R"({"ts":"t","message":{"role":"user","content":[{"type":"image","source":{"type":"file_ref","media_type":"image/png","ref":")" +
           ref + "\"}}]}}\n";
  };
  write_file(sessions() / "dots.jsonl", line("tessaron-image://../config.toml"));
  write_file(sessions() / "plain.jsonl", line((dir.path() / "outside.png").string()));
  write_file(sessions() / "prefixed.jsonl", line("tessaron-image://c/in.png"));
  // The link makes `up/outside.png` look like a path under the images root although it resolves
  // outside it. A check of the text alone, such as one for `..`, would let it through.
  std::filesystem::create_directory_symlink(dir.path(), images() / "up");
  write_file(sessions() / "link.jsonl", line("tessaron-image://up/outside.png"));
  // A plain path to a file that reports size 0 and reads on for hundreds of
  // GiB is read up to its cap.
  std::filesystem::create_symlink("/proc/self/pagemap", dir.path() / "paged.png");
  write_file(sessions() / "paged.jsonl", line((dir.path() / "paged.png").string()));

  // A refused reference or a file over the cap attaches nothing: the block
  // says the image is not available, and the session still loads.
  const SessionStore open = this->store();
  EXPECT_EQ(first_block(open, "dots"), kUnavailable);
  EXPECT_EQ(first_block(open, "plain")["source"]["data"], "QUJD");
  EXPECT_EQ(first_block(open, "paged"), kUnavailable);

  // The option is changed for a second store opened after it. There the plain path that loaded
  // above is refused, while a prefixed reference inside the root still loads.
  services.allow_plain_image_paths = false;
  const SessionStore closed = this->store();
  EXPECT_EQ(first_block(closed, "plain"), kUnavailable);
  EXPECT_EQ(first_block(closed, "link"), kUnavailable);
  EXPECT_EQ(first_block(closed, "prefixed")["source"]["data"], "QUJD");
}

TEST_F(SessionStoreTest, EditAndDeleteDropLaterRecordsAndFillIds) {
  // The four records cover the cases for ids: present, absent, blank and present again. The last
  // one is there to be dropped by the edit.
  write_file(
      sessions() / "s.jsonl",
      "{\"record_id\":\"r0\",\"ts\":\"0\",\"message\":{\"role\":\"user\",\"content\":\"0\"}}\n"
      "{\"ts\":\"1\",\"message\":{\"role\":\"user\",\"content\":\"1\"}}\n"
      "{\"record_id\":\" \",\"ts\":\"2\",\"message\":{\"role\":\"user\",\"content\":\"2\"}}\n"
      "{\"record_id\":\"r3\",\"ts\":\"3\",\"message\":{\"role\":\"user\",\"content\":\"3\"}}\n");
  const SessionStore store = this->store();
  // With four records the valid indexes are 0 to 3, so 4 is the first one refused.
  EXPECT_EQ(store.edit_message("s", 4, user("x")).error().text(), "Index 4 out of bounds (len=4)");
  // Editing index 2 keeps records 0 and 1, replaces record 2 and drops record 3, which leaves
  // three.
  ASSERT_TRUE(store.edit_message("s", 2, user("two")));
  auto records = store.load_stored_records("s");
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0].record_id, "r0");
  ASSERT_TRUE((*records)[1].record_id);
  // 36 characters is the length of a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ((*records)[1].record_id->size(), 36u);
  // The blank id was carried, then filled.
  EXPECT_EQ((*records)[2].record_id->size(), 36u);
  EXPECT_EQ((*records)[2].message["content"], "two");
  // An edited record gets a new time, not that of the message it replaces.
  EXPECT_NE((*records)[2].ts, "2");

  // Deleting takes the record at the index and those after it: of three records, only record 0 is
  // left.
  ASSERT_TRUE(store.delete_message("s", 1));
  EXPECT_EQ(store.load_stored_records("s")->size(), 1u);
  // Deleting from index 0 empties the log but keeps the file, so the session still exists.
  ASSERT_TRUE(store.delete_message("s", 0));
  EXPECT_TRUE(store.exists("s"));
  EXPECT_TRUE(store.load("s")->empty());
  // A session without a log counts as having length 0, so the error is about the index and not
  // about a missing file.
  EXPECT_EQ(store.delete_message("none", 0).error().text(), "Index 0 out of bounds (len=0)");
}

TEST_F(SessionStoreTest, PendingDeletionRefusesWritesAndReadsAndHidesExistence) {
  const SessionStore store = this->store();
  ASSERT_TRUE(store.append("s", user("x")));
  // The store is already open and sees this, because its deletion factory hands out the same
  // object that the test changes.
  deletion->pending.insert("s");
  const std::string pending = "Session 's' is pending deletion";
  EXPECT_EQ(store.append("s", user("y")).error().text(), pending);
  // An empty batch is refused too, though it has no message to write; it would otherwise create
  // the log.
  EXPECT_EQ(store.append_all("s", {}).error().text(), pending);
  EXPECT_EQ(store.load("s").error().text(), pending);
  EXPECT_EQ(store.edit_message("s", 0, user("z")).error().text(), pending);
  EXPECT_EQ(store.delete_message("s", 0).error().text(), pending);
  EXPECT_EQ(store.load_compaction("s").error().text(), pending);
  EXPECT_EQ(store.save_compaction("s", {"x", 1, {}}).error().text(), pending);
  EXPECT_FALSE(store.exists("s"));
  // The one line written before the mark is still alone, so the refused append, edit and delete
  // did not touch the log.
  EXPECT_EQ(test::lines_of(read_file(sessions() / "s.jsonl")).size(), 1u);

  deletion->pending.clear();
  // Now the deletion state itself cannot be read. exists() has no way to return an error and
  // answers false, while load() passes the error on.
  deletion->failure = SessionError::deletion("IO error: broken");
  EXPECT_FALSE(store.exists("s"));
  EXPECT_EQ(store.load("s").error().text(), "Delete error: IO error: broken");
}

TEST_F(SessionStoreTest, ReadsPassOverLinesThatAreNotUtf8AndFailOnDirectories) {
  // The byte FF cannot occur in UTF-8. The first line is passed over because of it, and the good
  // line after it still loads.
  write_file(sessions() / "bad.jsonl",
             "{\"ts\":\"\xFF\",\"message\":{\"content\":\"1\",\"role\":\"user\"}}\n{\"ts\":\"2\","
             "\"message\":{\"content\":\"2\",\"role\":\"user\"}}\n");
  std::filesystem::create_directories(sessions() / "dir.jsonl");
  const SessionStore store = this->store();
  auto bad = store.load_stored_records("bad");
  ASSERT_TRUE(bad) << bad.error().text();
  ASSERT_EQ(bad->size(), 1u);
  EXPECT_EQ((*bad)[0].ts, "2");
  EXPECT_EQ(store.load_stored_records("dir").error().text(), "IO error: Is a directory");
  // exists() goes by the name being there, so it says true even for a directory that cannot be
  // read as a log.
  EXPECT_TRUE(store.exists("dir"));
  EXPECT_FALSE(store.exists("missing"));
  EXPECT_TRUE(store.load("missing")->empty());
  // Reading a session that is missing gives an empty list and must not create its log as a side
  // effect.
  EXPECT_FALSE(std::filesystem::exists(sessions() / "missing.jsonl"));
}

// Whatever stands where a log, a summary or an image was is refused at
// once when it is no regular file (a FIFO would block the open for ever, or
// take the appended lines into a pipe).
TEST_F(SessionStoreTest, WhatIsNoRegularFileIsRefusedAtOnce) {
  // mkfifo() makes no parent directories, and nothing has written under this root yet.
  std::filesystem::create_directories(sessions());
  ASSERT_EQ(::mkfifo((sessions() / "f.jsonl").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((sessions() / "c.compaction.json").c_str(), 0600), 0);
  const std::string refused = "IO error: not a regular file";
  const SessionStore store = this->store();
  EXPECT_EQ(store.load("f").error().text(), refused);
  EXPECT_EQ(store.append("f", user("hi")).error().text(), refused);
  EXPECT_EQ(store.load_compaction("c").error().text(), refused);
  // A FIFO among the entries fails the whole listing; it is not left out quietly.
  EXPECT_EQ(store.list().error().text(), refused);

  // An image whose file became a FIFO.
  write_file(dir.path() / "shot.png", "ABC");
  write_file(
      sessions() / "img.jsonl",
      R"({"ts":"t","message":{"role":"user","content":[{"type":"image","source":{"type":"file_ref","media_type":"image/png","ref":")" +
          (dir.path() / "shot.png").string() + "\"}}]}}\n");
  // The log still names the path, but what stands there is swapped for a FIFO before the load.
  std::filesystem::remove(dir.path() / "shot.png");
  ASSERT_EQ(::mkfifo((dir.path() / "shot.png").c_str(), 0600), 0);
  // Only the image's block is lost: the session loads with it as text.
  EXPECT_EQ(first_block(store, "img"), kUnavailable);
}

TEST_F(SessionStoreTest, RewriteKeepsAnExistingLogsModeUnderAnyUmask) {
  const SessionStore store = this->store();
  // Each umask is tried with both modes, so the umask alone cannot explain the result. Under 077 a
  // newly created file could not come out as 0644, and under 022 it would not be cut down to 0600.
  for (const mode_t umask_value : {022, 077}) {
    for (const mode_t mode : {0600, 0644}) {
      write_file(sessions() / "s.jsonl", "");
      ::chmod((sessions() / "s.jsonl").c_str(), mode);
      const mode_t old_umask = ::umask(umask_value);
      // The result is checked only after the umask is put back, so a failed check cannot leave the
      // changed umask to later tests.
      auto written = store.rewrite("s", {{"r", "t", 1}});
      ::umask(old_umask);
      ASSERT_TRUE(written);
      struct stat st {};
      ASSERT_EQ(::stat((sessions() / "s.jsonl").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << umask_value << " " << mode;
    }
  }
  std::filesystem::remove(sessions() / "s.jsonl");
  // With no old file to take a mode from, the umask decides: 0666 without the bits of 027 is 0640,
  // for a rewrite and an append alike.
  const mode_t old_umask = ::umask(027);
  ASSERT_TRUE(store.rewrite("new", {}));
  ASSERT_TRUE(store.append("appended", user("x")));
  ::umask(old_umask);
  for (const char* name : {"new.jsonl", "appended.jsonl"}) {
    struct stat st {};
    ASSERT_EQ(::stat((sessions() / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << name;
  }
  EXPECT_EQ(read_file(sessions() / "new.jsonl"), "");
}

// File operations whose writes fail with "no space left".
class FullDisk final : public base::FileOps {
 public:
  // Fails as write(2) does, with -1 and errno set; the tests expect the store's error text to
  // follow from that errno.
  ssize_t write(int, const void*, std::size_t) override {
    errno = ENOSPC;
    return -1;
  }
};

TEST_F(SessionStoreTest, AFailedRewriteLeavesTheLogAndNoTemporaryFile) {
  // Written by the test helper, since the store's own writes are about to fail.
  write_file(sessions() / "s.jsonl",
             "{\"ts\":\"1\",\"message\":{\"content\":\"1\",\"role\":\"user\"}}\n");
  // Declared before the store, which reaches it through a pointer, so that it is destroyed after
  // it.
  FullDisk full;
  services.file_ops = &full;
  const SessionStore store = this->store();
  auto written = store.rewrite("s", {{"r", "t", 2}});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "IO error: No space left on device");
  EXPECT_EQ(read_file(sessions() / "s.jsonl"),
            "{\"ts\":\"1\",\"message\":{\"content\":\"1\",\"role\":\"user\"}}\n");
  // The names in the directory are collected because a temporary file left by the rewrite would
  // show up as a second entry.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(sessions())) {
    names.push_back(entry.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{"s.jsonl"});
  EXPECT_EQ(store.append("s", user("x")).error().text(), "IO error: No space left on device");
}

TEST_F(SessionStoreTest, CompactionFileRoundTripsWithTheSaveTime) {
  // These milliseconds since 1970 are 2026-03-01T08:15:30.120Z, the time expected in the file
  // below.
  base::FakeClock clock(base::SystemTime(std::chrono::milliseconds(1'772'352'930'120)));
  services.clock = &clock;
  const SessionStore store = this->store();
  // The load succeeds with an empty optional: a session without a summary is not an error.
  EXPECT_FALSE(*store.load_compaction("s"));
  // The caller's updated_at is ignored; the store writes its own clock's time in its place.
  ASSERT_TRUE(store.save_compaction("s", {"sum \"x\"", 7, "caller's"}));
  EXPECT_EQ(read_file(sessions() / "s.compaction.json"),
            "{\n  \"summary\": \"sum \\\"x\\\"\",\n  \"covered_message_count\": 7,\n"
            "  \"updated_at\": \"2026-03-01T08:15:30.120Z\"\n}");
  // The first star takes the value out of the result, the second out of the optional.
  EXPECT_EQ(**store.load_compaction("s"),
            (CompactionData{"sum \"x\"", 7, "2026-03-01T08:15:30.120Z"}));
  // Saving a summary creates no log.
  EXPECT_FALSE(std::filesystem::exists(sessions() / "s.jsonl"));

  struct Case {
    const char* text;
    std::optional<std::string> error;  // nullopt: loads as none
  };
  const Case cases[] = {
      {"", "Deserialize error: EOF while parsing a value at line 1 column 0"},
      {"  \n", "Deserialize error: EOF while parsing a value at line 2 column 0"},
      {R"({"summary":"  ","covered_message_count":1})", std::nullopt},
  };
  for (const Case& c : cases) {
    write_file(sessions() / "c.compaction.json", c.text);
    auto loaded = store.load_compaction("c");
    if (c.error) {
      ASSERT_FALSE(loaded) << c.text;
      EXPECT_EQ(loaded.error().text(), *c.error);
    } else {
      ASSERT_TRUE(loaded);
      EXPECT_FALSE(*loaded);
    }
  }
  // Key order does not matter, an unknown key is passed over, and a missing updated_at loads as
  // nullopt.
  write_file(sessions() / "c.compaction.json",
             R"({"x":1,"covered_message_count":2,"summary":"s"})");
  EXPECT_EQ(**store.load_compaction("c"), (CompactionData{"s", 2, std::nullopt}));
}

class CountingExecutor final : public BackgroundExecutor {
 public:
  // Runs the task on the calling thread before returning, so the counts are final once store() is
  // back. The empty stop token can never ask the task to stop.
  void run(std::function<void(std::stop_token)> task) override {
    ++runs;
    task({});
  }
  int runs = 0;
};

TEST_F(SessionStoreTest, OpeningStartsTheDeletionPassOnlyWithAnExecutor) {
  (void)this->store();
  // Without an executor, opening a store must not run the pass itself.
  EXPECT_EQ(deletion->passes, 0);
  CountingExecutor executor;
  services.executor = &executor;
  (void)this->store();
  EXPECT_EQ(executor.runs, 1);
  EXPECT_EQ(deletion->passes, 1);
}

TEST(SessionRoots, DefaultsFollowHomeAndTheImagesVariable) {
  const char* home = std::getenv("HOME");
  // Copied because setenv() may invalidate the text that getenv() pointed to. Afterwards `home`
  // serves only to tell whether the variable was set.
  const std::string saved_home = home ? home : "";
  ::setenv("HOME", "/h", 1);
  ::setenv("TESSARON_IMAGES_DIR", " \t", 1);
  // A variable of nothing but blanks counts as unset, so the images root falls back to the one
  // under HOME.
  EXPECT_EQ(sessions_root_or_default(std::nullopt), "/h/.tessaron/sessions");
  EXPECT_EQ(images_root_or_default(std::nullopt), "/h/.tessaron/images");
  ::setenv("TESSARON_IMAGES_DIR", " /data/img ", 1);
  // Blanks are looked at only to see whether the value is empty; a real path keeps those around
  // it.
  EXPECT_EQ(images_root_or_default(std::nullopt), " /data/img ");
  ::setenv("TESSARON_IMAGES_DIR", "/bad\xFF", 1);
  // A value that is not UTF-8 is passed over like a blank one.
  EXPECT_EQ(images_root_or_default(std::nullopt), "/h/.tessaron/images");
  // A path given by the caller wins as it stands, even an empty one.
  EXPECT_EQ(images_root_or_default(std::filesystem::path("")), "");
  ::unsetenv("TESSARON_IMAGES_DIR");
  // Had HOME been unset at the start, setting it to the empty copy would not restore that, so it
  // is removed instead.
  home ? ::setenv("HOME", saved_home.c_str(), 1) : ::unsetenv("HOME");
}

}  // namespace store_test
}  // namespace tessaron::session
