// Choosing a package index for a uv command and recording how it went:
// classification, the selection rules, recording, the files, and the
// service the process pipeline runs package commands through.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "support/loopback_server.h"
#include "support/temp_dir.h"
#include "tools/process/pipeline.h"
#include "tools/process/run_fixture.h"
#include "tools/python_runtime/environment.h"
#include "tools/python_runtime/index_policy.h"

namespace tessaron::tools::python_runtime {
namespace package_index_policy_test {

using Kind = PythonPackageCommandKind;
using test::read_file;
using test::TempDir;
using test::write_file;

// A shell line gets a kind only when it is one plain uv command. Chaining, substitution or a
// newline yields nullopt even if the line starts with a valid install. Outer spaces are ignored,
// subcommands match as whole words (uv syncx is nothing), and uv pip install and uv add need at
// least one argument here.
TEST(PackageCommandTest, ClassifiesCommandLines) {
  const std::pair<std::string, std::optional<Kind>> cases[] = {
      {"uv pip install requests", Kind::kInstall},
      {"uv pip install", std::nullopt},
      {"uv pip install x && rm -rf y", std::nullopt},
      {"uv pip install x; y", std::nullopt},
      {"uv pip install $(x)", std::nullopt},
      {"uv pip install x\ny", std::nullopt},
      {"uv pip list", std::nullopt},
      {"uv sync", Kind::kLock},
      {"uv sync --frozen", Kind::kLock},
      {"uv syncx", std::nullopt},
      {"uv lock", Kind::kLock},
      {"uv add x", Kind::kLock},
      {"uv add", std::nullopt},
      {"uv remove x", Kind::kLock},
      {"  uv run  ", Kind::kRuntimeExec},
      {"uv run python x.py", Kind::kRuntimeExec},
      {"uv venv", Kind::kRuntimeExec},
      {"uvx ruff", std::nullopt},
      {"pip install x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, kind] : cases) {
    EXPECT_EQ(classify_python_package_command(line), kind) << line;
  }
}

// The argument vector form is laxer about missing packages than the text form: pip install and add
// count without operands, since the vector needs no shell parsing. The program name is trimmed,
// but arguments are compared as they are, so " uv " matches and " install" does not. A path to uv
// or another letter case gives no kind.
TEST(PackageCommandTest, ClassifiesProcesses) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::optional<Kind> kind;
  };
  const Case cases[] = {
      {"uv", {"pip", "install", "x"}, Kind::kInstall},
      {" uv ", {"pip", "install"}, Kind::kInstall},
      {"uv", {"pip"}, std::nullopt},
      {"uv", {"pip", " install"}, std::nullopt},
      {"uv", {"add"}, Kind::kLock},
      {"uv", {"remove", "x"}, Kind::kLock},
      {"uv", {"sync"}, Kind::kLock},
      {"uv", {"lock"}, Kind::kLock},
      {"uv", {"run", "x"}, Kind::kRuntimeExec},
      {"uv", {"venv"}, Kind::kRuntimeExec},
      {"uv", {"tool", "run"}, std::nullopt},
      {"uv", {}, std::nullopt},
      {"/usr/bin/uv", {"sync"}, std::nullopt},
      {"UV", {"sync"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_python_package_process(c.program, c.args), c.kind) << c.program;
  }
}

// Output is matched by its text, and semantic wins over transport: the first case holds both a 404
// and a refused connection and must still come out as semantic. This matters for recording, where
// a semantic failure does not count against the index.
TEST(PackageCommandTest, ClassifiesUvFailures) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"error: HTTP status 404 ... Connection refused", "semantic"},
      {"  × No solution found when resolving", "semantic"},
      {"error: Connection refused (os error 111)", "server"},
      {"invalid peer certificate: UnknownIssuer", "tls"},
      {"operation timed out", "timeout"},
      {"dns error: failed to lookup address", "dns"},
      {"HTTP 503 Service Unavailable", "server"},
      {"Failed to send request", "server"},
      {"everything fine", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [output, expected] : cases) {
    EXPECT_EQ(classify_uv_failure(output), expected) << output;
  }
  // These are the classes that blame the index or the way to it. The set covers names from uv
  // output as well as connect and network, which the probe's transport classification produces.
  // Matching is exact, so Timeout with a capital is not one of them.
  for (std::string_view network : {"dns", "tls", "server", "network", "timeout", "connect"}) {
    EXPECT_TRUE(is_network_failure_class(network));
  }
  for (std::string_view other : {"semantic", "not-found", "Timeout", ""}) {
    EXPECT_FALSE(is_network_failure_class(other));
  }
}

std::vector<PackageIndexCandidate> three_candidates() {
  return {{.id = "a", .index_url = "https://a.example/simple", .priority = 0},
          {.id = "b", .index_url = "https://b.example/simple", .priority = 1},
          {.id = "c", .index_url = "https://c.example/simple", .priority = 2}};
}

// Health where b ranks first, then a, then c; `a_failures` on a's record.
GlobalIndexHealthState ranked_health(std::uint32_t a_failures = 0) {
  // The fresh state has one record per candidate in candidate order, which is why the code below
  // can address a, b and c by position.
  auto state = fresh_global_index_health_state(three_candidates(), "fp");
  // Status and download time are equal for all three, so only the total times and a's failure
  // count can change the order.
  for (auto& r : state.sources) {
    r.last_probe_status = "success";
    r.last_download_signal_ms = 10;
  }
  // With the scoring of the probe code (10000 minus total minus half the download time), a gets
  // 9495, b 9895 and c 9095. Each consecutive failure takes off another 1000, so a single one
  // already puts a behind c.
  state.sources[0].last_total_ms = 500;
  state.sources[1].last_total_ms = 100;
  state.sources[2].last_total_ms = 900;
  state.sources[0].consecutive_failures = a_failures;
  return state;
}

// The ids keep the order of the fallback list, so comparing them checks the ranking and not just
// membership.
std::vector<std::string> fallback_ids(const PythonPackageCommandPolicy& policy) {
  std::vector<std::string> ids;
  for (const auto& c : policy.fallback_candidates) ids.push_back(c.id);
  return ids;
}

// An install keeps the index selected before, even when another ranks higher, until its record
// shows two consecutive failures. The policy argument is both input and output: the choice and its
// reason are written back into it.
TEST(PackageIndexSelectionTest, InstallsStickUntilTwoNetworkFailures) {
  WorkspaceIndexPolicyState policy{.selected_source_id = "a"};
  // One failure leaves a at 8495 against 9895 for b, so pure ranking would move to b. The
  // selection stays on a because the count is still below two.
  auto sticky = resolve_python_package_policy_from_state(Kind::kInstall, ranked_health(1), policy,
                                                         three_candidates());
  ASSERT_TRUE(sticky);
  EXPECT_EQ(sticky->selected_source_id, "a");
  // The fallbacks are the other candidates in ranked order, without the selected one.
  EXPECT_EQ(fallback_ids(*sticky), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(policy.selection_reason, "auto-install");

  policy = {.selected_source_id = "a"};
  // Two failures bring a down to 7495. It loses the selection to b and also falls behind c (9095),
  // so it ends up as the last fallback rather than dropping out.
  auto moved = resolve_python_package_policy_from_state(Kind::kInstall, ranked_health(2), policy,
                                                        three_candidates());
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->selected_source_id, "b");
  EXPECT_EQ(moved->selected_index_url, "https://b.example/simple");
  EXPECT_EQ(fallback_ids(*moved), (std::vector<std::string>{"c", "a"}));  // a's failures cost it
  EXPECT_EQ(policy.selected_source_id, "b");
  EXPECT_EQ(policy.selected_index_url, "https://b.example/simple");
}

// State files supply ids and measurements only. The URL handed to uv has to come from the
// candidate list passed in, whatever the health records or the policy say.
TEST(PackageIndexSelectionTest, StoredUrlsNeverReplaceTheBuiltInOnes) {
  auto health = ranked_health();
  // One record has a known id with a foreign URL, the next an unknown id with its own URL. The
  // first must lose its URL, the second must never be selected.
  health.sources[2].index_url = "https://planted.example/simple";
  health.sources.push_back({.id = "evil", .index_url = "https://evil.example/simple"});

  WorkspaceIndexPolicyState policy{.canonical_source_id = "c",
                                   .canonical_index_url = "https://planted.example/simple",
                                   .selected_source_id = "c",
                                   .selected_index_url = "https://planted.example/simple"};
  // c has no failures, so the install sticks to it although it ranks last. That makes the stored
  // URL the tempting one to reuse, and the check below proves the candidate's URL is taken
  // instead.
  auto install =
      resolve_python_package_policy_from_state(Kind::kInstall, health, policy, three_candidates());
  EXPECT_EQ(install->selected_index_url, "https://c.example/simple");
  auto lock =
      resolve_python_package_policy_from_state(Kind::kLock, health, policy, three_candidates());
  EXPECT_EQ(lock->selected_source_id, "c");
  EXPECT_EQ(lock->selected_index_url, "https://c.example/simple");

  // A stored id that is no candidate is not chosen, though it has a record.
  policy = {.canonical_source_id = "evil", .selected_source_id = "evil"};
  // With the stored id unusable, the install falls back to the best ranked candidate, which is b
  // at 9895.
  EXPECT_EQ(
      resolve_python_package_policy_from_state(Kind::kInstall, health, policy, three_candidates())
          ->selected_source_id,
      "b");
  policy = {.canonical_source_id = "evil"};
  // A lock treats an unknown canonical id as if none were set and starts again from the ranking.
  EXPECT_EQ(
      resolve_python_package_policy_from_state(Kind::kLock, health, policy, three_candidates())
          ->selected_source_id,
      "b");
}

// The first lock picks the best ranked index and stores it as canonical. Later locks follow that
// pin without looking at the ranking or at failures, unlike installs.
TEST(PackageIndexSelectionTest, LocksStayOnTheCanonicalIndex) {
  WorkspaceIndexPolicyState policy;
  auto first = resolve_python_package_policy_from_state(Kind::kLock, ranked_health(), policy,
                                                        three_candidates());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->selected_source_id, "b");
  // Locks get no fallbacks, so a caller has no second index to switch to.
  EXPECT_TRUE(first->fallback_candidates.empty());
  EXPECT_EQ(policy.canonical_source_id, "b");
  EXPECT_EQ(policy.selected_source_id, "b");
  EXPECT_EQ(policy.selection_reason, "initialized-canonical");

  // Pinned to a, however often it failed; the policy stays unchanged.
  policy = {.canonical_source_id = "a"};
  const auto before = policy;
  // With 99 failures a scores 9495 - 99000 = -89505, far behind the others, and is still used for
  // the lock.
  auto pinned = resolve_python_package_policy_from_state(Kind::kLock, ranked_health(99), policy,
                                                         three_candidates());
  EXPECT_EQ(pinned->selected_source_id, "a");
  // Comparing the whole struct shows that following a pin fills in nothing, not even the selected
  // id or the canonical URL.
  EXPECT_EQ(policy, before);

  // No ranked candidate: no policy.
  GlobalIndexHealthState empty;
  // Candidates need a health record to be ranked. With no records there is nothing to choose from,
  // even though three candidates are passed in.
  EXPECT_FALSE(
      resolve_python_package_policy_from_state(Kind::kInstall, empty, policy, three_candidates()));
}

// Health and policy are recorded separately. Health counts failures per index, while the policy
// remembers which index the workspace last used, selected and locked against.
TEST(PackageIndexRecordingTest, OutcomesInHealthAndPolicy) {
  auto health = ranked_health();
  // A semantic failure stores its class, time and the URL used, but leaves the failure count at 0:
  // the index answered, so it must not lose its place.
  record_outcome_in_health(health, "a", "https://used/simple", false, "semantic", 10);
  EXPECT_EQ(health.sources[0].consecutive_failures, 0u);
  EXPECT_EQ(health.sources[0].last_failure_class, "semantic");
  EXPECT_EQ(health.sources[0].index_url, "https://used/simple");
  EXPECT_EQ(health.sources[0].last_probe_status, "success");  // left as it was
  record_outcome_in_health(health, "a", "u", false, "timeout", 11);
  // A failure without a class neither raises nor resets the count, so it stays at 1 from the
  // timeout before. It does overwrite the class with nothing and moves the failure time.
  record_outcome_in_health(health, "a", "u", false, std::nullopt, 12);
  EXPECT_EQ(health.sources[0].consecutive_failures, 1u);
  EXPECT_EQ(health.sources[0].last_failure_class, std::nullopt);
  EXPECT_EQ(health.sources[0].last_failure_at, 12u);
  // The count stops at the largest 32-bit value. Wrapping to 0 would make the worst index look
  // like one that never failed.
  health.sources[0].consecutive_failures = std::numeric_limits<std::uint32_t>::max();
  record_outcome_in_health(health, "a", "u", false, "dns", 13);
  EXPECT_EQ(health.sources[0].consecutive_failures, std::numeric_limits<std::uint32_t>::max());
  record_outcome_in_health(health, "a", "u", true, std::nullopt, 14);
  EXPECT_EQ(health.sources[0].consecutive_failures, 0u);
  EXPECT_EQ(health.sources[0].last_success_at, 14u);
  const auto unchanged = health;
  // An id without a record is ignored. No record is added for it.
  record_outcome_in_health(health, "nobody", "u", true, std::nullopt, 15);
  EXPECT_EQ(health, unchanged);

  WorkspaceIndexPolicyState policy{.last_failure_at = 1, .last_failure_class = "dns"};
  // A successful install also clears the earlier dns failure. The comparison below covers every
  // field, so it shows too that the canonical and lock fields are left alone.
  record_outcome_in_policy(policy, Kind::kInstall, "b", "https://b/simple", true, std::nullopt, 20);
  EXPECT_EQ(policy, (WorkspaceIndexPolicyState{.selected_source_id = "b",
                                               .selected_index_url = "https://b/simple",
                                               .selection_reason = "successful-install",
                                               .last_install_source_id = "b",
                                               .last_success_at = 20}));
  // A successful lock sets the canonical index to the one used. The selected id is not moved by
  // it: it is still b in the check after the next call.
  record_outcome_in_policy(policy, Kind::kLock, "c", "https://c/simple", true, std::nullopt, 21);
  EXPECT_EQ(policy.canonical_source_id, "c");
  EXPECT_EQ(policy.last_lock_source_id, "c");
  EXPECT_EQ(policy.canonical_index_url, "https://c/simple");
  // A failed install changes the last install id to a, but not the selection. The last success
  // time stays at 21, the time of the lock, since one field serves both kinds.
  record_outcome_in_policy(policy, Kind::kInstall, "a", "u", false, "tls", 22);
  EXPECT_EQ(policy.last_install_source_id, "a");
  EXPECT_EQ(policy.selected_source_id, "b");
  EXPECT_EQ(policy.last_success_at, 21u);
  EXPECT_EQ(policy.last_failure_class, "tls");
}

// A workspace holding a managed environment, so its policy file is used.
void make_managed_workspace(const std::filesystem::path& dir) {
  write_file(dir / ".venv/bin/python", "");
  write_file(dir / ".venv/pyvenv.cfg", "home = /usr/bin\n");
}

// Resolves against two real loopback servers and real state files. Each server is scripted for
// exactly one probe pass, and the fake clock controls when health counts as stale. Health lives in
// the home directory and the policy in the workspace, so a test can check either file alone.
class PackageIndexFiles : public ::testing::Test {
 protected:
  PackageIndexFiles() {
    make_managed_workspace(workspace_.path());
    // A pass asks for three project pages, each followed by a ranged download of the file it
    // links. The replies are queued in that order, six per server.
    for (auto* server : {&a_, &b_}) {
      for (int i = 0; i < 3; ++i) {
        // Against /simple/pip/ this link climbs two levels and becomes /p/x-1.whl on the same
        // server.
        server->push({.pieces = {"<a href=\"../../p/x-1.whl\">"}});
        server->push({.status = 206});
      }
    }
    settings_.candidates = {{.id = "a", .index_url = a_.url("/simple"), .priority = 0},
                            {.id = "b", .index_url = b_.url("/simple"), .priority = 1}};
    // The settings keep a pointer to the clock, so the clock has to outlive every use of them. It
    // is declared first and is therefore destroyed later.
    settings_.clock = &clock_;
    settings_.health_path = home_ / "health.json";
    settings_.fingerprint = "fp";
    settings_.probe = {.connect_timeout = std::chrono::milliseconds(500),
                       .total_timeout = std::chrono::milliseconds(2000)};
  }

  std::optional<PythonPackageCommandPolicy> resolve(Kind kind, std::stop_token stop = {}) {
    // The working directory does not exist, so the policy file can only be found through the
    // workspace.
    return resolve_python_package_policy(settings_, "/nonexistent", workspace(), kind, true,
                                         std::move(stop));
  }
  std::optional<std::string> workspace() const { return workspace_.path().string(); }
  std::filesystem::path policy_path() const {
    return workspace_.path() / ".tessaron/pypi-index-policy.json";
  }

  test::LoopbackServer a_, b_;
  TempDir home_, workspace_;
  base::FakeClock clock_;
  PackageIndexSettings settings_;
};

// Without a health file the first resolve probes every candidate, then writes health and policy.
// Later calls reuse that health until it is more than a day old.
TEST_F(PackageIndexFiles, StaleHealthIsProbedOnceAndWritten) {
  auto policy = resolve(Kind::kInstall);
  ASSERT_TRUE(policy);
  EXPECT_EQ(a_.requests().size(), 6u);
  EXPECT_EQ(b_.requests().size(), 6u);

  auto health = read_health_state_file(home_ / "health.json");
  ASSERT_TRUE(health);
  // The probe time is taken from the injected clock, which lets the steps below age the file
  // without waiting.
  EXPECT_EQ(health->probed_at, now_unix_secs(clock_));
  EXPECT_EQ(health->network_fingerprint_hash, "fp");
  EXPECT_EQ(health->sources.at(0).last_probe_status, "success");
  auto stored = read_workspace_index_policy(policy_path());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->selected_source_id, policy->selected_source_id);
  EXPECT_EQ(stored->selection_reason, "auto-install");

  // Fresh now: nothing is probed a day later, the next second it is.
  clock_.advance(std::chrono::seconds(86400));
  // Exactly 86400 seconds is still fresh, so the request count stays at 6. The limit is inclusive.
  ASSERT_TRUE(resolve(Kind::kLock));
  EXPECT_EQ(a_.requests().size(), 6u);
  clock_.advance(std::chrono::seconds(1));
  // At 86401 seconds a new pass runs. The pages fail and hold no link, so no downloads follow and
  // the count goes from 6 to 9. A failed pass does not stop the lock from getting a policy.
  ASSERT_TRUE(resolve(Kind::kLock));
  EXPECT_EQ(a_.requests().size(), 9u);  // three unscripted pages, answered 599
}

TEST_F(PackageIndexFiles, RuntimeExecAndStoppedProbesTouchNothing) {
  // Runtime commands get a policy that carries only the kind, with no index chosen, so neither
  // probing nor state files are needed.
  EXPECT_EQ(resolve(Kind::kRuntimeExec), PythonPackageCommandPolicy{.kind = Kind::kRuntimeExec});
  std::stop_source stop;
  // The stop is requested before the call, so the probe pass must end without results being saved.
  // Writing them would make an aborted pass look like fresh health.
  stop.request_stop();
  EXPECT_EQ(resolve(Kind::kInstall, stop.get_token()), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(home_ / "health.json"));
  EXPECT_FALSE(std::filesystem::exists(policy_path()));
  EXPECT_TRUE(a_.requests().empty());
}

TEST_F(PackageIndexFiles, RecordingWithoutAHostDirectoryUpdatesOnlyHealth) {
  // Neither the working directory nor the workspace gives a place for a policy file, but health
  // belongs to the home directory and is still recorded.
  record_python_package_command_result(settings_, "/nonexistent/dir", std::nullopt, Kind::kInstall,
                                       "a", "https://used/simple", false, "timeout");
  auto health = read_health_state_file(home_ / "health.json");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->sources.at(0).consecutive_failures, 1u);
  EXPECT_EQ(health->sources.at(0).index_url, "https://used/simple");
  // The health file is created by the recording itself. Leaving the probe time unset keeps one
  // recorded outcome from passing for a probe of all candidates.
  EXPECT_EQ(health->probed_at, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(policy_path()));

  // A session scratch directory is a host directory too.
  TempDir root;
  std::filesystem::create_directories(root / "scratch/s1/sub");
  // The command ran in a subdirectory, yet the policy lands in the session's own directory,
  // scratch/s1, not in sub.
  record_python_package_command_result(settings_, (root / "scratch/s1/sub").string(), std::nullopt,
                                       Kind::kLock, "b", "https://b/simple", true, std::nullopt);
  auto policy = read_workspace_index_policy(root / "scratch/s1/.tessaron/pypi-index-policy.json");
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->canonical_source_id, "b");
}

// The pipeline with the real service: a URL planted in the state files
// never reaches uv.
class PlantedIndex : public ::testing::Test, protected test::RunFixture {};

// Both state files name a with a foreign URL. Since a has no failures, the install sticks to it
// although b ranks first, so the log can show that the id is honoured while the URL is replaced.
TEST_F(PlantedIndex, NeverReachesUv) {
  TempDir home, workspace;
  make_managed_workspace(workspace.path());
  base::FakeClock clock;
  PackageIndexSettings settings{.candidates = three_candidates(),
                                .clock = &clock,
                                .health_path = home / "health.json",
                                .fingerprint = "fp"};
  auto health = ranked_health();
  // Health that is fresh by the clock and carries the same fingerprint as the settings is used as
  // it is, so no probe goes out to the example hosts.
  health.probed_at = now_unix_secs(clock);
  health.sources[0].index_url = "https://planted.example/simple";
  ASSERT_TRUE(write_health_state_file(home / "health.json", health));
  ASSERT_TRUE(write_workspace_index_policy(
      workspace / ".tessaron/pypi-index-policy.json",
      {.selected_source_id = "a", .selected_index_url = "https://planted.example/simple"}));

  const auto bin = dir() / "bin";
  const auto log = dir() / "uv.log";
  // The fake uv appends the index it was given to the log. Appending means a second run would show
  // up as a second line in the comparison below.
  test::write_fake_executable(bin, "uv", "echo \"$UV_DEFAULT_INDEX\" >> '" + log.string() + "'");
  const char* path = std::getenv("PATH");
  // The fake's directory comes first, so it hides any installed uv. The rest of the path is kept
  // because the script still needs the system's shell tools, with a default if PATH is unset.
  const process::EnvPairs with_bin = {
      {"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}};
  python().set_context("/managed/bin/python", std::filesystem::path("/managed"), with_bin);
  python().shell_env = with_bin;
  services().package_index = make_package_index_service(settings);

  auto result = process::execute_run_process({.args = {"pip", "install", "x"},
                                              .cwd = cwd(),
                                              .workspace = workspace.path().string(),
                                              .program = "uv"},
                                             services(), std::nullopt, {});
  EXPECT_FALSE(result.is_error) << test::text_of(result);
  EXPECT_EQ(read_file(log), "https://a.example/simple\n");
  auto recorded = read_health_state_file(home / "health.json");
  ASSERT_TRUE(recorded);
  // Recording stores the URL that was really used, so the foreign one is also gone from the health
  // file after the run.
  EXPECT_EQ(recorded->sources[0].index_url, "https://a.example/simple");
  EXPECT_EQ(
      read_workspace_index_policy(workspace / ".tessaron/pypi-index-policy.json")->selection_reason,
      "successful-install");
}

}  // namespace package_index_policy_test
}  // namespace tessaron::tools::python_runtime
