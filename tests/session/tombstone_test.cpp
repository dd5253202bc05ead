#include "session/tombstone.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "support/python_oracle.h"
#include "support/temp_dir.h"

namespace tessaron::session {
namespace tombstone_test {

using nlohmann::json;

SessionDeleteTombstone fresh() {
  SessionDeleteTombstone t;
  t.tombstone_id = "0b7f3c2e-1d2a-4c3b-9e8f-7a6b5c4d3e2f";
  t.session_ids = {"a", "b"};
  t.requested_at = 1700000000000;
  return t;
}

SessionDeleteTombstone full() {
  SessionDeleteTombstone t = fresh();
  t.session_ids = {"é \"q\"", "tab\there", "中文"};
  t.linked_session_id = " 中文 ";
  t.state = SessionDeleteState::kSecondaryPending;
  t.retry_count = 2;
  t.last_error = "IO error: Permission denied";
  t.next_retry_at = 18446744073709551615u;
  t.abandon_scratch = true;
  t.scratch_root = "/tmp/scratch";
  t.channel_patch = ChannelPatchSummary{std::nullopt, "ref"};
  t.purged_at = 5;
  return t;
}

// Python's json.dumps(OrderedDict(...), indent=2, ensure_ascii=False) of the
// same members, in the same order.
std::optional<std::string> python_text(const json& ordered_pairs) {
  return tessaron::test::python_output(
      "import json, sys, collections\n"
      "pairs = json.loads(sys.argv[1])\n"
      "d = collections.OrderedDict()\n"
      "for k, v in pairs:\n"
      "    d[k] = collections.OrderedDict(v) if k == 'channel_patch' else v\n"
      "sys.stdout.write(json.dumps(d, indent=2, ensure_ascii=False))\n",
      {ordered_pairs.dump()});
}

TEST(TombstoneFile, TextMatchesPythonsOrderedPrettyDump) {
  struct Case {
    const char* label;
    SessionDeleteTombstone tombstone;
    json pairs;  // [[key, value], ...] in file order
  };
  const SessionDeleteTombstone f = full();
  SessionDeleteTombstone empty_patch = fresh();
  empty_patch.channel_patch = ChannelPatchSummary{};
  empty_patch.session_ids = {};
  const Case cases[] = {
      {"fresh: seven keys", fresh(),
       json::array({json::array({"schema_version", 1}),
                    json::array({"tombstone_id", fresh().tombstone_id}),
                    json::array({"session_ids", json::array({"a", "b"})}),
                    json::array({"state", "pending"}), json::array({"requested_at", 1700000000000}),
                    json::array({"retry_count", 0}), json::array({"abandon_scratch", false})})},
      {"every member", f,
       json::array(
           {json::array({"schema_version", 1}), json::array({"tombstone_id", f.tombstone_id}),
            json::array({"session_ids", f.session_ids}),
            json::array({"linked_session_id", *f.linked_session_id}),
            json::array({"state", "secondary_pending"}),
            json::array({"requested_at", f.requested_at}), json::array({"retry_count", 2}),
            json::array({"last_error", *f.last_error}),
            json::array({"next_retry_at", *f.next_retry_at}),
            json::array({"abandon_scratch", true}), json::array({"scratch_root", "/tmp/scratch"}),
            json::array({"channel_patch", json::array({json::array({"channel_ref", "ref"})})}),
            json::array({"purged_at", 5})})},
      {"empty patch and no ids", empty_patch,
       json::array({json::array({"schema_version", 1}),
                    json::array({"tombstone_id", fresh().tombstone_id}),
                    json::array({"session_ids", json::array()}), json::array({"state", "pending"}),
                    json::array({"requested_at", 1700000000000}), json::array({"retry_count", 0}),
                    json::array({"abandon_scratch", false}),
                    json::array({"channel_patch", json::array()})})},
  };
  for (const Case& c : cases) {
    const auto expected = python_text(c.pairs);
    if (!expected) {
      GTEST_SKIP() << "python3 is not available";
    }
    EXPECT_EQ(tombstone_text(c.tombstone), *expected) << c.label;
    auto back = tombstone_from_text(tombstone_text(c.tombstone));
    ASSERT_TRUE(back.ok()) << c.label << ": " << back.error();
    EXPECT_EQ(*back, c.tombstone) << c.label;
  }
}

TEST(TombstoneFile, StatusIsSortedAndLeavesOutScratchAndVersion) {
  const json status = to_json(to_status(full()));
  const auto expected = tessaron::test::python_output(
      "import json, sys; sys.stdout.write(json.dumps(json.loads(sys.argv[1]), sort_keys=True, "
      "separators=(',', ':'), ensure_ascii=False))",
      {status.dump()});
  EXPECT_FALSE(status.contains("schema_version"));
  EXPECT_FALSE(status.contains("abandon_scratch"));
  EXPECT_FALSE(status.contains("scratch_root"));
  EXPECT_EQ(status["channel_patch"], json({{"channel_ref", "ref"}}));
  if (expected) {
    EXPECT_EQ(status.dump(), *expected);
  }
  EXPECT_EQ(to_json(to_status(fresh())).dump(),
            R"({"requested_at":1700000000000,"retry_count":0,"session_ids":["a","b"],)"
            R"("state":"pending","tombstone_id":"0b7f3c2e-1d2a-4c3b-9e8f-7a6b5c4d3e2f"})");
}

TEST(TombstoneFile, ReaderAcceptsAnyOrderAndRejectsBadFiles) {
  const std::string required =
      R"("schema_version":1,"tombstone_id":"t","session_ids":["a"],"state":"pending",)"
      R"("requested_at":1,"retry_count":0)";
  struct Case {
    const char* label;
    std::string text;
    const char* error;  // prefix of the error; nullptr when it reads
  };
  const Case cases[] = {
      {"reversed order, unknown keys ignored",
       R"({"extra":{"x":1},"retry_count":0,"requested_at":1,"state":"pending",)"
       R"("session_ids":["a"],"tombstone_id":"t","schema_version":1})",
       nullptr},
      {"nulls are absent",
       "{" + required +
           R"(,"linked_session_id":null,"last_error":null,"next_retry_at":null,)"
           R"("abandon_scratch":null,"scratch_root":null,"channel_patch":null,"purged_at":null})",
       nullptr},
      {"unknown key in the patch", "{" + required + R"(,"channel_patch":{"x":1,"channel":"c"}})",
       nullptr},
      {"empty object", "{}", "missing field `schema_version`"},
      {"missing retry_count",
       R"({"schema_version":1,"tombstone_id":"t","session_ids":[],"state":"pending","requested_at":1})",
       "missing field `retry_count`"},
      {"repeated key", "{" + required + R"(,"state":"purged"})", "duplicate field `state`"},
      {"repeated key in the patch",
       "{" + required + R"(,"channel_patch":{"channel":"a","channel":"b"}})",
       "duplicate field `channel`"},
      {"unknown state", R"({"state":"gone"})",
       "unknown variant `gone`, expected one of `pending`, `primary_deleted`"},
      {"schema version beyond 32 bits", R"({"schema_version":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"negative time", "{" + required + R"(,"purged_at":-1})",
       "invalid value: integer `-1`, expected u64"},
      {"not JSON", "{", "EOF while parsing an object"},
  };
  for (const Case& c : cases) {
    auto read = tombstone_from_text(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(read.ok()) << c.label << ": " << read.error();
    } else {
      ASSERT_FALSE(read.ok()) << c.label;
      EXPECT_TRUE(read.error().starts_with(c.error)) << c.label << ": " << read.error();
    }
  }
  auto patch = tombstone_from_text("{" + required + R"(,"channel_patch":{}})");
  ASSERT_TRUE(patch.ok());
  EXPECT_EQ(patch->channel_patch, ChannelPatchSummary{});
  EXPECT_FALSE(patch->abandon_scratch);
}

TEST(TombstoneIds, NormaliseTrimsUnicodeSpaceAndDropsBlanksAndRepeats) {
  EXPECT_EQ(normalize_session_ids({"  a ", "a", "", "\tb", "a "}),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(normalize_session_ids({"\u3000c\u00a0", " ", "\u2028", "C", "c"}),
            (std::vector<std::string>{"c", "C"}));
}

TEST(TombstoneClock, MillisecondsTruncateAndAreZeroBeforeTheEpoch) {
  base::FakeClock before(base::SystemTime(std::chrono::seconds(-5)));
  EXPECT_EQ(now_ms(before), 0u);
  base::FakeClock after(base::SystemTime(std::chrono::nanoseconds(1'700'000'000'123'999'999)));
  EXPECT_EQ(now_ms(after), 1'700'000'000'123u);
}

TEST(TombstoneWrite, TemporaryFileIsNamedAfterTheTargetAndParentsAreMade) {
  tessaron::test::TempDir dir("tombstone");
  struct Recording : base::FileOps {
    std::vector<std::string> renamed_from;
    int rename(const char* from, const char* to) override {
      renamed_from.push_back(std::filesystem::path(from).filename());
      return base::FileOps::rename(from, to);
    }
  } ops;
  const auto target = dir.path() / "a" / "b" / "x.json";
  ASSERT_TRUE(write_file_durably(target, "{}", 0666, ops).ok());
  EXPECT_EQ(tessaron::test::read_file(target), "{}");
  ASSERT_EQ(ops.renamed_from.size(), 1u);
  const std::string prefix = "x.tmp." + std::to_string(::getpid()) + ".";
  EXPECT_TRUE(ops.renamed_from[0].starts_with(prefix)) << ops.renamed_from[0];
  EXPECT_EQ(ops.renamed_from[0].size(), prefix.size() + 36);
}

}  // namespace tombstone_test
}  // namespace tessaron::session
