// The turn manifest: its exact text, its reader and appends to the file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "backup_fixture.h"
#include "tools/backup/manifest.h"
#include "tools/backup/manifest_file.h"
#include "tools/backup/path_key.h"

namespace tessaron::tools::backup {
namespace backup_manifest_test {

using backup_test::read_file;
using backup_test::write_file;

// As Unix seconds this is 1700000123, the text a manifest started at this moment must carry as
// started_at; FirstAppendStartsManifestLaterAppendsKeepStart checks exactly that string.
const base::SystemTime kNow{std::chrono::seconds(1'700'000'123)};

// A "modify" change as the writer makes it: the copy named for the path.
Change modify(const std::string& path) {
  // The name has to be derived from the path: the reader works out the same name again and refuses
  // a manifest whose backup differs, so a made-up name here would make every round trip with a
  // modify fail.
  return {ChangeOp::kModify, path, "originals/" + PathKey(path).copy_name()};
}

// The whole text is compared, so a changed indent, member order or escape fails here. Members
// without a value are left out instead of written as null: the create below has no "backup" line.
TEST(ManifestTest, WritesMembersInOrderPrettyWithoutFinalLineFeed) {
  // The fields are, in order, turn id, start, changes, begun order and directories. The second
  // path holds quotes and a line feed so that the escaping of both shows in the text.
  const Manifest manifest{"t1",
                          "1700000000",
                          {modify("/w/a.md"), {ChangeOp::kCreate, "/w/\"q\"\n.py", std::nullopt}},
                          7,
                          {{"/w/src", 0750, 1000, 100}}};
  // The mode is written as a plain decimal number: octal 0750 is 7*64 + 5*8 = 488. The copy name
  // is computed, not spelled out, so this test pins the layout while the hash itself is pinned by
  // the PathKey tests.
  EXPECT_EQ(*write_manifest(manifest),
            "{\n"
            "  \"turn_id\": \"t1\",\n"
            "  \"started_at\": \"1700000000\",\n"
            "  \"changes\": [\n"
            "    {\n"
            "      \"op\": \"modify\",\n"
            "      \"path\": \"/w/a.md\",\n"
            "      \"backup\": \"originals/" +
                PathKey("/w/a.md").copy_name() +
                "\"\n"
                "    },\n"
                "    {\n"
                "      \"op\": \"create\",\n"
                "      \"path\": \"/w/\\\"q\\\"\\n.py\"\n"
                "    }\n"
                "  ],\n"
                "  \"begun_order\": 7,\n"
                "  \"directories\": [\n"
                "    {\n"
                "      \"path\": \"/w/src\",\n"
                "      \"mode\": 488,\n"
                "      \"uid\": 1000,\n"
                "      \"gid\": 100\n"
                "    }\n"
                "  ]\n"
                "}");
  // Without values, "begun_order" and "directories" vanish, but "changes" stays as an empty list,
  // because the reader treats a manifest without it as an error.
  EXPECT_EQ(*write_manifest(Manifest{"", "0", {}, std::nullopt, {}}),
            "{\n  \"turn_id\": \"\",\n  \"started_at\": \"0\",\n  \"changes\": []\n}");
}

// The values sit at the edges of what the reader takes: mode 07777 is 4095 and id 0xFFFFFFFF is
// 4294967295, each the largest accepted. One more of either is refused in
// ReaderRejectsInvalidManifests.
TEST(ManifestTest, ReadsWhatItWrites) {
  const Manifest manifest{"\xE2\x9C\x93",
                          "12",
                          {{ChangeOp::kCreate, "/x", std::nullopt}, modify("/y")},
                          std::nullopt,
                          {{"/x/d", 07777, 0, 0}, {"/x/d/e", 0, 0xFFFFFFFFu, 0xFFFFFFFFu}}};
  // An absent order and order 0 must stay distinct after reading. UINT64_MAX catches a reader that
  // passes the number through a signed or floating type, which could not hold it exactly.
  for (const std::optional<std::uint64_t> order :
       {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(0),
        std::optional<std::uint64_t>(UINT64_MAX)}) {
    Manifest ordered = manifest;
    ordered.begun_order = order;
    auto read = parse_manifest(*write_manifest(ordered));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, ordered);
  }
}

// A path that is not valid UTF-8 keeps its exact bytes beside its lossy
// text; manifests without them read as before.
TEST(ManifestTest, PathsThatAreNotUtf8KeepTheirBytes) {
  // Bytes 0xFF and 0xFE never occur in valid UTF-8. One such path stands in each place a path can
  // be: a modify, a create and a directory. Only the first is checked as text; the comparison
  // after reading covers the other two.
  const Manifest manifest{
      "t",
      "1",
      {modify("/w/bad\xFF.txt"), {ChangeOp::kCreate, "/w/new\xFE.txt", std::nullopt}},
      std::nullopt,
      {{"/w/dir\xFF", 0700, 1, 2}}};
  const std::string text = *write_manifest(manifest);
  // "path" shows U+FFFD in place of the bad byte, and "path_base64" follows it directly with the
  // exact bytes. The copy name comes from those exact bytes too, not from the lossy text.
  EXPECT_NE(text.find("      \"path\": \"/w/bad\xEF\xBF\xBD.txt\",\n"
                      "      \"path_base64\": \"L3cvYmFk/y50eHQ=\",\n"
                      "      \"backup\": \"" +
                      *manifest.changes[0].backup + "\"\n"),
            std::string::npos)
      << text;
  auto read = parse_manifest(text);
  ASSERT_TRUE(read) << read.error();
  // Equality holds only if the reader prefers the base64 form; taking the path from "path" would
  // give U+FFFD instead of 0xFF, and the backup name would no longer match either.
  EXPECT_EQ(*read, manifest);

  // The rows fix how the two forms combine: text alone is taken literally, even U+FFFD, and the
  // bytes win over a differing text whichever member comes first. Bad base64, a NUL byte or a
  // wrong type is an error; the reader does not fall back to the text.
  struct Case {
    const char* name;
    const char* change;
    const char* path;  // nullptr: the reader refuses it, with this error start
    const char* error_start;
  } cases[] = {
      {"text only", R"({"op":"create","path":"/w/a\ufffd"})", "/w/a\xEF\xBF\xBD", nullptr},
      {"bytes win", R"({"op":"create","path_base64":"L3cvYf8=","path":"/x"})", "/w/a\xFF", nullptr},
      {"not base64", R"({"op":"create","path":"/a","path_base64":"L3c*"})", nullptr,
       "path_base64: invalid byte 0x2a at offset 3"},
      {"NUL byte", R"({"op":"create","path":"/a","path_base64":"L3cAYQ=="})", nullptr,
       "path_base64: a path holds no NUL byte"},
      {"not a string", R"({"op":"create","path":"/a","path_base64":7})", nullptr,
       "invalid type: integer `7`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Everything around the change is valid, so acceptance or refusal can only come from the row's
    // own change.
    auto parsed = parse_manifest(std::string(R"({"turn_id":"t","started_at":"1","changes":[)") +
                                 c.change + "]}");
    if (c.path != nullptr) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(parsed->changes.at(0).path, c.path);
    } else {
      ASSERT_FALSE(parsed);
      // rfind with position 0 can match only at the start, so this is a prefix test: a row gives
      // the beginning of the message and whatever follows is free.
      EXPECT_EQ(parsed.error().rfind(c.error_start, 0), 0u) << parsed.error();
    }
  }
}

// Unknown members are skipped even when repeated ("extra" occurs twice), while a repeated declared
// member is an error. Members may come in any order. A modify with a null backup is accepted, so
// code using a parsed change must check that backup has a value.
TEST(ManifestTest, ReaderAcceptsNullBackupAndUnknownMembers) {
  auto read = parse_manifest(
      R"({"extra": [1, {"x": 2}], "turn_id": "t", "changes": [)"
      R"({"path": "/a", "op": "modify", "backup": null, "size": 3}], "started_at": "5", "extra": 0})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->turn_id, "t");
  ASSERT_EQ(read->changes.size(), 1u);
  EXPECT_EQ(read->changes[0].op, ChangeOp::kModify);
  EXPECT_FALSE(read->changes[0].backup.has_value());
}

// Each numeric limit is probed just outside its range: mode 4096 is one above 07777, gid
// 4294967296 is one above the largest 32-bit value, and uid and begun_order are tried at -1.
TEST(ManifestTest, ReaderRejectsInvalidManifests) {
  struct Case {
    const char* name;
    const char* text;
    const char* error_start;
  } cases[] = {
      {"started_at number", R"({"turn_id":"t","started_at":5,"changes":[]})",
       "invalid type: integer `5`, expected a string"},
      {"unknown op", R"({"turn_id":"t","started_at":"5","changes":[{"op":"delete","path":"/a"}]})",
       "unknown variant `delete`, expected `modify` or `create`"},
      {"op case", R"({"turn_id":"t","started_at":"5","changes":[{"op":"Modify","path":"/a"}]})",
       "unknown variant `Modify`"},
      {"missing turn_id", R"({"started_at":"5","changes":[]})", "missing field `turn_id`"},
      {"missing changes", R"({"turn_id":"t","started_at":"5"})", "missing field `changes`"},
      {"missing path", R"({"turn_id":"t","started_at":"5","changes":[{"op":"create"}]})",
       "missing field `path`"},
      {"repeated declared", R"({"turn_id":"t","turn_id":"u","started_at":"5","changes":[]})",
       "duplicate field `turn_id`"},
      {"repeated in change",
       R"({"turn_id":"t","started_at":"5","changes":[{"op":"create","path":"/a","path":"/b"}]})",
       "duplicate field `path`"},
      {"backup number",
       R"({"turn_id":"t","started_at":"5","changes":[{"op":"create","path":"/a","backup":1}]})",
       "invalid type: integer `1`"},
      {"not an object", "[]", "invalid type: sequence"},
      {"begun_order negative", R"({"turn_id":"t","started_at":"5","changes":[],"begun_order":-1})",
       "invalid type: integer `-1`, expected a non-negative integer"},
      {"begun_order text", R"({"turn_id":"t","started_at":"5","changes":[],"begun_order":"1"})",
       "invalid type: string \"1\", expected a non-negative integer"},
      {"syntax", "{", "EOF while parsing"},
      {"directories not a sequence",
       R"({"turn_id":"t","started_at":"5","changes":[],"directories":{}})",
       "invalid type: map, expected a sequence"},
      {"directory mode too wide",
       R"({"turn_id":"t","started_at":"5","changes":[],)"
       R"("directories":[{"path":"/d","mode":4096,"uid":0,"gid":0}]})",
       "invalid type: integer `4096`, expected permission bits (0 to 4095)"},
      {"directory uid negative",
       R"({"turn_id":"t","started_at":"5","changes":[],)"
       R"("directories":[{"path":"/d","mode":448,"uid":-1,"gid":0}]})",
       "invalid type: integer `-1`, expected a user id"},
      {"directory gid too large",
       R"({"turn_id":"t","started_at":"5","changes":[],)"
       R"("directories":[{"path":"/d","mode":448,"uid":0,"gid":4294967296}]})",
       "invalid type: integer `4294967296`, expected a group id"},
      {"directory without gid",
       R"({"turn_id":"t","started_at":"5","changes":[],)"
       R"("directories":[{"path":"/d","mode":448,"uid":0}]})",
       "missing field `gid`"},
      {"directory relative",
       R"({"turn_id":"t","started_at":"5","changes":[],)"
       R"("directories":[{"path":"d","mode":448,"uid":0,"gid":0}]})",
       "invalid value: string \"d\", expected an absolute path"},
  };
  for (const Case& c : cases) {
    auto read = parse_manifest(c.text);
    // The assertion also guards the next line, which needs an error to read. It ends the test at
    // the first manifest wrongly accepted, so later rows are then not tried.
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().rfind(c.error_start, 0), 0u) << c.name << ": " << read.error();
  }
}

// What a rollback acts on must be the writer's own form: a change that names
// a copy the writer would not have made, or no absolute path, makes the
// whole manifest an error before any change of it is undone.
TEST(ManifestTest, ReaderRejectsChangesTheWriterWouldNotMake) {
  // These changes have the right members and types; only their values are refused. The climbing
  // path begins with the correct "originals/", so checking that prefix would not be enough: the
  // whole string must equal the name derived from the path.
  struct Case {
    const char* name;
    const char* change;
    const char* error_start;
  } cases[] = {
      {"backup absolute", R"({"op":"modify","path":"/a","backup":"/etc/passwd"})",
       "invalid value: string \"/etc/passwd\", expected \"originals/\" and the path's copy name"},
      {"backup climbing out",
       R"({"op":"modify","path":"/a","backup":"originals/../../x/manifest.json"})",
       "invalid value: string \"originals/../../x/manifest.json\""},
      {"backup of another path", R"({"op":"modify","path":"/a","backup":"originals/1.bak"})",
       "invalid value: string \"originals/1.bak\""},
      {"backup empty", R"({"op":"modify","path":"/a","backup":""})", "invalid value: string \"\""},
      {"empty path_base64", R"({"op":"create","path":"/a","path_base64":""})",
       "invalid value: string \"\", expected an absolute path"},
      {"empty path", R"({"op":"create","path":""})",
       "invalid value: string \"\", expected an absolute path"},
      {"relative path", R"({"op":"create","path":"a.md"})",
       "invalid value: string \"a.md\", expected an absolute path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = parse_manifest(std::string(R"({"turn_id":"t","started_at":"1","changes":[)") +
                               c.change + "]}");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().rfind(c.error_start, 0), 0u) << read.error();
  }
  // The writer's own form, for comparison.
  const std::string own = "originals/" + PathKey("/a").copy_name();
  // Same wrapper and path as the refused backups above, with only the copy name changed. Were this
  // refused too, the rows would prove nothing about the names.
  EXPECT_TRUE(parse_manifest(R"({"turn_id":"t","started_at":"1","changes":[)"
                             R"({"op":"modify","path":"/a","backup":")" +
                             own + "\"}]}"));
}

// root_ plays the turn directory here: the manifest lies directly in it under kManifestFileName.
class ManifestFileTest : public backup_test::TempHome {};

// Only the first append sets id, start and begun order. The second brings another id, a clock one
// hour on (1700003723) and order 9, and just its change is kept.
TEST_F(ManifestFileTest, FirstAppendStartsManifestLaterAppendsKeepStart) {
  const Change first{ChangeOp::kCreate, "/w/a.py", std::nullopt};
  const Change second = modify("/w/b.md");
  ASSERT_TRUE(append_to_manifest(root_, "t1", {{first}, {}}, kNow, 4));
  ASSERT_TRUE(
      append_to_manifest(root_, "other id", {{second}, {}}, kNow + std::chrono::hours(1), 9));
  auto read = read_manifest(root_);
  ASSERT_TRUE(read) << read.error().text;
  // The extra parentheses keep the commas inside the braces from being taken as separators of
  // macro arguments.
  EXPECT_EQ(*read, (Manifest{"t1", "1700000123", {first, second}, 4, {}}));
}

// Directories join a manifest once each: the first record of a path wins,
// later ones of it are dropped, new paths are added in order. A manifest
// written before directories were recorded reads with none and gains them.
TEST_F(ManifestFileTest, FirstRecordOfADirectoryWins) {
  write_file(root_ / kManifestFileName,
             R"({"turn_id":"t","started_at":"5","changes":[{"op":"create","path":"/w/a"}]})");
  const Change change = modify("/w/d/b.md");
  ASSERT_TRUE(append_to_manifest(root_, "t", {{change}, {{"/w/d", 0700, 1, 1}}}, kNow, 1));
  // An append may carry directories and no change. "/w/d" is already recorded with 0700, 1, 1, so
  // 0755, 2, 2 is dropped and only "/w/d/e" is added.
  ASSERT_TRUE(append_to_manifest(root_, "t", {{}, {{"/w/d", 0755, 2, 2}, {"/w/d/e", 0711, 3, 3}}},
                                 kNow, 1));
  auto read = read_manifest(root_);
  ASSERT_TRUE(read) << read.error().text;
  // One change comes from the file written by hand and one from the first append.
  EXPECT_EQ(read->changes.size(), 2u);
  EXPECT_EQ(read->directories,
            (std::vector<DirectoryRecord>{{"/w/d", 0700, 1, 1}, {"/w/d/e", 0711, 3, 3}}));
}

// Five seconds before the epoch is clamped to "0" instead of written as "-5". An append with
// nothing to add still creates the manifest, which is why it can be read back.
TEST_F(ManifestFileTest, ClockBeforeEpochWritesZero) {
  ASSERT_TRUE(append_to_manifest(root_, "t", {}, base::SystemTime(std::chrono::seconds(-5)), 1));
  EXPECT_EQ(read_manifest(root_)->started_at, "0");
}

// Appending has to read the existing manifest first. Starting afresh over one it cannot parse
// would lose the changes recorded there, so the file must keep its text byte for byte.
TEST_F(ManifestFileTest, InvalidManifestFailsAndStaysUnchanged) {
  for (const char* text :
       {R"({"turn_id":"t","started_at":7,"changes":[]})",
        R"({"turn_id":"t","started_at":"7","changes":[{"op":"x","path":"/"}]})", "not json"}) {
    write_file(root_ / kManifestFileName, text);
    auto appended =
        append_to_manifest(root_, "t", {{{ChangeOp::kCreate, "/a", std::nullopt}}, {}}, kNow, 1);
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().kind, BackupErrorKind::kInvalidData);
    EXPECT_EQ(appended.error().text.rfind("invalid manifest: ", 0), 0u) << appended.error().text;
    EXPECT_EQ(read_file(root_ / kManifestFileName), text);
    auto read = read_manifest(root_);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text.rfind("invalid manifest: ", 0), 0u);
  }
}

// A directory at the name is reported as kOs, unlike the fifo and the device below, which are
// kInvalidData. The entry "keep" would be gone had the append cleared the name to write its own
// file.
TEST_F(ManifestFileTest, ManifestThatCannotBeReadIsNotOverwritten) {
  // Unreadable for a reason other than absence: it is a directory.
  std::filesystem::create_directories(root_ / kManifestFileName / "keep");
  auto appended =
      append_to_manifest(root_, "t", {{{ChangeOp::kCreate, "/a", std::nullopt}}, {}}, kNow, 1);
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().kind, BackupErrorKind::kOs);
  EXPECT_TRUE(std::filesystem::exists(root_ / kManifestFileName / "keep"));
}

// A manifest that is no regular file is never waited on nor read without
// end: invalid data, left as it is.
TEST_F(ManifestFileTest, AManifestThatIsNoRegularFileIsInvalidData) {
  const std::filesystem::path path = root_ / kManifestFileName;
  for (const char* what : {"fifo", "/dev/zero"}) {
    SCOPED_TRACE(what);
    // Clears the previous round's entry; in the first round nothing is there, which remove does
    // not treat as an error. For a link it removes the link, not its target.
    std::filesystem::remove(path);
    // Wrapped in a string_view because comparing two const char* with == would compare addresses,
    // not text.
    if (std::string_view(what) == "fifo") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else {
      std::filesystem::create_symlink(what, path);
    }
    auto read = read_manifest(root_);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, BackupErrorKind::kInvalidData);
    EXPECT_EQ(read.error().text, "invalid manifest: not a regular file");
    auto appended =
        append_to_manifest(root_, "t", {{{ChangeOp::kCreate, "/a", std::nullopt}}, {}}, kNow, 1);
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().text, "invalid manifest: not a regular file");
    // is_regular_file follows links, so it still sees the device through the link; it would be
    // true only if the append had put a file of its own at the name.
    EXPECT_FALSE(std::filesystem::is_regular_file(path));
  }
}

TEST_F(ManifestFileTest, FailedWriteNamesTheSystemError) {
  // The turn directory is missing, so the manifest cannot be written.
  auto appended = append_to_manifest(root_ / "gone", "t",
                                     {{{ChangeOp::kCreate, "/a", std::nullopt}}, {}}, kNow, 1);
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().kind, BackupErrorKind::kOs);
  EXPECT_EQ(appended.error().os_error, ENOENT);
  // System errors carry the bare system message, without the "invalid manifest: " start that
  // unreadable content gets.
  EXPECT_EQ(appended.error().text, "No such file or directory");
}

// Reading does not start a manifest: in the same empty directory an append succeeds and creates
// one, while a read reports ENOENT.
TEST_F(ManifestFileTest, MissingManifestIsAnOsError) {
  auto read = read_manifest(root_);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, BackupErrorKind::kOs);
  EXPECT_EQ(read.error().os_error, ENOENT);
}

}  // namespace backup_manifest_test
}  // namespace tessaron::tools::backup
