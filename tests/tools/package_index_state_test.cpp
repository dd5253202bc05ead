// The package-index health and policy files: fingerprint, file bytes,
// strict reading, freshness and the loading rules.

#include <gtest/gtest.h>

#include <string>

#include "support/python_oracle.h"
#include "support/temp_dir.h"
#include "tools/python_runtime/environment.h"
#include "tools/python_runtime/index_health.h"

namespace tessaron::tools::python_runtime {
namespace package_index_state_test {

using test::read_file;
using test::TempDir;
using test::write_file;

// The expected values are literals of 16 hex digits, so a change to the hashed text or its order
// shows up here. Such a change would also make stored health files look as if they came from
// another network.
TEST(PackageIndexFingerprintTest, KnownValues) {
  struct Case {
    NetworkFingerprintInputs inputs;
    std::string expected;
  };
  const Case cases[] = {
      {{.host_name = "h"}, "1ac735b6481540b9"},
      {{.host_name = "h39"}, "0037d54851c241df"},  // leading zeros kept
      {{.http_proxy = "http://proxy:3128", .no_proxy = "localhost", .host_name = "build-1"},
       "1d3f5a6bda07a174"},
  };
  for (const auto& c : cases) EXPECT_EQ(network_fingerprint_hash(c.inputs), c.expected);
}

// Empty, unset and undecodable variables must hash alike, while each value still keeps its own
// place in the hashed text.
TEST(PackageIndexFingerprintTest, EmptyUnsetAndUndecodableValuesAddOnlyTheSeparator) {
  const std::string unset = network_fingerprint_hash({.host_name = "h"});
  EXPECT_EQ(network_fingerprint_hash({.http_proxy = "", .host_name = "h"}), unset);
  // The bytes FF FE are not valid UTF-8, so this value counts as if the variable were not set.
  EXPECT_EQ(network_fingerprint_hash({.https_proxy = "\xff\xfe", .host_name = "h"}), unset);
  // The position of a value matters: the same text in another variable differs.
  EXPECT_NE(network_fingerprint_hash({.http_proxy = "x", .host_name = "h"}),
            network_fingerprint_hash({.no_proxy = "x", .host_name = "h"}));
}

// Priority equals the position in the list, so reordering the candidates changes both checks at
// once.
TEST(PackageIndexStateTest, CandidatesAreTheFourInFixedOrder) {
  auto candidates = default_public_index_candidates();
  ASSERT_EQ(candidates.size(), 4u);
  const char* ids[] = {"tuna", "ustc", "aliyun", "pypi"};
  const char* paths[] = {"/simple", "/pypi/simple", "/pypi/simple", "/simple"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(candidates[i].id, ids[i]);
    EXPECT_EQ(candidates[i].priority, i);
    EXPECT_TRUE(candidates[i].index_url.starts_with("https://"));
    EXPECT_TRUE(candidates[i].index_url.ends_with(paths[i]));
    // Index 3 is the one global entry; the three before it are regional.
    EXPECT_EQ(candidates[i].region_hint, i == 3 ? "global" : "cn-mainland");
  }
}

// The bytes of Python's json.dumps(state, indent=2, ensure_ascii=False) + "\n".
TEST(PackageIndexStateTest, FileBytesMatchPythonsPrettyJson) {
  // The state is filled with values that are easy to get wrong in JSON: numbers at the top of
  // their range, a non-ASCII letter and characters that need escaping.
  GlobalIndexHealthState state =
      fresh_global_index_health_state(default_public_index_candidates(), "00ff00ff00ff00ff");
  state.probed_at = 1700000000;
  state.sources[1].last_probe_status = "success";
  state.sources[1].last_http_status = 200;
  // This is 2^64 - 1. A detour through a signed integer or a double would change its digits.
  state.sources[1].last_total_ms = 18446744073709551615ull;
  // With ensure_ascii=False the two-byte letter stays raw, while the quotes and the line feed are
  // escaped.
  state.sources[2].last_failure_class = "caf\xc3\xa9 \"q\"\n";
  state.sources[2].consecutive_failures = 4294967295u;
  const std::string ours = health_state_text(state);

  // Python parses our text and prints it again, so the two are equal when our layout is already
  // Python's. Parsing keeps the member order it finds, so this comparison can't detect a wrong
  // order; the literal text at the end of the test does that.
  auto python = test::python_output(
      "import json,sys\n"
      "s=json.loads(sys.argv[1])\n"
      "sys.stdout.write(json.dumps(s, indent=2, ensure_ascii=False)+'\\n')\n"
      "sys.stdout.write('#')\n",  // keeps the final line feed through the oracle's trim
      {ours});
  // The skip returns from the test, so everything below may count on an interpreter and asserts
  // its output.
  if (!python) GTEST_SKIP() << "python3 not available";
  EXPECT_EQ(ours + "#", *python);

  WorkspaceIndexPolicyState policy;
  policy.selected_source_id = "ustc";
  policy.last_success_at = 0;
  const std::string policy_text = policy_state_text(policy);
  auto python_policy = test::python_output(
      "import json,sys\n"
      "sys.stdout.write(json.dumps(json.loads(sys.argv[1]), indent=2, "
      "ensure_ascii=False)+'\\n#')\n",
      {policy_text});
  ASSERT_TRUE(python_policy);
  EXPECT_EQ(policy_text + "#", *python_policy);

  // Member order and empty arrays as written.
  GlobalIndexHealthState empty{.network_fingerprint_hash = "x"};
  // A null probed_at is written out rather than dropped, and an empty array stays on one line as
  // [] in spite of the indentation.
  EXPECT_EQ(health_state_text(empty),
            "{\n  \"version\": 1,\n  \"network_fingerprint_hash\": \"x\",\n"
            "  \"probe_target_projects\": [],\n  \"probed_at\": null,\n  \"sources\": []\n}\n");
}

TEST(PackageIndexStateTest, WrittenFilesReadBackEqual) {
  TempDir dir;
  GlobalIndexHealthState state = fresh_global_index_health_state(default_public_index_candidates(),
                                                                 network_fingerprint_hash());
  state.sources[0].last_download_signal_ms = 12;
  // The folder "deep" does not exist yet, so the write has to create the parent directory itself.
  ASSERT_TRUE(write_health_state_file(dir / "deep/health.json", state));
  EXPECT_EQ(read_health_state_file(dir / "deep/health.json"), state);

  WorkspaceIndexPolicyState policy{.canonical_source_id = "pypi", .last_failure_at = 9};
  const auto policy_path = workspace_index_policy_path(dir.path());
  EXPECT_EQ(policy_path, dir / ".tessaron/pypi-index-policy.json");
  ASSERT_TRUE(write_workspace_index_policy(policy_path, policy));
  EXPECT_EQ(read_workspace_index_policy(policy_path), policy);
}

// A workspace may come with its state directory already linked elsewhere. The write has to stop at
// the link and leave the file behind it as it was.
TEST(PackageIndexStateTest, PolicyIsNeverWrittenThroughALinkedStateDirectory) {
  TempDir dir;
  const auto ws = dir / "ws";
  const auto victim = dir / "victim";
  std::filesystem::create_directories(ws);
  test::write_file(victim / "pypi-index-policy.json", "victim\n");
  std::filesystem::create_directory_symlink(victim, ws / ".tessaron");
  auto written = write_workspace_index_policy(workspace_index_policy_path(ws),
                                              {.canonical_source_id = "pypi"});
  ASSERT_FALSE(written);
  // The message names the link inside the workspace, not the directory it points to.
  EXPECT_EQ(written.error(), "failed to create parent dir: " + (ws / ".tessaron").native() +
                                 " is a symbolic link, not followed");
  EXPECT_EQ(test::read_file(victim / "pypi-index-policy.json"), "victim\n");
}

// The extra text goes in before the last member and must bring its own trailing comma. Passing
// "\"priority\":1," therefore gives an object with priority twice.
std::string record(std::string_view extra = "", std::string_view failures = "0") {
  return "{\"id\":\"tuna\",\"index_url\":\"u\",\"region_hint\":\"r\",\"priority\":0," +
         std::string(extra) + "\"consecutive_failures\":" + std::string(failures) + "}";
}

// Wraps records in an otherwise valid file without probed_at. The extra text needs its own
// trailing comma here too.
std::string health(std::string_view sources, std::string_view extra = "") {
  return "{\"version\":1,\"network_fingerprint_hash\":\"f\",\"probe_target_projects\":[\"pip\"]," +
         std::string(extra) + "\"sources\":[" + std::string(sources) + "]}";
}

TEST(PackageIndexStateTest, StrictReadingOfTheHealthFile) {
  struct Case {
    std::string name;
    std::string text;
    bool readable;
  };
  // The numeric rows sit one above the largest value that fits: 256 for 8 bits, 65536 for 16 and
  // 4294967296 for 32. One bad record makes the whole file unreadable; it is not skipped.
  const Case cases[] = {
      {"complete, without probed_at or optional members", health(record()), true},
      {"unknown members ignored", health(record("\"extra\":[1],"), "\"x\":{},"), true},
      {"null optional", health(record("\"last_http_status\":null,")), true},
      {"record without consecutive_failures",
       health("{\"id\":\"a\",\"index_url\":\"u\",\"region_hint\":\"r\",\"priority\":0}"), false},
      {"no probe_target_projects",
       "{\"version\":1,\"network_fingerprint_hash\":\"f\",\"sources\":[]}", false},
      {"repeated member", health(record("\"priority\":1,")), false},
      {"float version",
       "{\"version\":1.0,\"network_fingerprint_hash\":\"f\","
       "\"probe_target_projects\":[],\"sources\":[]}",
       false},
      {"priority 256",
       health("{\"id\":\"a\",\"index_url\":\"u\",\"region_hint\":\"r\",\"priority\":256,"
              "\"consecutive_failures\":0}"),
       false},
      {"http status beyond 16 bits", health(record("\"last_http_status\":65536,")), false},
      {"failures beyond 32 bits", health(record("", "4294967296")), false},
      {"negative time", health(record("\"last_success_at\":-1,")), false},
      {"string as number", health(record("\"last_ttfb_ms\":\"5\",")), false},
      {"not JSON", "{", false},
      {"trailing text", health(record()) + "x", false},
      {"array root", "[]", false},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // The same file is overwritten for each case, so a result depends on the current text alone.
    write_file(dir / "h.json", c.text);
    EXPECT_EQ(read_health_state_file(dir / "h.json").has_value(), c.readable) << c.name;
  }
  EXPECT_FALSE(read_health_state_file(dir / "missing.json"));
}

TEST(PackageIndexStateTest, PolicyReadingAndVersions) {
  TempDir dir;
  write_file(dir / "p.json", "{\"version\": 1}");
  // The version is the one member a policy file must have; the others fall back to their defaults.
  EXPECT_EQ(read_workspace_index_policy(dir / "p.json"), WorkspaceIndexPolicyState{});

  write_file(dir / "p.json", "{\"version\": 3, \"selected_source_id\": \"tuna\"}");
  // Reading accepts an unknown version and returns the state as stored. It is policy_or_fresh that
  // drops it, so callers need both steps before they use a policy.
  auto v3 = read_workspace_index_policy(dir / "p.json");
  ASSERT_TRUE(v3);
  EXPECT_EQ(policy_or_fresh(v3), fresh_workspace_index_policy());

  write_file(dir / "p.json", "{\"selected_source_id\": \"tuna\"}");  // no version
  EXPECT_FALSE(read_workspace_index_policy(dir / "p.json"));
  write_file(dir / "p.json", "{\"version\": 1, \"selected_source_id\": 5}");
  EXPECT_FALSE(read_workspace_index_policy(dir / "p.json"));
}

TEST(PackageIndexStateTest, Freshness) {
  struct Case {
    std::optional<std::uint64_t> probed_at;
    std::optional<std::uint64_t> now;
    bool fresh;
  };
  // The limit of 86400 seconds is inclusive: an age of 86400 is fresh and 86401 is not. A probe
  // time ahead of the clock (5000 against 1000) counts as fresh, and so does a known probe time
  // with no current time. Without a probe time the state is never fresh.
  const Case cases[] = {
      {1000, 1000 + 86400, true},  {1000, 1000 + 86401, false}, {5000, 1000, true},
      {std::nullopt, 1000, false}, {1000, std::nullopt, true},  {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(health_is_fresh(c.probed_at, c.now), c.fresh)
        << c.probed_at.value_or(0) << " " << c.now.value_or(0);
  }
  // Five seconds before the epoch must become 0. Wrapped into an unsigned number it would be huge,
  // and the probe at 99 would look long expired.
  base::FakeClock before_epoch(base::SystemTime(std::chrono::seconds(-5)));
  EXPECT_EQ(now_unix_secs(before_epoch), 0u);
  EXPECT_TRUE(health_is_fresh(GlobalIndexHealthState{.probed_at = 99}, before_epoch));
}

TEST(PackageIndexStateTest, LoadingForSelectionAndForRecording) {
  const auto candidates = default_public_index_candidates();
  // Only the first candidate is stored, together with a record whose id is no longer a candidate.
  GlobalIndexHealthState stored =
      fresh_global_index_health_state({candidates[0]}, "abcdef0123456789");
  stored.sources[0].consecutive_failures = 3;
  stored.sources.push_back({.id = "retired", .index_url = "https://old/simple"});

  // Same version and fingerprint: kept and completed (foreign record stays).
  auto kept = health_for_selection(stored, candidates, "abcdef0123456789");
  // Two stored records plus the three absent candidates make five. The new ones are appended, so
  // stored records keep their places and counters.
  ASSERT_EQ(kept.sources.size(), 5u);
  EXPECT_EQ(kept.sources[0].consecutive_failures, 3u);
  EXPECT_EQ(kept.sources[1].id, "retired");
  EXPECT_EQ(kept.sources[4].id, "pypi");

  // A fingerprint that differs in letter case only is another network.
  auto replaced = health_for_selection(stored, candidates, "ABCDEF0123456789");
  EXPECT_EQ(replaced, fresh_global_index_health_state(candidates, "ABCDEF0123456789"));

  // Version 2: dropped for selection, kept (and completed) for recording.
  stored.version = 2;
  EXPECT_EQ(health_for_selection(stored, candidates, "abcdef0123456789").version, 1u);
  // The fingerprint "zz" does not match the stored one either, yet the five records stay:
  // recording replaces a state only when there is none.
  auto recording = health_for_recording(stored, candidates, "zz");
  EXPECT_EQ(recording.version, 2u);
  EXPECT_EQ(recording.sources.size(), 5u);
  EXPECT_EQ(health_for_recording(std::nullopt, candidates, "zz"),
            fresh_global_index_health_state(candidates, "zz"));
}

}  // namespace package_index_state_test
}  // namespace tessaron::tools::python_runtime
