/*
 * Runs the write and edit tools on real files and checks what a call leaves behind: the answer
 * text, the error flag and the bytes on disk. Plain cases go through a fixture that builds a new
 * tool for a call and passes an empty context; the link test resolves its target first and hands
 * it over in the context. Disk failures come from two sources, a FileOps subclass that fails at a
 * planned call and a small tmpfs that really fills up. The backup tests share one session between
 * the tools and the test, which must begin a turn before a change can be saved.
 */
#include "tools/files/write_edit_tools.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include "base/log.h"
#include "support/mount_namespace.h"
#include "support/temp_dir.h"
#include "tools/backup/backup_manager.h"
#include "tools/backup_fixture.h"
#include "tools/files/reach.h"
#include "tools/tool_result_text.h"

namespace tessaron::tools::files {
namespace files_write_edit_tools_test {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_file;
using test::TempDir;
using test::write_file;

// A new tool is built for each call, so nothing carries over from one call to the next but the
// files in dir_. The empty context names no file_target, which leaves the tool to work out the
// place from file_path and the folder it was built with.
class WriteEditTest : public ::testing::Test {
 protected:
  ToolResult write(const json& args) const { return WriteTool(dir_.path()).execute(args, {}); }
  ToolResult edit(const json& args) const { return EditTool(dir_.path()).execute(args, {}); }
  TempDir dir_{"write-edit"};
};

TEST_F(WriteEditTest, WriteCreatesParentsAndCountsCharacters) {
  // Neither a nor a/b exists yet, so the write has to make both before it can create the file.
  auto r = write({{"file_path", "a/b/c.txt"}, {"content", "hello"}});
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(text_of(r), "Successfully wrote 5 characters to " + (dir_ / "a/b/c.txt").string());
  EXPECT_EQ(read_file(dir_ / "a/b/c.txt"), "hello");

  // 25 bytes of old content against the 6 that follow: a write that did not cut the file would
  // leave a visible tail.
  write_file(dir_ / "old.txt", "a much longer old content");
  // The count is in characters, not bytes: U+00E9 takes two bytes in UTF-8, so these 6 bytes are
  // reported as 3.
  EXPECT_EQ(text_of(write({{"file_path", "old.txt"}, {"content", "\u00e9\u00e9\u00e9"}})),
            "Successfully wrote 3 characters to " + (dir_ / "old.txt").string());
  EXPECT_EQ(read_file(dir_ / "old.txt"), "\u00e9\u00e9\u00e9");
  // An empty string is content like any other: it empties the file and counts 0, unlike a missing
  // content, which is an error.
  EXPECT_EQ(text_of(write({{"file_path", "old.txt"}, {"content", ""}})),
            "Successfully wrote 0 characters to " + (dir_ / "old.txt").string());
  EXPECT_EQ(fs::file_size(dir_ / "old.txt"), 0u);

  // Links are followed: the target changes, the link stays.
  write_file(dir_ / "target.txt", "t");
  // The link's target is relative, so it is looked up from the link's own folder.
  fs::create_symlink("target.txt", dir_ / "link.txt");
  EXPECT_FALSE(write({{"file_path", "link.txt"}, {"content", "via link"}}).is_error);
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.txt"));
  EXPECT_EQ(read_file(dir_ / "target.txt"), "via link");
}

TEST_F(WriteEditTest, WriteErrors) {
  fs::create_directory(dir_ / "sub");
  write_file(dir_ / "plain", "x");
  // Nothing reads from this fifo, so a plain blocking open for writing would wait for good. The
  // row therefore also shows that the tool answers instead of hanging.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    json args;
    // Just the start of the answer is compared, so a row can leave open the system's reason that
    // follows, as the directory and parent_is_file rows do.
    std::string prefix;
  } cases[] = {
      {"no_path", {{"content", "x"}}, "Missing required parameter: file_path"},
      {"path_first", {{"file_path", 1}}, "Missing required parameter: file_path"},
      {"no_content", {{"file_path", "f"}}, "Missing required parameter: content"},
      {"content_not_string",
       {{"file_path", "f"}, {"content", 5}},
       "Missing required parameter: content"},
      {"directory", {{"file_path", "sub"}, {"content", "x"}}, "Error writing file: "},
      {"parent_is_file",
       {{"file_path", "plain/f"}, {"content", "x"}},
       "Error creating directories: "},
      {"fifo", {{"file_path", "fifo"}, {"content", "x"}}, "Error writing file: not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = write(c.args);
    EXPECT_TRUE(r.is_error);
    // The whole answer is printed on failure, since the prefix alone would not show which reason
    // was given.
    EXPECT_TRUE(text_of(r).starts_with(c.prefix)) << text_of(r);
  }
}

// Matches are exact and counted from left to right without overlap: in "aaa" the string "aa"
// matches at 0, the scan goes on at 2, and the one "a" left gives a count of 1 and the result
// "ba". More than one match is refused unless replace_all is the boolean true; the string "true"
// does not count.
TEST_F(WriteEditTest, EditReplacesExactMatches) {
  const fs::path f = dir_ / "f.txt";
  const std::string where = " in " + f.string();
  struct Case {
    const char* name;
    std::string before;
    json args;
    std::string result;
    std::string after;  // the file afterwards
    // Rows that expect a refusal set this; the others rely on the default.
    bool is_error = false;
  } cases[] = {
      {"single",
       "one two",
       {{"old_string", "two"}, {"new_string", "2"}},
       "Replaced 1 occurrence(s)" + where,
       "one 2"},
      {"single_replace_all_says_1",
       "one two",
       {{"old_string", "two"}, {"new_string", "2"}, {"replace_all", true}},
       "Replaced 1 occurrence(s)" + where,
       "one 2"},
      {"twice_refused",
       "x\nx\n",
       {{"old_string", "x\n"}, {"new_string", "y\n"}},
       "Error: old_string found 2 times. Use replace_all: true or provide more context to make "
       "the match unique.",
       "x\nx\n",
       true},
      {"twice_all",
       "x\nx\n",
       {{"old_string", "x\n"}, {"new_string", "y\n"}, {"replace_all", true}},
       "Replaced 2 occurrence(s)" + where,
       "y\ny\n"},
      {"replace_all_string_is_off",
       "x\nx\n",
       {{"old_string", "x"}, {"new_string", "y"}, {"replace_all", "true"}},
       "Error: old_string found 2 times. Use replace_all: true or provide more context to make "
       "the match unique.",
       "x\nx\n",
       true},
      {"non_overlapping",
       "aaa",
       {{"old_string", "aa"}, {"new_string", "b"}},
       "Replaced 1 occurrence(s)" + where,
       "ba"},
      {"line_endings_not_normalised",
       "a\r\nb",
       {{"old_string", "a\nb"}, {"new_string", "c"}},
       "Error: old_string not found in " + f.string(),
       "a\r\nb",
       true},
      {"replacement_is_literal",
       "a.b",
       {{"old_string", "."}, {"new_string", "$0\\1&"}},
       "Replaced 1 occurrence(s)" + where,
       "a$0\\1&b"},
      {"empty_old_on_empty_file",
       "",
       {{"old_string", ""}, {"new_string", "N"}},
       "Replaced 1 occurrence(s)" + where,
       "N"},
      {"empty_old_counts_characters",
       "\u00e9a",
       {{"old_string", ""}, {"new_string", "-"}},
       "Error: old_string found 3 times. Use replace_all: true or provide more context to make "
       "the match unique.",
       "\u00e9a",
       true},
      {"empty_old_all",
       "\u00e9a",
       {{"old_string", ""}, {"new_string", "-"}, {"replace_all", true}},
       "Replaced 3 occurrence(s)" + where,
       "-\u00e9-a-"},
      {"identical",
       "abc",
       {{"old_string", "b"}, {"new_string", "b"}},
       "Error: old_string and new_string are identical",
       "abc",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each row, as the rows share one file and the one before may have changed
    // it.
    write_file(f, c.before);
    // The row is const and leaves out the path they all share, so it is added to a copy.
    json args = c.args;
    args["file_path"] = "f.txt";
    auto r = edit(args);
    EXPECT_EQ(text_of(r), c.result);
    EXPECT_EQ(r.is_error, c.is_error);
    // Checked for refused edits as well: there after equals before, so a refusal must leave the
    // bytes alone.
    EXPECT_EQ(read_file(f), c.after);
  }
}

// The order is file_path, old_string, new_string, then the read, then the check for identical
// strings. A row with two faults shows which comes first: a missing file with "a" for both strings
// answers for the file, not for the strings.
TEST_F(WriteEditTest, EditErrorsInArgumentOrderAndReadFirst) {
  // The byte 0xff cannot occur in valid UTF-8, so one byte is enough to make the whole file
  // unreadable as text.
  write_file(dir_ / "bad.txt", "\xff");
  // A read of this device has no end, so the tool must look at the type of what the link leads to
  // before it reads.
  fs::create_symlink("/dev/zero", dir_ / "x.txt");
  // The link leads to something that passes as a regular file, so neither the type nor the
  // reported size can stop the read. The limit, 64 * 1024 * 1024 = 67108864, has to be held
  // against the bytes actually read.
  fs::create_symlink("/proc/self/pagemap", dir_ / "notes.txt");
  struct Case {
    const char* name;
    json args;
    std::string expected;
  } cases[] = {
      {"no_path", {{"old_string", 1}}, "Missing required parameter: file_path"},
      {"old_before_new",
       {{"file_path", "f"}, {"new_string", 1}},
       "Missing required parameter: old_string"},
      {"no_new",
       {{"file_path", "f"}, {"old_string", "a"}},
       "Missing required parameter: new_string"},
      {"read_before_identical",
       {{"file_path", "missing"}, {"old_string", "a"}, {"new_string", "a"}},
       "Error editing file: No such file or directory"},
      {"not_utf8",
       {{"file_path", "bad.txt"}, {"old_string", "a"}, {"new_string", "b"}},
       "Error editing file: stream did not contain valid UTF-8"},
      {"device",
       {{"file_path", "x.txt"}, {"old_string", "a"}, {"new_string", "b"}},
       "Error editing file: not a regular file"},
      {"stdin",
       {{"file_path", "/dev/stdin"}, {"old_string", "a"}, {"new_string", "b"}},
       "Error editing file: not a regular file"},
      // Reports size 0 and reads on for hundreds of GiB.
      {"pagemap",
       {{"file_path", "notes.txt"}, {"old_string", "a"}, {"new_string", "b"}},
       "Error editing file: file is larger than 67108864 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = edit(c.args);
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(text_of(r), c.expected);
  }
}

// Both tools act on the place their caller judged, held since: a link
// flipped out of the workspace after the judgement moves neither the write
// nor the edit, and an edit never follows a link put at the file's name.
TEST_F(WriteEditTest, BothToolsActOnThePlaceTheirCallerJudged) {
  // The resolved path is compared as text below, so links in the temporary folder's own path have
  // to be resolved first.
  const fs::path base = fs::canonical(dir_.path());
  fs::create_directories(base / "inside");
  fs::create_directories(base / "outside");
  write_file(base / "inside" / "e.txt", "inside old");
  write_file(base / "outside" / "e.txt", "outside old");
  fs::create_symlink("inside", base / "l");
  struct Case {
    const char* name;
    json args;
    std::string inside;
  } cases[] = {
      {"write", {{"file_path", "l/e.txt"}, {"content", "new"}}, "new"},
      {"edit",
       {{"file_path", "l/e.txt"}, {"old_string", "old"}, {"new_string", "new"}},
       "inside new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row before has changed this file and left the link pointing outside, so both are put
    // back before the next resolution.
    write_file(base / "inside" / "e.txt", "inside old");
    fs::remove(base / "l");
    fs::create_symlink("inside", base / "l");
    const WriteTool write(base);
    const EditTool edit(base);
    // The cast gives both branches one type, const Tool&; without it the two tool classes have no
    // common type for the conditional.
    const Tool& tool = std::string_view(c.name) == "write" ? static_cast<const Tool&>(write) : edit;
    // The result has two layers: the outer one holds an error answer when the call cannot be
    // resolved, the inner one is empty when there is no target. Both are checked before the target
    // is used.
    auto target = resolve_call_target(tool, c.args, base);
    ASSERT_TRUE(target) << text_of(target.error());
    ASSERT_TRUE(*target);
    // The target already names the folder behind the link, not l, which is why the flip below
    // cannot move it.
    EXPECT_EQ((*target)->path(), (base / "inside" / "e.txt").string());
    fs::remove(base / "l");
    // From here on l/e.txt, looked up again, would be outside/e.txt.
    fs::create_symlink(base / "outside", base / "l");
    ToolContext context;
    context.file_target = *target;
    // The arguments still say l/e.txt, so the target in the context is the one thing that ties
    // this call to the inside folder. Had the path been looked up again, the outside file would
    // hold the change and the inside one would still read "inside old".
    const ToolResult r = std::string_view(c.name) == "write"
                             ? WriteTool(base).execute(c.args, context)
                             : EditTool(base).execute(c.args, context);
    EXPECT_FALSE(r.is_error) << text_of(r);
    EXPECT_EQ(read_file(base / "inside" / "e.txt"), c.inside);
    EXPECT_EQ(read_file(base / "outside" / "e.txt"), "outside old");
  }

  // A link put at the name since the resolution is not followed.
  auto target = resolve_call_target(
      EditTool(base), {{"file_path", "inside/e.txt"}, {"old_string", "a"}, {"new_string", "b"}},
      base);
  ASSERT_TRUE(target && *target);
  fs::remove(base / "inside" / "e.txt");
  // The target was resolved while this name was a regular file. Now the last part of the path is
  // itself a link, a different case from the flipped folder above.
  fs::create_symlink(base / "outside" / "e.txt", base / "inside" / "e.txt");
  ToolContext context;
  context.file_target = *target;
  // The strings are chosen to match "outside old", so an edit that followed the link would succeed
  // and change the outside file instead of passing unnoticed as "not found".
  const ToolResult r = EditTool(base).execute(
      {{"file_path", "inside/e.txt"}, {"old_string", "old"}, {"new_string", "new"}}, context);
  EXPECT_TRUE(r.is_error);
  // This is the system's text for ELOOP, which an open that refuses a link in the last place
  // gives.
  EXPECT_EQ(text_of(r), "Error editing file: Too many levels of symbolic links");
  EXPECT_EQ(read_file(base / "outside" / "e.txt"), "outside old");
}

// A file system that runs out at a chosen moment for the file a call writes
// (known by its path, looked at on each call; with `whole_disk`, for every
// file): its reservation answers as told, its writes take `room` bytes and
// then fail, its first cut and its first close (the flush of a file system
// that keeps writes until then) fail as told. A failure happens once, so
// that the put-back goes through, unless it is `lasting`.
class RunningOut : public base::FileOps {
 public:
  // The defaults leave the real calls untouched, so a row names just the fields of the failure it
  // wants.
  struct Plan {
    int reserve = 0;  // what fallocate answers; 0: the real call
    // Bytes the file takes in total over its write calls, not per call; SIZE_MAX in effect means
    // no limit.
    std::size_t room = SIZE_MAX;
    int write_error = ENOSPC;  // a write past the room
    int cut_error = 0;         // the first ftruncate
    int flush_error = 0;       // the first close
    // Keeps the room, the cut error and the flush error in force after their first failure, so
    // that putting the old content back runs into them too.
    bool lasting = false;
    // Makes the plan hold for every regular file, so a copy of the old content beside the file
    // cannot be written either.
    bool whole_disk = false;
  };
  // The plan is held as a copy because failures are struck off it as they happen; the rows
  // themselves stay unchanged.
  RunningOut(fs::path file, Plan plan) : file_(std::move(file)), plan_(plan) {}

  // Unlike the other failures this one is not used up: each reservation for the file gets the same
  // answer, lasting or not.
  int fallocate(int fd, int mode, off_t offset, off_t length) override {
    if (plan_.reserve != 0 && is_file(fd)) return failing(plan_.reserve);
    return FileOps::fallocate(fd, mode, offset, length);
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    if (!is_file(fd)) return FileOps::write(fd, data, size);
    // Once the room is used up the call fails, and unless the plan is lasting the limit is lifted,
    // so the writes that put the old content back go through.
    if (taken_ >= plan_.room) {
      if (!plan_.lasting) plan_.room = SIZE_MAX;
      return failing(plan_.write_error);
    }
    // A write that crosses the limit is cut short rather than refused. With a room of 100, a write
    // of 5000 takes 100 and returns 100; the next call finds taken_ at 100 and fails. The first
    // 100 bytes are really on disk by then, so there is something to put back.
    const std::size_t take = std::min(size, plan_.room - taken_);
    const ssize_t n = FileOps::write(fd, data, take);
    // A failed write returns -1, which must not be added to an unsigned count.
    if (n > 0) taken_ += static_cast<std::size_t>(n);
    return n;
  }
  int ftruncate(int fd, off_t length) override {
    if (plan_.cut_error != 0 && is_file(fd)) {
      // Copied first, because the next line may clear the field and the caller would then see an
      // errno of 0.
      const int error = plan_.cut_error;
      if (!plan_.lasting) plan_.cut_error = 0;
      return failing(error);
    }
    return FileOps::ftruncate(fd, length);
  }
  // A file system that may refuse at a close (NFS) where a close fails.
  int fstatfs(int fd, struct statfs* out) override {
    const int got = FileOps::fstatfs(fd, out);
    // Applies to any descriptor, not just the file's, for as long as a flush error is still
    // planned. After a failure that is not lasting, the real type shows again.
    if (got == 0 && plan_.flush_error != 0) out->f_type = 0x6969;
    return got;
  }
  int close(int fd) override {
    // Asked before the close, since fstat needs a descriptor that is still open.
    const bool fails = plan_.flush_error != 0 && is_file(fd);
    // The descriptor is really closed even when a failure is reported afterwards, so a failed
    // close leaks nothing and must not be repeated on the same number.
    const int closed = FileOps::close(fd);
    if (!fails) return closed;
    const int error = plan_.flush_error;
    if (!plan_.lasting) plan_.flush_error = 0;
    return failing(error);
  }

 private:
  static int failing(int error) {
    errno = error;
    return -1;
  }
  // Compares device and inode rather than names, so a descriptor opened through the file's second
  // name counts as well. The path is looked up on each call because a new file does not exist when
  // this object is built; while the name is missing the answer is false.
  bool is_file(int fd) const {
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) return false;
    if (plan_.whole_disk) return true;
    // Both numbers are needed: an inode number is unique only within its own file system.
    return ::stat(file_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
  }
  fs::path file_;
  Plan plan_;
  // Never reset, so the bytes of a put-back add to it too; each row builds its own object to start
  // from 0.
  std::size_t taken_ = 0;
};

// A `write` or an `edit` that cannot finish (no room to reserve, a write
// that fails part way on a file system that runs out while it writes or at
// an I/O error, the file-size limit, a cut or a flush that fails) leaves
// the file as it was, its mode and its second name's content too, and a
// new file is not left behind; where the old content cannot be put back
// either, the answer says the file was changed, what it holds and where its
// old content is kept, and that copy holds it. A reservation the file
// system does not offer is had by growing the file first.
TEST_F(WriteEditTest, AWriteThatCannotFinishLeavesTheFileAsItWas) {
  const fs::path file = dir_ / "f.txt";
  const fs::path second = dir_ / "second-name.txt";
  // 2004 bytes in which MARK occurs once, so an edit of it needs no replace_all.
  const std::string old = "MARK" + std::string(2000, 'o');
  const std::string grown = std::string(5000, 'n');
  // What is there before the call: the file under one name, the file with a second hard link, or
  // no file.
  enum class Kind { kAlone, kLinked, kNew };
  // What must be there after it: the old content, the new content, no file, or a mixture of old
  // and new that the answer has to own up to.
  enum class After { kOld, kNew, kGone, kChanged };
  struct Case {
    const char* name;
    bool edit;
    bool shrink;  // the new content is shorter than the old
    Kind kind;
    RunningOut::Plan plan;
    After after;
    std::string answer;  // the whole answer, or its start where kChanged
  } cases[] = {
      {"no room to reserve",
       false,
       false,
       Kind::kAlone,
       {.reserve = ENOSPC},
       After::kOld,
       "Error writing file: No space left on device"},
      {"past the quota, linked",
       false,
       false,
       Kind::kLinked,
       {.reserve = EDQUOT},
       After::kOld,
       "Error writing file: Disk quota exceeded"},
      {"no reservation, the growth fails",
       false,
       false,
       Kind::kAlone,
       {.reserve = EOPNOTSUPP, .room = 1000},
       After::kOld,
       "Error writing file: No space left on device"},
      {"no reservation, it grows first",
       false,
       false,
       Kind::kLinked,
       {.reserve = EOPNOTSUPP},
       After::kNew,
       "Successfully wrote 5000 characters to " + file.string()},
      {"past the size limit part way",
       false,
       false,
       Kind::kAlone,
       {.room = 100, .write_error = EFBIG},
       After::kOld,
       "Error writing file: File too large"},
      {"an I/O error part way, linked",
       false,
       false,
       Kind::kLinked,
       {.room = 100, .write_error = EIO},
       After::kOld,
       "Error writing file: Input/output error"},
      {"the cut fails",
       false,
       true,
       Kind::kAlone,
       {.cut_error = EIO},
       After::kOld,
       "Error writing file: Input/output error"},
      {"the flush fails",
       false,
       false,
       Kind::kAlone,
       {.flush_error = ENOSPC},
       After::kOld,
       "Error writing file: No space left on device"},
      {"no put-back, linked",
       false,
       false,
       Kind::kLinked,
       {.room = 100, .write_error = EIO, .lasting = true},
       After::kChanged,
       "Error writing file: Input/output error; the file was changed and its old content could "
       "not be put back (Input/output error): it now holds part of its old content and the start "
       "of the new; its old content is kept in " +
           file.string() + ".before-write-"},
      {"no put-back, nowhere to keep",
       false,
       false,
       Kind::kAlone,
       {.room = 100, .lasting = true, .whole_disk = true},
       After::kChanged,
       "Error writing file: No space left on device; the file was changed and its old content "
       "could not be put back (No space left on device): it now holds part of its old content "
       "and the start of the new; its old content could not be kept beside it (No space left on "
       "device)"},
      {"no put-back, shrinking",
       false,
       true,
       Kind::kAlone,
       {.room = 2, .write_error = EIO, .lasting = true},
       After::kChanged,
       "Error writing file: Input/output error; the file was changed and its old content could "
       "not be put back (Input/output error): it now holds part of its old content and the start "
       "of the new; its old content's first 5 bytes are kept in " +
           file.string() + ".before-write-"},
      {"new, no room to reserve",
       false,
       false,
       Kind::kNew,
       {.reserve = ENOSPC},
       After::kGone,
       "Error writing file: No space left on device"},
      {"new, an I/O error part way",
       false,
       false,
       Kind::kNew,
       {.room = 100, .write_error = EIO, .lasting = true},
       After::kGone,
       "Error writing file: Input/output error"},
      {"new, no reservation, the growth fails",
       false,
       false,
       Kind::kNew,
       {.reserve = EOPNOTSUPP, .room = 100},
       After::kGone,
       "Error writing file: No space left on device"},
      {"edit, no room to reserve",
       true,
       false,
       Kind::kAlone,
       {.reserve = ENOSPC},
       After::kOld,
       "Error editing file: No space left on device"},
      {"edit past the size limit part way, linked",
       true,
       false,
       Kind::kLinked,
       {.room = 100, .write_error = EFBIG},
       After::kOld,
       "Error editing file: File too large"},
      {"edit, the cut fails",
       true,
       true,
       Kind::kAlone,
       {.cut_error = EIO},
       After::kOld,
       "Error editing file: Input/output error"},
      {"edit, no put-back",
       true,
       false,
       Kind::kAlone,
       {.room = 100, .write_error = EIO, .lasting = true},
       After::kChanged,
       "Error editing file: Input/output error; the file was changed and its old content could "
       "not be put back (Input/output error): it now holds part of its old content and the start "
       "of the new; its old content is kept in " +
           file.string() + ".before-write-"},
      {"edit, no reservation, linked",
       true,
       false,
       Kind::kLinked,
       {.reserve = EOPNOTSUPP},
       After::kNew,
       "Replaced 1 occurrence(s) in " + file.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A second name left by the row before would upset the count of entries at the end, and a file
    // left behind would spoil the rows that start without one.
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove(entry.path());
    if (c.kind != Kind::kNew) {
      write_file(file, old);
      // Set by chmod, which the umask does not touch, and different from the 0600 of a kept copy,
      // so the two modes cannot be confused below.
      ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
      if (c.kind == Kind::kLinked) fs::create_hard_link(file, second);
    }
    struct stat before {};
    // False for the rows that create a file; before then stays zeroed and is not compared.
    const bool existed = ::stat(file.c_str(), &before) == 0;
    const std::string content = c.shrink ? "short" : grown;
    RunningOut ops(file, c.plan);
    // Both shrinking forms end at 5 bytes: the write leaves "short", and the edit turns the 2000
    // letters after MARK into "s", leaving "MARKs". That lets one check of the kept copy serve
    // both. The growing edit replaces MARK with 5000 letters, which makes 5000 + 2000 = 7000
    // bytes.
    const json args = c.edit ? json{{"file_path", "f.txt"},
                                    {"old_string", c.shrink ? old.substr(4) : std::string("MARK")},
                                    {"new_string", c.shrink ? std::string("s") : grown}}
                             : json{{"file_path", "f.txt"}, {"content", content}};
    const ToolResult r = c.edit ? EditTool(dir_.path(), nullptr, ops).execute(args, {})
                                : WriteTool(dir_.path(), nullptr, ops).execute(args, {});
    const std::string said = text_of(r);
    // A changed file still counts as an error, so success is expected from the kNew rows alone.
    EXPECT_EQ(r.is_error, c.after != After::kNew);
    const std::string expected_new =
        c.edit ? (c.shrink ? "MARKs" : grown + old.substr(4)) : content;
    switch (c.after) {
      case After::kOld:
        EXPECT_EQ(said, c.answer);
        EXPECT_EQ(read_file(file), old);
        break;
      case After::kNew:
        EXPECT_EQ(said, c.answer);
        EXPECT_EQ(read_file(file), expected_new);
        break;
      case After::kGone:
        EXPECT_EQ(said, c.answer);
        // Looks at the name itself without following it, so a dangling link left there would be
        // noticed too.
        EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
        break;
      case After::kChanged: {
        // The answer goes on with the end of the copy's name, which the test cannot know
        // beforehand, so the start is compared here and the name is read out below.
        EXPECT_TRUE(said.starts_with(c.answer)) << said;
        const std::string now = read_file(file);
        // Together these two show that the row really reached the half-written state; otherwise
        // the answer would claim a change that did not take place.
        EXPECT_NE(now, old);
        EXPECT_NE(now, expected_new);
        std::smatch kept;
        const bool named = std::regex_search(
            said, kept, std::regex("kept in (\\S+\\.before-write-[0-9a-f]{8})(;|$)"));
        // If the answer says " kept in ", the name after it must have the expected form. The row
        // with nowhere to keep a copy says "could not be kept beside it", so both sides are false
        // there.
        EXPECT_EQ(named, said.find(" kept in ") != std::string::npos) << said;
        if (named) {
          // What the new content covered; the rest is still in the file.
          const std::string held = read_file(kept[1].str());
          // In the shrinking row the new content covers just 5 bytes, so the copy holds "MARKo".
          // In the growing rows it covers the whole old content and the copy holds all 2004 bytes.
          EXPECT_EQ(held, old.substr(0, c.shrink ? content.size() : old.size()));
          // The copy and the file's own tail together must give back the old content. In the
          // growing rows both tails are empty, which also requires the file to be exactly 2004
          // bytes long again.
          EXPECT_EQ(now.substr(held.size()), old.substr(held.size()));
          struct stat st {};
          ASSERT_EQ(::stat(kept[1].str().c_str(), &st), 0);
          // The copy is open to its owner alone, although the file itself lets its group read.
          EXPECT_EQ(st.st_mode & 07777, 0600u);
        }
        break;
      }
    }
    if (existed) {
      struct stat after {};
      ASSERT_EQ(::stat(file.c_str(), &after), 0);
      // The same inode means the file was written in place. Putting a new file under the name
      // would change the inode and cut the tie to a second name.
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mode & 07777, 0640u);
      EXPECT_EQ(after.st_nlink, before.st_nlink);
    }
    if (c.kind == Kind::kLinked) {
      // Holds whatever the outcome: two names of one file show the same bytes, even half-written
      // ones.
      EXPECT_EQ(read_file(second), read_file(file));
    }
    // Nothing else is left in the folder but a kept copy.
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      entries += entry.path().filename().string().find(".before-write-") == std::string::npos;
    }
    // A linked file counts 2 and the other kinds 1, less 1 where the new file must be gone: 1 - 1
    // = 0 entries for a failed creation.
    EXPECT_EQ(entries, (c.kind == Kind::kLinked ? 2u : 1u) - (c.after == After::kGone ? 1u : 0u));
  }
}

// The same on a real small file system: a 64 KiB tmpfs holding a 40 KB
// file (where this process may mount one; skipped with the reason
// otherwise). A `write` of 100 KB over it, an `edit` that grows it past the
// room, the same with a second name, and a new 100 KB file all fail with
// "No space left on device", the file as it was and no new file left; the
// room they reserved is let go, so a write that fits lands after them.
TEST_F(WriteEditTest, AFullTmpfsKeepsTheFile) {
  const fs::path mounted = dir_ / "small";
  fs::create_directories(mounted);
  // The body reports through its string rather than by assertions: "SKIP: " and a reason, one line
  // for each failed check, or nothing at all when the rows pass.
  auto said = test::in_mount_namespace([&]() -> std::string {
    if (::mount("tmpfs", mounted.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
      return std::string("SKIP: cannot mount a tmpfs here: ") + std::strerror(errno);
    }
    // 40000 of the 65536 bytes are taken, which leaves about 25 KB. The 100000 bytes of a write
    // could not fit even in an empty mount, and the edit comes to 60000 + 39995 = 99995.
    const std::string old = "START" + std::string(40000 - 5, 'o');
    const std::string big(100000, 'n');
    struct Row {
      const char* name;
      bool edit;
      bool linked;
      const char* path;
      std::string answer;
    } rows[] = {
        {"write", false, false, "a.txt", "Error writing file: No space left on device"},
        {"edit", true, false, "a.txt", "Error editing file: No space left on device"},
        {"write, linked", false, true, "a.txt", "Error writing file: No space left on device"},
        {"edit, linked", true, true, "a.txt", "Error editing file: No space left on device"},
        {"new file", false, false, "new.txt", "Error writing file: No space left on device"},
    };
    std::string failures;
    for (const Row& row : rows) {
      std::error_code ec;
      // Gives back the room the row before used, its c.txt included. Errors go to ec, so a failed
      // remove does not throw.
      for (const auto& entry : fs::directory_iterator(mounted)) fs::remove(entry.path(), ec);
      write_file(mounted / "a.txt", old);
      if (row.linked) fs::create_hard_link(mounted / "a.txt", mounted / "b.txt");
      const json args = row.edit ? json{{"file_path", row.path},
                                        {"old_string", "START"},
                                        {"new_string", std::string(60000, 'x')}}
                                 : json{{"file_path", row.path}, {"content", big}};
      const ToolResult r =
          row.edit ? EditTool(mounted).execute(args, {}) : WriteTool(mounted).execute(args, {});
      auto fail = [&](const std::string& what) {
        failures += std::string(row.name) + ": " + what + "\n";
      };
      if (!r.is_error || text_of(r) != row.answer) fail("answered " + text_of(r));
      // Checked for the new-file row too: running out of room for one file must not touch its
      // neighbour.
      if (read_file(mounted / "a.txt") != old) fail("a.txt changed");
      if (row.linked && read_file(mounted / "b.txt") != old) fail("b.txt changed");
      if (fs::exists(mounted / "new.txt")) fail("new.txt left");
      // 40000 + 20000 = 60000 bytes fit in 65536, but only if the failed call has let go of what
      // it reserved. Space still held would make this write fail.
      const ToolResult fits = WriteTool(mounted).execute(
          {{"file_path", "c.txt"}, {"content", std::string(20000, 'c')}}, {});
      if (fits.is_error) fail("a write that fits: " + text_of(fits));
    }
    return failures;
  });
  ASSERT_TRUE(said) << said.error();
  // Drops the six characters of "SKIP: " and shows the reason. The skip is called out here because
  // it has to end the test itself, not the function passed in above.
  if (said->starts_with("SKIP: ")) GTEST_SKIP() << said->substr(6);
  EXPECT_EQ(*said, "");
}

// Gives each test its own workspace and backup session. No turn is begun here: a test that wants
// its changes saved must call begin_turn, and one test below relies on there being none.
class WriteEditBackupTest : public backup::backup_test::TempHome {
 protected:
  void SetUp() override {
    // Has to come first, since root_ is used on the next line.
    TempHome::SetUp();
    ws_ = root_ / "ws";
    fs::create_directories(ws_);
    auto created = backup::BackupManager::create_session(ws_);
    ASSERT_TRUE(created) << created.error().text;
    manager_ = *created;
  }
  fs::path ws_;
  std::shared_ptr<backup::BackupManager> manager_;
};

TEST_F(WriteEditBackupTest, ChangesAreSavedToTheTurnAndRestored) {
  write_file(ws_ / "a.txt", "old a");
  write_file(ws_ / "b.txt", "old b");
  // Both tools share the manager with the test, so the turns begun below apply to them although
  // they were built earlier.
  WriteTool write_tool(ws_, manager_);
  EditTool edit_tool(ws_, manager_);
  ASSERT_TRUE(manager_->begin_turn("t1"));
  ASSERT_FALSE(write_tool.execute({{"file_path", "c.txt"}, {"content", "c"}}, {}).is_error);
  ASSERT_TRUE(manager_->begin_turn("t2"));
  ASSERT_FALSE(write_tool.execute({{"file_path", "a.txt"}, {"content", "new a"}}, {}).is_error);
  ASSERT_FALSE(
      edit_tool.execute({{"file_path", "b.txt"}, {"old_string", "old"}, {"new_string", "new"}}, {})
          .is_error);
  // Shows that the edit took hold, so that finding "old b" later proves a restore and not an edit
  // that did nothing.
  EXPECT_EQ(read_file(ws_ / "b.txt"), "new b");
  // Goes back to the state at the end of t1: the changes of t2 to a.txt and b.txt are undone,
  // while c.txt, written during t1, stays.
  auto restored = manager_->restore_to_turn("t1");
  ASSERT_TRUE(restored) << restored.error().text;
  EXPECT_EQ(read_file(ws_ / "a.txt"), "old a");
  EXPECT_EQ(read_file(ws_ / "b.txt"), "old b");
  EXPECT_EQ(read_file(ws_ / "c.txt"), "c");
}

TEST_F(WriteEditBackupTest, FailedSaveIsLoggedAndTheChangeGoesAhead) {
  auto sink = std::make_shared<base::log::RecordingSink>();
  // Sends log lines to the sink until the end of the test, so the tools' lines can be read back
  // below.
  base::log::ScopedSink scope(sink);
  write_file(ws_ / "a.txt", "old");
  const fs::path a = ws_ / "a.txt";
  // The session exists but has no turn, so the save fails. The change itself must still be made
  // and reported as a success, the log being the one place that tells of the lost backup.
  EXPECT_FALSE(
      WriteTool(ws_, manager_).execute({{"file_path", "a.txt"}, {"content", "new"}}, {}).is_error);
  EXPECT_EQ(read_file(a), "new");
  EXPECT_FALSE(
      EditTool(ws_, manager_)
          .execute({{"file_path", "a.txt"}, {"old_string", "new"}, {"new_string", "z"}}, {})
          .is_error);
  EXPECT_EQ(read_file(a), "z");
  const std::string expected =
      "backup failed for " + a.string() + ": no active turn \u2014 call begin_turn() first";
  // The two tools log under different names, so one line is expected from each rather than two
  // from either.
  auto writes = sink->lines_of("tessaron_tools::write");
  auto edits = sink->lines_of("tessaron_tools::edit");
  ASSERT_EQ(writes.size(), 1u);
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(writes[0].message, expected);
  EXPECT_EQ(writes[0].level, base::log::Level::Warn);
  EXPECT_EQ(edits[0].message, expected);
}

// With no manager at all there is nothing to save and nothing to warn about, unlike a manager
// without a turn, which logs a warning.
TEST_F(WriteEditTest, NoCheckpointSessionLogsNothing) {
  auto sink = std::make_shared<base::log::RecordingSink>();
  base::log::ScopedSink scope(sink);
  EXPECT_FALSE(write({{"file_path", "n.txt"}, {"content", "x"}}).is_error);
  EXPECT_TRUE(sink->lines().empty());
}

TEST(WriteEditSurface, Schemas) {
  // Compared as text, so a changed word in a description fails too. The library sorts object keys
  // by default, which keeps the dump stable; "required" is an array and keeps the order it was
  // given.
  EXPECT_EQ(
      WriteTool("/").parameters().dump(),
      R"j({"properties":{"content":{"description":"The content to write","type":"string"},"file_path":{"description":"Absolute or relative path to the file","type":"string"}},"required":["file_path","content"],"type":"object"})j");
  EXPECT_EQ(
      EditTool("/").parameters().dump(),
      R"j({"properties":{"file_path":{"description":"Absolute or relative path to the file","type":"string"},"new_string":{"description":"The replacement string","type":"string"},"old_string":{"description":"The exact string to find and replace","type":"string"},"replace_all":{"description":"Replace all occurrences (default: false)","type":"boolean"}},"required":["file_path","old_string","new_string"],"type":"object"})j");
  EXPECT_FALSE(EditTool("/").prompt_guidelines().has_value());
}

}  // namespace files_write_edit_tools_test
}  // namespace tessaron::tools::files
