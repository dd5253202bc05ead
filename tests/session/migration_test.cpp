/*
 * Checks how an old session store is copied into a new one, first through the helpers the copy is
 * built on and then through whole runs on real directories. The fixture puts an `old` and a `new`
 * tree below one temporary directory; a test writes legacy files, calls run() and compares the
 * returned maps and counts with what lies on disk. Several tombstone tests go a step further and
 * let a deletion controller pass over the target, because a copied tombstone has to remove the
 * right files there as well as read correctly. Ids, counts and copied logs are compared exactly,
 * so a change of naming, key order or counting fails here.
 */
#include "session/migration.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/crypto_library.h"
#include "session/deletion.h"
#include "session/layout.h"
#include "session/tombstone.h"
#include "support/scoped_cwd.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tessaron::session {
namespace migration_test {

using nlohmann::json;
namespace fs = std::filesystem;
using tessaron::test::read_file;
using tessaron::test::write_file;

// A record line as the store reads one, keys sorted as a copy writes them.
const std::string kRecord = "{\"message\":{\"content\":\"hi\",\"role\":\"user\"},\"ts\":\"t\"}\n";

// The digests are pinned as literals because conflict ids end up in file names and in the returned
// maps: another hash or length would give the same legacy id a new name. A session id carries its
// digest as a suffix, a tombstone id as a prefix. The dot stays in the session id
// `a.b__legacy_...`, while the legacy file name for `a.b` is `a_b.jsonl`.
TEST(MigrationHelpers, ConflictIdsMatchPythonsHashlib) {
  EXPECT_EQ(*build_conflict_session_id("abc"), "abc__legacy_2e2b954d");
  EXPECT_EQ(*build_conflict_session_id("a.b"), "a.b__legacy_8cf33c2d");
  EXPECT_EQ(*build_conflict_tombstone_id("t1"), "legacy-1826d842-t1");
  EXPECT_EQ(legacy_session_path("/old", "a.b", ".jsonl"), fs::path("/old/a_b.jsonl"));
}

TEST(MigrationHelpers, ImageReferencesFollowTheNewIdOnlyWhereTheyBegin) {
  // Each inner list starts with a string, so nlohmann builds an object here and the first
  // reference is a key. Keys stay as they are; values change at any depth, through the list and
  // the object in it. The id has to match up to its slash, or `s10` would be taken for `s1`, and a
  // reference in the middle of a text is left alone.
  json value = {{"tessaron-image://s1/key.png", "tessaron-image://s1/ab.png"},
                {"list", {"tessaron-image://s1/x.png", {{"deep", "tessaron-image://s1/y/z.png"}}}},
                {"other", "tessaron-image://s10/ab.png"},
                {"inside", "see tessaron-image://s1/ab.png"},
                {"n", 1}};
  rewrite_managed_image_refs(value, "s1", "s2");
  EXPECT_EQ(
      value,
      json({{"tessaron-image://s1/key.png", "tessaron-image://s2/ab.png"},
            {"list", {"tessaron-image://s2/x.png", {{"deep", "tessaron-image://s2/y/z.png"}}}},
            {"other", "tessaron-image://s10/ab.png"},
            {"inside", "see tessaron-image://s1/ab.png"},
            {"n", 1}}));
  // The reference spells the id as its file stem, `a_b`, while the caller passes `a.b`; the two
  // must still be matched.
  json dotted = "tessaron-image://a_b/p.png";
  rewrite_managed_image_refs(dotted, "a.b", "c");
  EXPECT_EQ(dotted, "tessaron-image://c/p.png");
}

TEST(MigrationHelpers, TombstoneIdsAreTranslatedAndNonStringsDropped) {
  // With the map x to x2, `x` is translated, 5 is dropped and `y`, which the map does not name,
  // stays. `state` also holds "x" but is no id field, so it must not change.
  json tombstone = {{"session_ids", {"x", 5, "y"}}, {"linked_session_id", "y"}, {"state", "x"}};
  rewrite_tombstone_session_ids(tombstone, {{"x", "x2"}});
  EXPECT_EQ(tombstone,
            json({{"session_ids", {"x2", "y"}}, {"linked_session_id", "y"}, {"state", "x"}}));
  // Here the linked id is one the map names, and the tombstone has no `session_ids` at all; the
  // link must be translated on its own.
  json linked = {{"linked_session_id", "x"}};
  rewrite_tombstone_session_ids(linked, {{"x", "x2"}});
  EXPECT_EQ(linked["linked_session_id"], "x2");
}

// nlohmann's own == calls 1 and 1.0 equal, so it cannot stand in for this comparison. 1.5 and
// 15e-1 are both floats of one value and match; the 2 against 2.0 inside a nested object shows
// that the distinction holds below the top level too.
TEST(MigrationHelpers, StructuralEqualityKeepsIntegersApartFromFloats) {
  const struct {
    json a, b;
    bool equal;
  } cases[] = {
      {json::parse("1"), json::parse("1.0"), false},
      {json::parse("1"), json::parse("1"), true},
      {json::parse("-1"), json::parse("-1"), true},
      {json::parse("1.5"), json::parse("15e-1"), true},
      {json::parse(R"({"a":[1,{"b":2}]})"), json::parse(R"({"a":[1,{"b":2.0}]})"), false},
      {json::parse(R"({"a":[1,{"b":2}]})"), json::parse(R"({"a":[1,{"b":2}]})"), true},
      {json::parse("[1,2]"), json::parse("[2,1]"), false},
      {json::parse("null"), json::parse("false"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_structurally_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
  }
}

TEST(MigrationHelpers, InputReaderRefusesMissingAndMistypedMembers) {
  const json dirs = {{"legacy_sessions_dir", "a"},
                     {"legacy_images_dir", "b"},
                     {"target_sessions_dir", "c"},
                     {"target_images_dir", "d"}};
  // The four directories are enough: the account scope and the session map may be left out and
  // read as empty.
  auto read = legacy_migration_input_from_json(dirs);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->account_scope_id, "");
  EXPECT_TRUE(read->session_id_map.empty());
  // Returns `dirs` with one member replaced, or removed when the value is a discarded one. Null
  // cannot be the mark for removal, since a member that is present but null is a case of its own
  // with a different error.
  auto with = [&](const char* key, json value) {
    json v = dirs;
    if (value.is_discarded()) {
      v.erase(key);
    } else {
      v[key] = value;
    }
    return v;
  };
  // The messages are compared whole. A wrong value inside a map is reported as that value, integer
  // `1`, and an input that is no object gets a type error instead of a missing field.
  const struct {
    const char* label;
    json input;
    const char* error;
  } cases[] = {
      {"missing target images", with("target_images_dir", json(json::value_t::discarded)),
       "missing field `target_images_dir`"},
      {"null label", with("migration_id", nullptr), "invalid type: null, expected a string"},
      {"null map", with("session_id_map", nullptr), "invalid type: null, expected a map"},
      {"map of numbers", with("tombstone_id_map", {{"a", 1}}),
       "invalid type: integer `1`, expected a string"},
      {"a string", "x", "invalid type: string \"x\", expected struct LegacyStoreMigrationInput"},
  };
  for (const auto& c : cases) {
    auto r = legacy_migration_input_from_json(c.input);
    ASSERT_FALSE(r.ok()) << c.label;
    EXPECT_EQ(r.error(), c.error) << c.label;
  }
}

// Gives each test its own legacy and target trees, so no test sees ids taken by another.
class MigrationTest : public ::testing::Test {
 protected:
  tessaron::test::TempDir dir{"migration"};
  // Has to stay below `dir`: members are initialised in the order of their declaration, and
  // make_input() reads dir.path().
  LegacyStoreMigrationInput input = make_input();

  // Builds paths and creates nothing, so a test that writes no legacy file runs against
  // directories that do not exist.
  LegacyStoreMigrationInput make_input() {
    LegacyStoreMigrationInput in;
    in.legacy_sessions_dir = (dir.path() / "old" / "sessions").native();
    in.legacy_images_dir = (dir.path() / "old" / "images").native();
    in.target_sessions_dir = (dir.path() / "new" / "sessions").native();
    in.target_images_dir = (dir.path() / "new" / "images").native();
    in.account_scope_id = "acct";
    in.migration_id = "m1";
    return in;
  }
  // This and the three accessors below read `input` on each call, so they follow a test that
  // changes its directories.
  fs::path legacy() const { return input.legacy_sessions_dir; }
  fs::path legacy_images() const { return input.legacy_images_dir; }
  fs::path target() const { return input.target_sessions_dir; }
  fs::path target_images() const { return input.target_images_dir; }

  // Uses EXPECT because ASSERT returns without a value and so does not compile in a function with
  // a result. After a failed run the caller gets a default result and goes on, so the error text
  // printed here is the one to read first.
  LegacyStoreMigrationResult run(const LegacyStoreMigrationInput& in) {
    auto result = migrate_legacy_store(in);
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().text());
    return result.ok() ? *result : LegacyStoreMigrationResult{};
  }

  // A legacy tombstone "t-<session>" that abandons the scratch directory of
  // `session` below `root`.
  void write_legacy_scratch_tombstone(const std::string& session, const std::string& root) {
    SessionDeleteTombstone tombstone;
    tombstone.tombstone_id = "t-" + session;
    tombstone.session_ids = {session};
    tombstone.requested_at = 1;
    tombstone.abandon_scratch = true;
    tombstone.scratch_root = root;
    // The file is named after the id it holds. A copy keeps that id as long as it is free in the
    // target, which is what migrated_tombstone() counts on.
    write_file(legacy() / ".delete-tombstones" / (tombstone.tombstone_id + ".json"),
               tombstone_text(tombstone));
  }

  // The target's copy of the tombstone "t-<session>".
  json migrated_tombstone(const std::string& session) const {
    return json::parse(read_file(target() / ".delete-tombstones" / ("t-" + session + ".json")));
  }

  // A deletion controller over the target whose processors never start:
  // each test runs the passes it needs itself.
  SessionDeleteController target_deletion() const {
    DeletionServices services;
    services.spawn = [](std::function<void(std::stop_token)>) {};
    // Returned as a temporary, so the controller is built directly in the caller's variable and
    // need not be movable.
    return SessionDeleteController(target(), target_images(), services);
  }
};

TEST_F(MigrationTest, MissingLegacyDirectoriesCompleteWithNothingAndBlankTargetsFail) {
  // No legacy session is called `k`, yet the pair comes back in the result below: the caller's map
  // is where the run's own map starts from.
  input.session_id_map = {{"k", "v"}};
  const LegacyStoreMigrationResult result = run(input);
  EXPECT_TRUE(fs::is_directory(target()));
  EXPECT_TRUE(fs::is_directory(target_images()));
  // The whole answer is compared, so a renamed, added or dropped field fails here as well as a
  // wrong count.
  EXPECT_EQ(to_json(result),
            json::parse(R"({"account_scope_id":"acct","completed":true,"migration_id":"m1",)"
                        R"("passed_over_lines":{},)"
                        R"("session_id_map":{"k":"v"},"stats":{"conflicts":0,"migrated_images":0,)"
                        R"("migrated_sessions":0,"migrated_tombstones":0,"skipped_sessions":0},)"
                        R"("tombstone_id_map":{}})"));
  // In the first row both directories are blank and the sessions directory is the one named, so it
  // is checked first. The second row fills it in to reach the check of the images directory; a tab
  // counts as blank too.
  for (const auto& [sessions, images, error] :
       {std::tuple{" ", " ", "Invalid input: missing target_sessions_dir"},
        std::tuple{"x", "\t", "Invalid input: missing target_images_dir"}}) {
    LegacyStoreMigrationInput blank = input;
    blank.target_sessions_dir = sessions;
    blank.target_images_dir = images;
    auto failed = migrate_legacy_store(blank);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text(), error);
  }
  // A tombstone id becomes a file name in the target, and `../x` would lead out of the tombstone
  // directory. Ids given by the caller are therefore checked like any others, and the run fails
  // with an error.
  LegacyStoreMigrationInput unsafe = input;
  unsafe.tombstone_id_map = {{"t", "../x"}};
  auto refused = migrate_legacy_store(unsafe);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "Invalid input: invalid tombstone id: ../x");
}

// A taken id needs a digest for its conflict id: without libcrypto the run
// ends with the loader's error instead of copying over the taken one.
TEST_F(MigrationTest, AConflictWithoutLibcryptoEndsTheRunWithTheLoadersError) {
  write_file(legacy() / "c.jsonl", "{\"legacy\":1}\n");
  write_file(target() / "c.jsonl", "{}\n");
  // libc can be loaded but lacks the digest function, so the loader gets past opening the library
  // and fails at the symbol lookup.
  base::ScopedCryptoLibrary broken(base::load_crypto_library("libc.so.6"));
  auto failed = migrate_legacy_store(input);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "IO error: cannot load libc.so.6: it has no EVP_Digest");
  // The target's own log must still hold its old bytes after the failed run.
  EXPECT_EQ(read_file(target() / "c.jsonl"), "{}\n");
}

TEST_F(MigrationTest, CopiesRewriteReferencesAndTakenIdsGetConflictIds) {
  // Session "a_b": log with CRLF and blank lines, meta and compaction
  // mentioning its images, a nested image tree.
  // The line "[1, 2]" is no record: passed over, and counted.
  write_file(
      legacy() / "a_b.jsonl",
      "{\"ts\":\"t\",\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"text\","
      "\"text\":\"tessaron-image://a_b/p.png\"},{\"type\":\"text\",\"text\":\"tessaron-image:/"
      "/z/p.png\"}]},\"record_id\":\"r\"}\r\n\r\n  \n[1, 2]\n");
  write_file(legacy() / "a_b.meta.json", R"({"m":"tessaron-image://a_b/p.png"})");
  const std::string compaction = R"({"summary":"tessaron-image://a_b/p.png"})";
  write_file(legacy() / "a_b.compaction.json", compaction);
  write_file(legacy_images() / "a_b" / "p.png", "png");
  write_file(legacy_images() / "a_b" / "deep" / "q.png", "png2");
  // Session "c": its id is taken in the target by a meta file alone.
  write_file(legacy() / "c.jsonl", kRecord);
  write_file(target() / "c.meta.json", "{}");
  // Session "d" is known only from a tombstone; "" from a bare ".jsonl".
  write_file(legacy() / ".jsonl", "{}\n");
  write_file(legacy() / ".delete-tombstones" / "t1.json",
             R"({"tombstone_id":"t1","session_ids":["c",5," d ","a_b"],"state":"pending"})");
  // Neither file holds JSON, and the first would give an empty id. The tombstone map below names
  // `t1` alone, which shows that both were left out.
  write_file(legacy() / ".delete-tombstones" / ".json", "not read");
  write_file(legacy() / ".delete-tombstones" / "t2.txt", "not read");

  const LegacyStoreMigrationResult first = run(input);
  const std::string c2 = *build_conflict_session_id("c");
  // `d` is listed without the blanks around it in the tombstone, the number 5 gives no id, and the
  // bare `.jsonl` adds no empty one.
  EXPECT_EQ(first.session_id_map, (IdMap{{"a_b", "a_b"}, {"c", c2}, {"d", "d"}}));
  EXPECT_EQ(first.tombstone_id_map, (IdMap{{"t1", "t1"}}));
  // The counts come from two copied sessions (a_b and c), two images (p.png and deep/q.png), one
  // tombstone, one session with nothing to copy (d) and one conflict (c).
  EXPECT_EQ(first.stats, (LegacyStoreMigrationStats{2, 2, 1, 1, 1}));
  EXPECT_EQ(first.passed_over_lines, (std::map<std::string, std::uint64_t>{{"a_b", 1}}));
  // The expected copy of the a_b log: keys sorted, one record ending in a plain newline, with the
  // carriage return, the blank lines and `[1, 2]` gone. The reference to `z` belongs to another
  // session and stays. The stem is a parameter because the third run writes the same log under a
  // conflict id.
  auto copied_log = [](const std::string& stem) {
    return "{\"message\":{\"content\":[{\"text\":\"tessaron-image://" + stem +
           "/p.png\",\"type\":\"text\"},{\"text\":\"tessaron-image://z/p.png\",\"type\":"
           "\"text\"}],\"role\":\"user\"},\"record_id\":\"r\",\"ts\":\"t\"}\n";
  };
  EXPECT_EQ(read_file(target() / "a_b.jsonl"), copied_log("a_b"));
  EXPECT_EQ(read_file(target() / "a_b.compaction.json"), compaction);
  EXPECT_EQ(read_file(target_images() / "a_b" / "deep" / "q.png"), "png2");
  EXPECT_EQ(read_file(target() / (c2 + ".jsonl")), kRecord);
  EXPECT_EQ(read_file(target() / "c.meta.json"), "{}");
  EXPECT_FALSE(fs::exists(target() / ".jsonl"));
  // `c` is translated to its conflict id and 5 is dropped, while " d " keeps its blanks although
  // the map lists it trimmed. `images_root` is added even though the legacy tombstone names none,
  // so that a later deletion looks where the images were copied to.
  json expected_tombstone = json::parse(
      R"({"session_ids":[")" + c2 + R"(", " d ", "a_b"],"state":"pending","tombstone_id":"t1"})");
  expected_tombstone["images_root"] = fs::canonical(target_images()).native();
  EXPECT_EQ(json::parse(read_file(target() / ".delete-tombstones" / "t1.json")),
            expected_tombstone);
  // Pretty, sorted keys.
  EXPECT_TRUE(
      read_file(target() / ".delete-tombstones" / "t1.json").starts_with("{\n  \"images_root\""));

  // Again with the maps: nothing is examined or copied.
  LegacyStoreMigrationInput again = input;
  // Handing back the maps of an earlier run marks their sessions and tombstones as done.
  again.session_id_map = first.session_id_map;
  again.tombstone_id_map = first.tombstone_id_map;
  const LegacyStoreMigrationResult second = run(again);
  EXPECT_EQ(second.stats, (LegacyStoreMigrationStats{0, 0, 0, 3, 1}));
  EXPECT_EQ(second.session_id_map, first.session_id_map);
  // Empty although the legacy a_b log still holds its unreadable line: the log is not read again,
  // so the count is reported by the run that copied it.
  EXPECT_TRUE(second.passed_over_lines.empty());

  // Again without them: the own copies now count as taken.
  const LegacyStoreMigrationResult third = run(input);
  // The first run left `a_b` in the target, so without the maps that id is taken and the session
  // is copied a second time, with its two images and with its references rewritten to the new
  // stem.
  const std::string ab2 = *build_conflict_session_id("a_b");
  EXPECT_EQ(third.session_id_map.at("a_b"), ab2);
  EXPECT_EQ(third.stats.migrated_images, 2u);
  EXPECT_EQ(read_file(target() / (file_stem(ab2) + ".jsonl")), copied_log(file_stem(ab2)));
  // The tombstone translates differently now: written once under its
  // conflict id, carrying that id.
  const std::string t1b = *build_conflict_tombstone_id("t1");
  // The tombstone now names the conflict id of a_b where the target's `t1` names a_b itself. The
  // contents differ, so `t1` must not be overwritten.
  EXPECT_EQ(third.tombstone_id_map.at("t1"), t1b);
  EXPECT_EQ(third.stats.migrated_tombstones, 1u);
  EXPECT_EQ(
      json::parse(read_file(target() / ".delete-tombstones" / (t1b + ".json")))["tombstone_id"],
      t1b);
  // A conflict id depends on the legacy id alone, so this run arrives at the names the third one
  // used and finds them there. Repeated runs therefore do not pile up copies.
  const LegacyStoreMigrationResult fourth = run(input);
  EXPECT_EQ(fourth.stats.migrated_tombstones, 0u);
  EXPECT_EQ(fourth.stats.migrated_sessions, 0u);
}

// A line the store could not read costs that line alone: every readable
// record of every log is migrated, and the answer counts, per log, what was
// passed over.
TEST_F(MigrationTest, LinesThatDoNotReadArePassedOverAndCountedPerLog) {
  struct Log {
    const char* id;
    std::string text;
    // How many times kRecord must appear in the copy. The readable lines of these logs are all
    // kRecord itself, so the expected file is built by repeating it.
    std::size_t records;
    std::uint64_t passed_over;
  };
  // `torn` ends in the middle of a record with no newline; `latin` has a lone byte that is not
  // UTF-8 between two good records; `nul` has a raw zero byte inside a string, added as a char
  // because it would end a literal. The lines of `shape` are valid JSON but no valid messages: an
  // unknown role, and a number for a message. `none` has nothing readable.
  const std::vector<Log> logs = {
      {"ok", kRecord + kRecord, 2, 0},
      {"torn", kRecord + "{\"ts\":\"t\",\"message\":{\"con", 1, 1},
      {"latin",
       kRecord + "{\"ts\":\"t\",\"message\":{\"content\":\"caf\xE9\",\"role\":\"user\"}}\n" +
           kRecord,
       2, 1},
      {"nul", std::string("{\"ts\":\"t\",\"message\":\"") + '\0' + "\"}\n" + kRecord, 1, 1},
      {"shape",
       R"({"record_id":"b","ts":"t","message":{"role":"bogus","content":"x"}})"
       "\n{\"ts\":\"t\",\"message\":42}\n" +
           kRecord,
       1, 2},
      {"none", "\xFF\xFE\n", 0, 1},
  };
  std::map<std::string, std::uint64_t> expected;
  for (const Log& log : logs) {
    write_file(legacy() / (std::string(log.id) + ".jsonl"), log.text);
    // A log read in full must be absent from the answer, not listed with a zero.
    if (log.passed_over > 0) expected[log.id] = log.passed_over;
  }
  const LegacyStoreMigrationResult result = run(input);
  // `none` counts as migrated too, although its copy holds no record.
  EXPECT_EQ(result.stats.migrated_sessions, logs.size());
  EXPECT_EQ(result.passed_over_lines, expected);
  EXPECT_EQ(to_json(result)["passed_over_lines"], json(expected));
  for (const Log& log : logs) {
    SCOPED_TRACE(log.id);
    std::string records;
    for (std::size_t i = 0; i < log.records; ++i) records += kRecord;
    EXPECT_EQ(read_file(target() / (std::string(log.id) + ".jsonl")), records);
    // The legacy store is only read.
    EXPECT_EQ(read_file(legacy() / (std::string(log.id) + ".jsonl")), log.text);
  }
}

TEST_F(MigrationTest, SymbolicLinksAreNeverCollectedNorCopied) {
  write_file(dir.path() / "elsewhere" / "x.jsonl", "{}\n");
  write_file(dir.path() / "elsewhere" / "img" / "a.png", "png");
  // The one real file here. Its directory alone makes `s` a known session, so the run has
  // something to copy beside the links.
  write_file(legacy_images() / "s" / "real.png", "png");
  fs::create_directories(legacy());
  fs::create_symlink(dir.path() / "elsewhere" / "x.jsonl", legacy() / "x.jsonl");
  fs::create_directory_symlink(dir.path() / "elsewhere" / "img", legacy_images() / "linked");
  fs::create_symlink(dir.path() / "elsewhere" / "img" / "a.png", legacy_images() / "s" / "l.png");
  const LegacyStoreMigrationResult result = run(input);
  // Neither `x`, a linked log, nor `linked`, a linked image directory, has become a session id.
  EXPECT_EQ(result.session_id_map, (IdMap{{"s", "s"}}));
  EXPECT_EQ(result.stats.migrated_images, 1u);
  EXPECT_FALSE(fs::exists(target() / "x.jsonl"));
  EXPECT_FALSE(fs::exists(target_images() / "s" / "l.png"));
}

TEST_F(MigrationTest, AnIdenticalTombstoneIsNotWrittenAgain) {
  const std::string text = R"({"tombstone_id":"t","session_ids":["s"],"n":1})";
  write_file(legacy() / ".delete-tombstones" / "t.json", text);
  write_file(target() / ".delete-tombstones" / "t.json", text);
  // The tombstone already in the target counts as the same one: it is not written, is no conflict,
  // and keeps its id in the map.
  const LegacyStoreMigrationResult same = run(input);
  EXPECT_EQ(same.stats.migrated_tombstones, 0u);
  EXPECT_EQ(same.stats.conflicts, 0u);
  EXPECT_EQ(same.tombstone_id_map, (IdMap{{"t", "t"}}));
  // 1 and 1.0 differ.
  write_file(target() / ".delete-tombstones" / "t.json",
             R"({"tombstone_id":"t","session_ids":["s"],"n":1.0})");
  // Everything but the type of `n` is unchanged, so that alone makes `t` a conflict, and the
  // legacy tombstone is written as a new one.
  const LegacyStoreMigrationResult differs = run(input);
  EXPECT_EQ(differs.stats.migrated_tombstones, 1u);
  EXPECT_EQ(differs.stats.conflicts, 1u);
}

TEST_F(MigrationTest, AConflictingMigratedTombstoneIsCarriedOutInTheTarget) {
  SessionDeleteTombstone legacy_tombstone;
  legacy_tombstone.tombstone_id = "t1";
  legacy_tombstone.session_ids = {"s"};
  legacy_tombstone.requested_at = 1;
  write_file(legacy() / ".delete-tombstones" / "t1.json", tombstone_text(legacy_tombstone));
  write_file(legacy() / "s.jsonl", "{}\n");
  // Same id but another session, so `t1` is taken in the target by a different deletion and the
  // legacy one has to move to a conflict id.
  SessionDeleteTombstone other = legacy_tombstone;
  other.session_ids = {"unrelated"};
  write_file(target() / ".delete-tombstones" / "t1.json", tombstone_text(other));
  const LegacyStoreMigrationResult result = run(input);
  const std::string id = *build_conflict_tombstone_id("t1");
  ASSERT_EQ(result.tombstone_id_map.at("t1"), id);
  // The log has to be there before the pass, or its absence at the end would prove nothing.
  ASSERT_TRUE(fs::exists(target() / "s.jsonl"));

  const SessionDeleteController controller = target_deletion();
  ASSERT_TRUE(controller.reconcile_all().ok());
  // Found by its conflict id, which takes both the file name and the id inside to have been
  // changed together.
  auto loaded = controller.load_tombstone(id);
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_EQ((*loaded)->state, SessionDeleteState::kPurged);
  EXPECT_FALSE(fs::exists(target() / "s.jsonl"));
}

// A copied deletion removes the images the run copied into the target,
// whichever store carries it out and whether or not the legacy intent
// named an images root.
TEST_F(MigrationTest, ACopiedDeletionRemovesTheImagesCopiedIntoTheTarget) {
  for (const bool legacy_named_one : {false, true}) {
    SCOPED_TRACE(legacy_named_one ? "the legacy intent named one" : "the legacy intent named none");
    // Clears the target as well. The copies of the first round would otherwise make `t1` and `s`
    // taken ids in the second.
    fs::remove_all(dir.path());
    SessionDeleteTombstone legacy_tombstone;
    legacy_tombstone.tombstone_id = "t1";
    legacy_tombstone.session_ids = {"s"};
    legacy_tombstone.requested_at = 1;
    if (legacy_named_one) legacy_tombstone.images_root = (dir.path() / "old" / "images").native();
    write_file(legacy() / ".delete-tombstones" / "t1.json", tombstone_text(legacy_tombstone));
    write_file(legacy_images() / "s" / "p.png", "PNG");
    run(input);
    ASSERT_TRUE(fs::exists(target_images() / "s" / "p.png"));
    // The first to list is a store of the target with images elsewhere.
    DeletionServices services;
    services.spawn = [](std::function<void(std::stop_token)>) {};
    // This controller's own images directory is a different one, so the images copied by the run
    // can be reached only through the `images_root` in the tombstone.
    const SessionDeleteController other(target(), dir.path() / "other-images", services);
    ASSERT_TRUE(other.reconcile_all().ok());
    auto loaded = other.load_tombstone("t1");
    ASSERT_TRUE(loaded.ok() && loaded->has_value());
    EXPECT_EQ((*loaded)->state, SessionDeleteState::kPurged);
    EXPECT_FALSE(fs::exists(target_images() / "s"));
    // The legacy store is only read.
    EXPECT_TRUE(fs::exists(legacy_images() / "s" / "p.png"));
  }
}

// A legacy store may name any scratch root in its tombstones; the next pass
// over the target would remove "<root>/<session>" there. Only a root inside
// the default one is carried over.
TEST_F(MigrationTest, MigratedTombstonesNameNoScratchRootOutsideTheDefaultOne) {
  const fs::path home = dir.path() / "home";
  // The default scratch root lies below HOME, so HOME points into the temporary directory for both
  // the run and the deletion pass.
  const tessaron::test::ScopedEnv home_env("HOME", home.c_str());
  const fs::path scratch = home / ".tessaron" / "scratch";
  fs::create_directories(scratch);
  fs::create_directories(dir.path() / "linked");
  // The path of this link is inside the scratch root, but what it leads to is not; comparing path
  // texts would let it through.
  fs::create_directory_symlink(dir.path() / "linked", scratch / "link");
  struct Row {
    const char* name;
    std::string session;
    std::string root;  // the legacy tombstone's scratch_root
    // True if the copy keeps the root and the wish to abandon it. The files below that root are
    // then removed by the pass; otherwise they must survive it.
    bool kept;
  };
  // The last row climbs from scratch to .tessaron, to home, and then to the temporary directory
  // itself, although its text begins with the default root.
  const Row rows[] = {
      {"inside the default root", "in", scratch.native(), true},
      {"a directory inside it", "sub", (scratch / "nested").native(), true},
      {"outside", "out", (dir.path() / "elsewhere").native(), false},
      {"through a link out of it", "lnk", (scratch / "link").native(), false},
      {"climbing out with ..", "up", (scratch / ".." / ".." / "..").native(), false},
  };
  for (const Row& row : rows) {
    write_legacy_scratch_tombstone(row.session, row.root);
    // Written before the run, so the directories exist when the roots are resolved, and there is
    // something to lose in every row.
    write_file(fs::path(row.root) / row.session / "source.txt", "keep?");
  }
  run(input);

  const SessionDeleteController controller = target_deletion();
  ASSERT_TRUE(controller.reconcile_all().ok());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const json copy = migrated_tombstone(row.session);
    EXPECT_EQ(copy.contains("scratch_root"), row.kept);
    // For a root that was refused the member must be present and false: `copy` is const, and
    // operator[] on a const json needs the key to exist.
    EXPECT_EQ(copy["abandon_scratch"], row.kept);
    EXPECT_EQ(fs::exists(fs::path(row.root) / row.session / "source.txt"), !row.kept);
    auto loaded = controller.load_tombstone("t-" + row.session);
    ASSERT_TRUE(loaded.ok() && loaded->has_value());
    // A tombstone that lost its scratch root is still carried out to the end.
    EXPECT_EQ((*loaded)->state, SessionDeleteState::kPurged);
  }
}

// A relative scratch root is checked against the migrating process's
// directory; the copy must name that same directory, not the text that a
// later pass, started elsewhere, would resolve against its own.
TEST_F(MigrationTest, AMigratedScratchRootIsStoredAbsoluteAndCanonical) {
  const fs::path home = dir.path() / "home";
  const tessaron::test::ScopedEnv home_env("HOME", home.c_str());
  const fs::path scratch = home / ".tessaron" / "scratch";
  const fs::path other = dir.path() / "other";
  fs::create_directories(scratch / "nested");
  struct Row {
    const char* name;
    std::string session;
    std::string root;  // the legacy tombstone's scratch_root
    // The directory the copy has to name, and the one whose session directory the pass has to
    // remove.
    fs::path stored;
  };
  // Read from the scratch directory, `.` is the scratch root itself and `nested/` the directory
  // below it, stored without its slash. The third root is absolute already and has its `..` folded
  // away.
  const Row rows[] = {
      {"the migrating process's directory", "projectx", ".", scratch},
      {"relative below it", "projecty", "nested/", scratch / "nested"},
      {"absolute with .. folded", "projectz", (scratch / "nested" / ".." / "nested").native(),
       scratch / "nested"},
  };
  for (const Row& row : rows) {
    write_legacy_scratch_tombstone(row.session, row.root);
    write_file(row.stored / row.session / "scratch.txt", "runtime's");
    // These two files lie where the relative roots would lead from `other`: a copy that kept `.`
    // would remove other/projectx, and one that kept `nested/` would remove other/nested/projecty.
    write_file(other / row.session / "source.txt", "user's");
    write_file(other / "nested" / row.session / "source.txt", "user's");
  }
  {
    // Lasts to the end of the block, so the relative roots are resolved here and the deletion pass
    // below starts from a different directory.
    const tessaron::test::ScopedCwd in_scratch(scratch);
    run(input);
  }
  {
    // The deletion pass of a server started in another directory.
    const tessaron::test::ScopedCwd elsewhere(other);
    ASSERT_TRUE(target_deletion().reconcile_all().ok());
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const json copy = migrated_tombstone(row.session);
    EXPECT_EQ(copy["scratch_root"], row.stored.native());
    // The session directory is gone from the stored root, while its namesakes below `other` keep
    // their contents.
    EXPECT_FALSE(fs::exists(row.stored / row.session));
    EXPECT_EQ(read_file(other / row.session / "source.txt"), "user's");
    EXPECT_EQ(read_file(other / "nested" / row.session / "source.txt"), "user's");
  }
}

}  // namespace migration_test
}  // namespace tessaron::session
