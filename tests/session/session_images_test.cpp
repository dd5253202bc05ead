// Images belong to every session that names them: a fork gets its own, and
// an image whose file is gone costs only its block.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "session/layout.h"
#include "session/store.h"
#include "store_fixture.h"

namespace tessaron::session {
namespace session_images_test {

using nlohmann::json;
using tessaron::test::read_file;

const json kUnavailable = {{"text", "[image no longer available]"}, {"type", "text"}};

// Hard links fail with `link_error` when it is set; writes fail with
// "no space left" when `full` is.
class ImageFiles final : public base::FileOps {
 public:
  int link(const char* from, const char* to) override {
    if (link_error == 0) return base::FileOps::link(from, to);
    errno = link_error;
    return -1;
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    if (before_write) std::exchange(before_write, nullptr)();
    if (!full) return base::FileOps::write(fd, data, size);
    errno = ENOSPC;
    return -1;
  }

  int link_error = 0;
  bool full = false;
  // Runs once, at the next write.
  std::function<void()> before_write;
};

class SessionImagesTest : public ::testing::Test, protected test::StoreFixture {
 protected:
  void SetUp() override { services.file_ops = &files; }

  // Saves `data` for conversation `session_id` and appends a user message
  // naming it twice (in the content and in a tool result); returns the ref.
  std::string image_message(const std::string& session_id, const std::string& data) {
    const SessionStore store = this->store();
    auto ref = store.images().save(session_id, "image/png", data);
    EXPECT_TRUE(ref) << ref.error().text();
    const json image = {{"type", "image"},
                        {"source",
                         {{"type", "base64"},
                          {"media_type", "image/png"},
                          {"data", data},
                          {"ref", ref ? *ref : ""}}}};
    const json message = {
        {"role", "user"},
        {"content",
         {{{"type", "text"}, {"text", "see"}},
          image,
          {{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", json::array({image})}}}}};
    EXPECT_TRUE(store.append(session_id, *ai::message_from_json(message)));
    return ref ? *ref : "";
  }

  // The content of the session's only message, as loaded.
  json content_of(const std::string& session_id) {
    auto messages = store().load(session_id);
    if (!messages) return messages.error().text();
    if (messages->size() != 1) return "messages: " + std::to_string(messages->size());
    return ai::to_json(messages->front())["content"];
  }

  std::string fork(const std::string& source) {
    const std::string id = "fork-of-" + source;
    auto forked = store().fork(source, id, 99);
    EXPECT_TRUE(forked) << forked.error().text();
    return id;
  }

  ImageFiles files;
};

TEST_F(SessionImagesTest, AForkOwnsItsImagesSoDeletingTheSourceLeavesItWhole) {
  struct Row {
    const char* name;
    int link_error;
    bool same_file;
  };
  const std::vector<Row> rows = {
      {"hard link", 0, true},
      {"another file system: a copy", EXDEV, false},
      {"links refused: a copy", EPERM, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string source = std::string("f") + std::to_string(row.link_error);
    const std::string ref = image_message(source, "QUJD");
    files.link_error = row.link_error;
    const std::string forked = fork(source);
    files.link_error = 0;

    const json stored = (*store().load_stored_records(forked))[0].message["content"];
    const std::string own = stored[1]["source"]["ref"];
    EXPECT_EQ(own, "tessaron-image://" + forked + "/" + ref.substr(ref.rfind('/') + 1));
    EXPECT_EQ(stored[2]["content"][0]["source"]["ref"], own);
    struct stat a {};
    struct stat b {};
    ASSERT_EQ(::stat(store().images().resolve_ref(ref)->c_str(), &a), 0);
    ASSERT_EQ(::stat(store().images().resolve_ref(own)->c_str(), &b), 0);
    EXPECT_EQ(a.st_ino == b.st_ino, row.same_file);

    // Deleting the source's images (as deleting the session does).
    ASSERT_TRUE(store().images().delete_conversation(source));
    const json content = content_of(forked);
    EXPECT_EQ(content[1]["source"]["data"], "QUJD");
    EXPECT_EQ(content[2]["content"][0]["source"]["data"], "QUJD");
    EXPECT_EQ(content_of(source)[1], kUnavailable);
  }
}

TEST_F(SessionImagesTest, AForkOfAnImageAlreadyGoneKeepsItsReference) {
  const std::string ref = image_message("gone", "QUJD");
  ASSERT_TRUE(store().images().delete_conversation("gone"));
  const std::string forked = fork("gone");
  const json stored = (*store().load_stored_records(forked))[0].message["content"];
  EXPECT_EQ(stored[1]["source"]["ref"], ref);
  EXPECT_EQ(content_of(forked)[1], kUnavailable);
}

// A fork that fails on a full disk leaves nothing of the new session: no
// log, no image file, no folder.
TEST_F(SessionImagesTest, AForkThatFailsLeavesNoSessionNoFileAndNoFolder) {
  struct Row {
    const char* name;
    int link_error;
    const char* error;
  };
  const std::vector<Row> rows = {
      {"the image's copy fails", EXDEV, "Image store error: IO error: No space left on device"},
      {"the log's write fails after the image was linked", 0, "IO error: No space left on device"},
  };
  image_message("src", "QUJD");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    files.link_error = row.link_error;
    files.full = true;
    auto forked = store().fork("src", "new", 99);
    files.full = false;
    files.link_error = 0;
    ASSERT_FALSE(forked);
    EXPECT_EQ(forked.error().text(), row.error);
    EXPECT_FALSE(std::filesystem::exists(sessions() / "new.jsonl"));
    EXPECT_FALSE(std::filesystem::exists(images() / "new"));
    EXPECT_EQ(content_of("src")[1]["source"]["data"], "QUJD");
  }
}

// What someone else put in a folder the fork made meanwhile is theirs: the
// undo removes only its own files, and the folder then is not empty.
TEST_F(SessionImagesTest, AFailedForkKeepsAFolderThatHoldsAnotherFile) {
  image_message("src", "QUJD");
  files.link_error = EXDEV;
  files.full = true;
  files.before_write = [this] { tessaron::test::write_file(images() / "new" / "theirs.png", "x"); };
  auto forked = store().fork("src", "new", 99);
  files.full = false;
  ASSERT_FALSE(forked);
  EXPECT_EQ(read_file(images() / "new" / "theirs.png"), "x");
}

// The session still loads: each block of a missing image says so, the rest
// is as stored, and the process warns once per reference.
TEST_F(SessionImagesTest, AMissingImageBecomesATextBlockWarnedOnce) {
  auto sink = std::make_shared<base::log::RecordingSink>();
  base::log::ScopedSink scoped(sink);
  // The warning is once per process: a reference of its own.
  const std::string lost = "lost-" + new_record_id();
  const std::string ref = image_message(lost, "QUJD");
  std::filesystem::remove(*store().images().resolve_ref(ref));
  for (int load = 0; load < 2; ++load) {
    const json content = content_of(lost);
    EXPECT_EQ(content[0], (json{{"text", "see"}, {"type", "text"}}));
    EXPECT_EQ(content[1], kUnavailable);
    EXPECT_EQ(content[2]["content"], json::array({kUnavailable}));
  }
  const auto warnings = sink->lines_of("tessaron_session::store");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, base::log::Level::Warn);
  EXPECT_EQ(warnings[0].fields.at(0), (base::log::Field{"ref", ref}));
  // The record as stored is untouched, so the image shows again once the
  // file is back.
  ASSERT_TRUE(store().images().save(lost, "image/png", "QUJD"));
  EXPECT_EQ(content_of(lost)[1]["source"]["data"], "QUJD");
}

}  // namespace session_images_test
}  // namespace tessaron::session
