#include "tools/process/runtime_detect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/child_table.h"
#include "base/clock.h"
#include "base/spawn.h"
#include "base/text.h"
#include "support/child_limit.h"
#include "support/eventually.h"
#include "support/failing_child_ops.h"
#include "support/process_gone.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "tools/process/bun_rewrite.h"
#include "tools/process/pipeline.h"
#include "tools/python_runtime/base_runtimes.h"
#include "tools/python_runtime/managed_runtime.h"
#include "tools/tool_result_text.h"

namespace tessaron::tools::process {
namespace process_runtime_detect_test {

namespace fs = std::filesystem;

TEST(ParseVersionText, FirstPieceThatLooksLikeAVersion) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"uv 0.5.1 (a1b2 2024-11-08)", "0.5.1"},
      {"Python 3.12.1", "3.12.1"},
      {"v20.11.0", "v20.11.0"},
      {"(1.2.3);", "1.2.3"},
      {"version: (,v2.0,)", "v2.0"},
      {"24", std::nullopt},
      {"ripgrep 13.0.0\n-SIMD -AVX", "13.0.0"},
      {"x1.2 version 1.2", "1.2"},
      {"() ;; 7.1", "7.1"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version_text(c.text), c.want) << c.text;
}

constexpr std::chrono::milliseconds kFarLimit = std::chrono::minutes(4);

// Fake executables in their own directory, which is the probes' whole PATH.
class Detection : public testing::Test {
 protected:
  // The default limit is one no loaded machine reaches: only the probes
  // that hang, with a short limit of their own, meet theirs.
  RuntimeDetector detector(std::chrono::milliseconds timeout = kFarLimit) {
    return RuntimeDetector(ProbeOptions{{{"PATH", bin_.string()}}, timeout});
  }
  fs::path fake(std::string_view name, std::string_view body, const fs::path& dir = {}) {
    return test::write_fake_executable(dir.empty() ? bin_ : dir, name, body);
  }
  // A python printing `lines` and then the JSON record of `executable`.
  fs::path fake_python(std::string_view name, std::string_view version,
                       std::string_view before = "", std::string executable = {}) {
    if (executable.empty()) executable = (bin_ / name).string();
    return fake(name, std::string(before) + "printf '%s\\n' '{\"executable\": \"" + executable +
                          "\", \"version\": \"" + std::string(version) + "\"}'\n");
  }

  test::TempDir dir_;
  fs::path bin_ = dir_ / "bin";
};

TEST_F(Detection, ProbeReadsTheVersionAnswer) {
  fake("uv", "echo 'uv 0.5.1 (a1b2 2024-11-08)'");
  fake("node", "echo '  v20.11.0  ' >&2");
  fake("failing", "echo 1.0; exit 1");
  fake("number", "echo 24");
  fake("silent", "exit 0");
  fake("hangs", "exec /bin/sleep 30");
  const auto d = detector();
  EXPECT_EQ(d.detect_uv(), (RuntimeProbe{RuntimeInfo{"uv", "0.5.1", false}}));
  EXPECT_EQ(d.detect_node(), (RuntimeProbe{RuntimeInfo{"node", "v20.11.0", false}}));
  for (const char* program : {"failing", "number", "silent", "missing"}) {
    EXPECT_EQ(d.probe(program, {"--version"}), RuntimeProbe{}) << program;
  }
  // A probe still running at the limit is killed: nothing found, and named
  // as a probe that did not answer, not as an absent program.
  const auto late = detector(std::chrono::milliseconds(300)).probe("hangs", {"--version"});
  EXPECT_EQ(late,
            (RuntimeProbe{std::nullopt, UnansweredProbe{"hangs", std::chrono::milliseconds(300)}}));
  EXPECT_EQ(late.unanswered->message(), "hangs did not answer within 0.3 s");
}

// Every probe that outlives its limit is named by its entry, whichever
// candidate it was, and only while its entry is absent.
TEST_F(Detection, UnansweredProbesAreNamedByEntry) {
  const fs::path app = dir_ / "app/bin";
  const std::string hang = "exec /bin/sleep 30";
  fake("uv", hang, app);
  fake("python3", hang, dir_ / "app/runtime/python/bin");
  fake("node", hang);
  fake("python3", hang);
  fake_python("python", "2.7.18");  // no Python 3, whether it answers in time or not
  // The short limit bounds only the probes that hang: none here must
  // answer within it.
  const auto limit = std::chrono::milliseconds(300);
  const DetectedRuntimes got = detector(limit).detect_all(app);
  EXPECT_FALSE(got.own_uv || got.own_python || got.node || got.python || got.bun || got.uv);
  const std::map<RuntimeEntry, UnansweredProbe> want = {
      {RuntimeEntry::kOwnUv, {(app / "uv").string(), limit}},
      {RuntimeEntry::kOwnPython, {(dir_ / "app/runtime/python/bin/python3").string(), limit}},
      {RuntimeEntry::kNode, {"node", limit}},
      {RuntimeEntry::kPython, {"python3", limit}},
  };
  EXPECT_EQ(got.unanswered, want);
  EXPECT_EQ(got.unanswered_probe(RuntimeEntry::kPython)->message(),
            "python3 did not answer within 0.3 s");
  EXPECT_EQ(got.unanswered_probe(RuntimeEntry::kBun), nullptr);  // not there at all
  EXPECT_EQ(got.unanswered_probe(RuntimeEntry::kUv), nullptr);
}

TEST(ProbeLimit, TheVariableSetsItInSeconds) {
  using std::chrono::milliseconds;
  struct Case {
    const char* value;
    milliseconds want;
  };
  const Case cases[] = {
      {nullptr, kDefaultProbeLimit}, {"600", milliseconds(600000)}, {"2.5", milliseconds(2500)},
      {"0.0001", milliseconds(1)},   {"", kDefaultProbeLimit},      {"0", kDefaultProbeLimit},
      {"-3", kDefaultProbeLimit},    {"10s", kDefaultProbeLimit},   {"nan", kDefaultProbeLimit},
      {"1e300", kDefaultProbeLimit},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(probe_limit_from(c.value), c.want) << (c.value ? c.value : "(unset)");
  }
}

// Without /dev/null (a minimal container) every probe still answers.
TEST_F(Detection, ProbesAnswerWithoutTheNullDevice) {
  fake("uv", "cat; echo 'uv 0.5.1'");
  fake_python("python3", "3.12.4", "cat\n");
  test::FailingChildOps ops;
  ops.null_device_error = ENOENT;
  const RuntimeDetector d(ProbeOptions{{{"PATH", bin_.string()}}, kFarLimit, &ops});
  const DetectedRuntimes got = d.detect_all(std::nullopt);
  EXPECT_EQ(got.uv, (RuntimeInfo{"uv", "0.5.1", false}));
  ASSERT_TRUE(got.python);
  EXPECT_EQ(got.python->version, "3.12.4");
  EXPECT_TRUE(got.unanswered.empty());
}

TEST_F(Detection, BunVersionGetsAV) {
  fake("bun", "echo 1.1.38");
  EXPECT_EQ(detector().detect_bun().found, (RuntimeInfo{"bun", "v1.1.38", false}));
  fake("bun", "echo v1.2.0");
  EXPECT_EQ(detector().detect_bun().found, (RuntimeInfo{"bun", "v1.2.0", false}));
}

TEST_F(Detection, PythonNeedsAPython3ThatExists) {
  const std::string canonical_bin = fs::canonical(dir_.path()).string() + "/bin/";
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::optional<std::string> want_path;  // none: absent
    std::string want_version = "3.12.4";
  };
  const Case cases[] = {
      {"python3_over_python2",
       [&] {
         fake_python("python3", "3.12.4");
         fake_python("python", "2.7.18");
       },
       canonical_bin + "python3"},
      {"only_python2", [&] { fake_python("python", "2.7.18"); }, std::nullopt},
      {"banner_before_json",
       [&] {
         fake_python("python3", "3.12.4", "echo 'Welcome 3.0'\necho '{\"executable\": 1}'\n");
       },
       canonical_bin + "python3"},
      {"last_json_line_wins",
       [&] {
         fake("python3", "printf '{\"executable\": \"" + (bin_ / "python3").string() +
                             "\", \"version\": \"3.9.1\"}\\r\\nnot json\\r\\n'");
       },
       canonical_bin + "python3", "3.9.1"},
      {"failing_python3_passed_over",
       [&] {
         fake("python3", "exit 1");
         fake_python("python", "3.12.4");
       },
       canonical_bin + "python"},
      {"missing_executable_passed_over",
       [&] {
         fake_python("python3", "3.12.4", "", "/nowhere/python3");
         fake_python("python", "3.12.4");
       },
       canonical_bin + "python"},
      {"windows_alias",
       [&] {
         fs::create_directories(dir_ / "AppData/Local/Microsoft/WindowsApps");
         const auto alias = fake("python3", "exit 0", dir_ / "AppData/Local/Microsoft/WindowsApps");
         fake_python("python3", "3.12.4", "", alias.string());
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_.path());
    fs::create_directories(bin_);
    c.setup();
    auto got = detector().detect_python().found;
    if (!c.want_path) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, (RuntimeInfo{*c.want_path, c.want_version, false})) << c.name;
  }
}

TEST_F(Detection, OwnExecutablesBesideTheBinary) {
  const fs::path app = dir_ / "app/bin";
  fake("uv", "echo 'uv 0.6.0'", app);
  fake("bun", "echo 1.2.3", app);
  fake("python", "echo 'Python 3.12.1'", dir_ / "app/runtime/python/bin");
  fake("python3", "exit 1", dir_ / "app/runtime/python/bin");
  fake("uv", "echo 'uv 0.5.1'");

  const DetectedRuntimes got = detector().detect_all(app);
  EXPECT_EQ(got.own_uv, (RuntimeInfo{(app / "uv").string(), "0.6.0", true}));
  EXPECT_EQ(got.own_bun, (RuntimeInfo{(app / "bun").string(), "v1.2.3", true}));
  EXPECT_EQ(got.own_python,
            (RuntimeInfo{(dir_ / "app/runtime/python/bin/python").string(), "3.12.1", true}));
  EXPECT_EQ(got.uv, (RuntimeInfo{"uv", "0.5.1", false}));
  EXPECT_FALSE(got.node);
  EXPECT_FALSE(got.bun);
  EXPECT_FALSE(got.python);

  const DetectedRuntimes no_dir = detector().detect_all(std::nullopt);
  EXPECT_FALSE(no_dir.own_uv || no_dir.own_bun || no_dir.own_python);
  EXPECT_EQ(no_dir.uv, got.uv);
}

TEST_F(Detection, CacheRunsTheProbesOnceForConcurrentFirstCallers) {
  const fs::path log = dir_ / "log";
  for (const char* name : {"uv", "node", "bun"}) {
    fake(name, std::string("echo ") + name + " >> '" + log.string() + "'\necho 1.0.0");
  }
  RuntimesCache cache(detector());
  DetectedRuntimes first;
  DetectedRuntimes second;
  {
    std::jthread a([&] { first = cache.get(std::nullopt, kAllRuntimeEntries); });
    std::jthread b([&] { second = cache.get(dir_.path(), kAllRuntimeEntries); });
  }
  EXPECT_EQ(first, second);
  EXPECT_EQ(first.uv, (RuntimeInfo{"uv", "1.0.0", false}));
  EXPECT_EQ(first.bun, (RuntimeInfo{"bun", "v1.0.0", false}));
  std::vector<std::string> ran;
  const std::string logged = test::read_file(log);
  for (std::string_view line : base::split_unicode_white_space(logged)) {
    ran.emplace_back(line);
  }
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<std::string>{"bun", "node", "uv"}));
  EXPECT_EQ(cache.get(dir_ / "other"), first);
}

// The polls of a probe wait until `ready` exists, so that its limit passes
// only once its wrapper has started what it leaves behind.
class PollsOnceReady : public base::ChildOps {
 public:
  explicit PollsOnceReady(fs::path ready) : ready_(std::move(ready)) {}
  int poll(pollfd* fds, nfds_t count, int timeout_ms) override {
    static_cast<void>(test::eventually([&] { return fs::exists(ready_); }));
    return base::ChildOps::poll(fds, count, timeout_ms);
  }

 private:
  fs::path ready_;
};

// A python3 that does not answer in time once (a busy moment) is asked
// again by the next need, and found then; what answered (every other entry,
// absent here) is never asked again, nor anything once all answered; nor
// is a node that never answers asked with it: the need is Python's.
TEST_F(Detection, AProbeThatDidNotAnswerIsAskedAgainByTheNextNeed) {
  const fs::path marker = dir_ / "slow-once";
  const fs::path calls = dir_ / "calls";
  fake_python("python3", "3.12.4",
              "echo call >> '" + calls.string() + "'\nif [ ! -e '" + marker.string() +
                  "' ]; then : > '" + marker.string() + "'; exec /bin/sleep 600; fi\n");
  fake("node", "exec /bin/sleep 600");
  // The first round's limit only meets the hang, and passes only once the
  // hang has begun; the later rounds' is one no loaded machine reaches.
  const auto short_limit = std::chrono::milliseconds(300);
  PollsOnceReady ops(marker);
  std::vector<std::vector<RuntimeEntry>> asked;
  RuntimesCache cache(
      [&](const std::optional<fs::path>& bin_dir, const std::vector<RuntimeEntry>& entries) {
        asked.push_back(entries);
        const auto limit = asked.size() == 1 ? short_limit : kFarLimit;
        return RuntimeDetector(ProbeOptions{{{"PATH", bin_.string()}}, limit, &ops})
            .detect_entries(bin_dir, entries);
      });
  const DetectedRuntimes first = cache.get(std::nullopt, kAllRuntimeEntries);
  EXPECT_FALSE(first.python);
  EXPECT_EQ(first.unanswered, (std::map<RuntimeEntry, UnansweredProbe>{
                                  {RuntimeEntry::kNode, {"node", short_limit}},
                                  {RuntimeEntry::kPython, {"python3", short_limit}}}));
  // A step that needs no Python asks nothing; one that needs it asks for
  // Python alone, not for the node that hangs for good.
  EXPECT_EQ(cache.get(std::nullopt), first);
  const DetectedRuntimes second = cache.get(std::nullopt, kPythonNeeds);
  ASSERT_TRUE(second.python);
  EXPECT_EQ(second.python->version, "3.12.4");
  EXPECT_EQ(
      second.unanswered,
      (std::map<RuntimeEntry, UnansweredProbe>{{RuntimeEntry::kNode, {"node", short_limit}}}));
  EXPECT_EQ(cache.get(std::nullopt, kPythonNeeds), second);
  EXPECT_EQ(asked,
            (std::vector<std::vector<RuntimeEntry>>{kAllRuntimeEntries, {RuntimeEntry::kPython}}));
  EXPECT_EQ(test::read_file(calls), "call\ncall\n");
}

// The stop waits for the rounds within its bounds: a round stuck where its
// stop is never seen (a PATH entry on a mount that never answers) is let
// go, and lets itself go when it ends.
TEST_F(Detection, TheStopLetsGoOfARoundStuckInTheKernel) {
  auto released = std::make_shared<std::promise<void>>();
  std::shared_future<void> release = released->get_future().share();
  std::atomic<bool> asked{false};
  RuntimesCache cache(
      [&, release](const std::optional<fs::path>&, const std::vector<RuntimeEntry>& entries) {
        asked = true;
        release.wait();  // deaf to the round's stop
        DetectedRuntimes none;
        static_cast<void>(entries);
        return none;
      });
  ProbeWait cut(base::real_clock(),
                base::deadline_after(base::real_clock(), std::chrono::milliseconds(100)));
  const DetectedRuntimes known = cache.get(std::nullopt, kPythonNeeds, &cut);
  EXPECT_FALSE(known.python);
  ASSERT_TRUE(test::eventually([&] { return asked.load(); }));
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_FALSE(cache.close(base::WaitBounds::within(std::chrono::milliseconds(200), {})));
  // Without the bound: never. A margin no loaded machine crosses.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(60));
  EXPECT_EQ(cache.rounds_running(), 1u);
  released->set_value();
  EXPECT_TRUE(test::eventually([&] { return cache.rounds_running() == 0; }));
  EXPECT_TRUE(cache.close(base::WaitBounds::within(std::chrono::milliseconds(0), {})));
}

// A wrapper that never answers costs each need at most one round of
// probes, however many needs come at once: none piles up behind another.
TEST_F(Detection, AWrapperThatNeverAnswersIsAskedAtMostOncePerNeed) {
  // Every probe of python3 hangs, whatever the machine's speed.
  fake("python3", "exec /bin/sleep 600");
  std::atomic<int> rounds{0};
  std::atomic<int> at_once{0};
  std::atomic<int> most_at_once{0};
  RuntimesCache cache(
      [&](const std::optional<fs::path>& bin_dir, const std::vector<RuntimeEntry>& entries) {
        ++rounds;
        const int now = ++at_once;
        most_at_once = std::max(most_at_once.load(), now);
        auto got = detector(std::chrono::milliseconds(300)).detect_entries(bin_dir, entries);
        --at_once;
        return got;
      });
  for (int need = 1; need <= 2; ++need) {
    EXPECT_NE(cache.get(std::nullopt, kPythonNeeds).unanswered_probe(RuntimeEntry::kPython),
              nullptr);
    EXPECT_EQ(rounds.load(), need);
  }
  constexpr int kAtOnce = 4;
  {
    std::vector<std::jthread> needs;
    for (int i = 0; i < kAtOnce; ++i) {
      needs.emplace_back([&] {
        EXPECT_NE(cache.get(std::nullopt, kPythonNeeds).unanswered_probe(RuntimeEntry::kPython),
                  nullptr);
      });
    }
  }
  EXPECT_GE(rounds.load(), 3);
  EXPECT_LE(rounds.load(), 2 + kAtOnce);
  EXPECT_EQ(most_at_once.load(), 1);
}

// A probe that outlives its limit is ended with everything it started: a
// sleep that a python3 wrapper left running is gone too.
TEST_F(Detection, AProbeAtItsLimitIsEndedWithItsChildren) {
  const fs::path pid_file = dir_ / "sleep.pid";
  const std::string part = pid_file.string() + ".part";
  fake("python3", "/bin/sleep 600 &\necho $! > '" + part + "'\n/bin/mv '" + part + "' '" +
                      pid_file.string() + "'\nwait\n");
  PollsOnceReady ops(pid_file);
  const auto limit = std::chrono::milliseconds(300);
  const RuntimeDetector d(ProbeOptions{{{"PATH", bin_.string()}}, limit, &ops});
  EXPECT_EQ(d.detect_python(), (RuntimeProbe{std::nullopt, UnansweredProbe{"python3", limit}}));
  const pid_t sleep_pid = std::stoi(test::read_file(pid_file));
  EXPECT_TRUE(test::eventually([&] { return test::process_gone(sleep_pid); }))
      << "the wrapper's sleep " << sleep_pid << " outlived the probe";
}

// The stop of the process ends a probe with everything it started, long
// before its limit.
TEST_F(Detection, AProbeAtTheStopIsEndedWithItsChildren) {
  const fs::path pid_file = dir_ / "sleep.pid";
  const std::string part = pid_file.string() + ".part";
  fake("python3", "/bin/sleep 600 &\necho $! > '" + part + "'\n/bin/mv '" + part + "' '" +
                      pid_file.string() + "'\nwait\n");
  base::ChildTable children;
  ProbeOptions options{{{"PATH", bin_.string()}}, kFarLimit};
  options.children = &children;
  const RuntimeDetector d(options);
  RuntimeProbe got{RuntimeInfo{}};
  std::jthread probe([&] { got = d.detect_python(); });
  ASSERT_TRUE(test::eventually([&] { return fs::exists(pid_file); }));
  const pid_t sleep_pid = std::stoi(test::read_file(pid_file));
  EXPECT_EQ(children.end_all(std::chrono::seconds(30)), 0u);
  probe.join();
  EXPECT_FALSE(got.found);
  EXPECT_TRUE(test::eventually([&] { return test::process_gone(sleep_pid); }))
      << "the wrapper's sleep " << sleep_pid << " outlived the stop";
}

// Both names of Python hanging cost one limit, not one each: they share it.
TEST_F(Detection, TwoNamesHangingShareOneLimit) {
  fake("python3", "exec /bin/sleep 600");
  fake("python", "exec /bin/sleep 600");
  // Asked one after the other, the two would take twice the limit at the
  // least; the margin left is the limit itself.
  const auto limit = std::chrono::seconds(5);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(detector(limit).detect_python(),
            (RuntimeProbe{std::nullopt, UnansweredProbe{"python3", limit}}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2 * limit);
}

// A python3 that hangs does not hide a python that answers.
TEST_F(Detection, APythonBesideAHangingPython3IsFound) {
  fake("python3", "exec /bin/sleep 600");
  fake_python("python", "3.11.2");
  const auto got = detector(std::chrono::seconds(5)).detect_python();
  ASSERT_TRUE(got.found);
  EXPECT_EQ(got.found->version, "3.11.2");
}

// What a probe that answered left running in its group ends with it.
TEST_F(Detection, AProbeThatAnsweredEndsWithItsChildren) {
  const fs::path pid_file = dir_ / "sleep.pid";
  const std::string part = pid_file.string() + ".part";
  fake_python("python3", "3.12.4",
              "/bin/sleep 600 &\necho $! > '" + part + "'\n/bin/mv '" + part + "' '" +
                  pid_file.string() + "'\n");
  const auto got = detector().detect_python();
  ASSERT_TRUE(got.found);
  const pid_t sleep_pid = std::stoi(test::read_file(pid_file));
  EXPECT_TRUE(test::eventually([&] { return test::process_gone(sleep_pid); }))
      << "the wrapper's sleep " << sleep_pid << " outlived the probe that answered";
}

// Rounds that end only when the test lets them; python never answers.
class GatedRounds {
 public:
  DetectedRuntimes ask(const std::vector<RuntimeEntry>& entries) {
    std::unique_lock lock(mu_);
    asked_.push_back(entries);
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_ > 0; });
    --open_;
    DetectedRuntimes out;
    for (const RuntimeEntry entry : entries) {
      if (entry == RuntimeEntry::kPython)
        out.unanswered.emplace(entry, UnansweredProbe{"python3", kLimit});
    }
    return out;
  }
  void let_one_end() {
    std::lock_guard lock(mu_);
    ++open_;
    changed_.notify_all();
  }
  // Waits until `count` rounds have been asked for, and returns them.
  std::vector<std::vector<RuntimeEntry>> asked(std::size_t count) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return asked_.size() >= count; });
    return asked_;
  }

  static constexpr std::chrono::milliseconds kLimit{10000};

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int open_ = 0;
  std::vector<std::vector<RuntimeEntry>> asked_;
};

// A call waits for the probes once, and never past its own deadline or
// cancellation; a later step of it, or a later call that needs nothing,
// takes what is known; a later need asks again, once, for what did not
// answer. The waits are measured on a fake clock.
TEST(ProbeWaits, ACallWaitsOnceWithinItsOwnBounds) {
  using namespace std::chrono_literals;
  GatedRounds rounds;
  RuntimesCache cache([&](const auto&, const auto& entries) { return rounds.ask(entries); });
  base::FakeClock clock;

  ProbeWait timed(clock, clock.now() + 1s);
  DetectedRuntimes got;
  {
    std::jthread step([&] { got = cache.get(std::nullopt, kPythonNeeds, &timed); });
    ASSERT_TRUE(clock.await_blocked_waits(1));
    clock.advance(1s);
  }
  EXPECT_EQ(timed.cut(), base::WaitStatus::TimedOut);
  EXPECT_FALSE(got.python);
  EXPECT_TRUE(got.asking.contains(RuntimeEntry::kPython));
  EXPECT_EQ(python_runtime::base_python_runtime(got).error(), python_runtime::kBasePythonAsking);
  // The call's next step waits no more, though the round still runs.
  EXPECT_TRUE(cache.get(std::nullopt, kPythonNeeds, &timed).asking.contains(RuntimeEntry::kPython));

  // A step that only uses Python when known (the shell's environment)
  // waits for its first ask too.
  std::stop_source cancel;
  ProbeWait cancelled(clock, base::kNoDeadline, cancel.get_token());
  {
    std::jthread step([&] { cache.get(std::nullopt, {}, &cancelled, kBasePythonEntries); });
    ASSERT_TRUE(clock.await_blocked_waits(1));
    cancel.request_stop();
  }
  EXPECT_EQ(cancelled.cut(), base::WaitStatus::Cancelled);

  rounds.let_one_end();
  ProbeWait settled(clock, base::kNoDeadline);
  got = cache.get(std::nullopt, {}, &settled, kBasePythonEntries);
  EXPECT_EQ(settled.cut(), std::nullopt);
  EXPECT_NE(got.unanswered_probe(RuntimeEntry::kPython), nullptr);
  EXPECT_FALSE(got.asking.contains(RuntimeEntry::kPython));

  // A later call that needs no runtime asked since neither asks nor waits;
  // nor does one that uses Python, once its first ask has answered.
  ASSERT_TRUE(test::eventually([&] { return cache.rounds_running() == 0; }));
  ProbeWait echo(clock, clock.now());
  const DetectedRuntimes known = cache.get(std::nullopt, kBunNeeds, &echo, kBasePythonEntries);
  EXPECT_EQ(echo.cut(), std::nullopt);
  EXPECT_NE(known.unanswered_probe(RuntimeEntry::kPython), nullptr);
  EXPECT_EQ(cache.rounds_started(), 1u);

  // A later need asks again, for only what did not answer, and waits.
  ProbeWait need(clock, base::kNoDeadline);
  {
    std::jthread step([&] { got = cache.get(std::nullopt, kPythonNeeds, &need); });
    EXPECT_EQ(rounds.asked(2), (std::vector<std::vector<RuntimeEntry>>{kAllRuntimeEntries,
                                                                       {RuntimeEntry::kPython}}));
    rounds.let_one_end();
  }
  EXPECT_EQ(need.cut(), std::nullopt);
  EXPECT_NE(got.unanswered_probe(RuntimeEntry::kPython), nullptr);
  EXPECT_EQ(cache.rounds_started(), 2u);
}

// Through whole calls, with a python3 wrapper that never answers: each
// call waits for one round at most, however many of its steps need the
// runtimes; a call's time-out and its cancellation end that wait.
class RuntimeCalls : public Detection {
 protected:
  void TearDown() override {
    if (cache_) static_cast<void>(cache_->close(base::WaitBounds(base::kNoDeadline, {})));
    static_cast<void>(children_.end_all(std::chrono::seconds(30)));
  }

  // The cache under test: its rounds' limit, and how many rounds it began.
  void make_cache(std::chrono::milliseconds limit, base::ChildOps* ops = nullptr) {
    ProbeOptions options{{{"PATH", bin_.string()}}, limit};
    options.children = &children_;
    if (ops != nullptr) options.ops = ops;
    cache_.emplace(RuntimesCache::Ask(
        [this, detector = RuntimeDetector(options)](const auto& bin_dir, const auto& entries,
                                                    std::stop_token stop, const auto& answer) {
          ++rounds_;
          detector.ask_entries(bin_dir, entries, std::move(stop), answer);
        }));
    python_runtime::ManagedRuntimeOptions runtime;
    runtime.runtimes_cache = &*cache_;
    runtime.bin_dir = [] { return std::optional<fs::path>(); };
    services_.python = std::make_shared<python_runtime::ManagedPythonRuntime>(runtime);
    services_.runtimes_cache = &*cache_;
  }
  ToolResult call(std::string program, std::vector<std::string> args, double timeout = 120,
                  std::optional<std::stop_token> cancel = std::nullopt) {
    return run(
        RunProcessRequest{
            .args = std::move(args), .program = std::move(program), .timeout_secs = timeout},
        std::move(cancel));
  }
  // `request` in the test's folder, with the fakes first on its PATH.
  ToolResult run(RunProcessRequest request, std::optional<std::stop_token> cancel = std::nullopt) {
    if (request.cwd.empty()) request.cwd = dir_.path().string();
    request.env.insert(request.env.begin(), {"PATH", bin_.string() + ":/usr/bin:/bin"});
    return execute_run_process(request, services_, cancel, {});
  }
  // `request` with a time-out of 1 s on a fake clock, which moves by that
  // second once the call waits.
  ToolResult run_cut(RunProcessRequest request) {
    base::FakeClock clock;
    services_.clock = &clock;
    request.timeout_secs = 1;
    ToolResult result;
    {
      std::jthread running([&] { result = run(request); });
      EXPECT_TRUE(clock.await_blocked_waits(1));
      clock.advance(std::chrono::seconds(1));
    }
    services_.clock = &base::real_clock();
    return result;
  }

  base::ChildTable children_;
  std::atomic<int> rounds_{0};
  std::optional<RuntimesCache> cache_;
  ProcessServices services_;
};

class HangingPython : public RuntimeCalls {
 protected:
  void SetUp() override { fake("python3", "exec /bin/sleep 600"); }
};

TEST_F(HangingPython, EachCallWaitsForOneRoundAtMost) {
  const auto limit = std::chrono::milliseconds(300);
  make_cache(limit);
  const std::string unanswered =
      std::string(python_runtime::kBasePythonUnanswered) + ": python3 did not answer within 0.3 s";
  // The shell's environment and the Python step share the first round.
  EXPECT_EQ(call("python3", {"-c", "pass"}), ToolResult::error(unanswered));
  EXPECT_EQ(rounds_.load(), 1);
  // A later Python call asks again, once.
  EXPECT_EQ(call("python3", {"-c", "pass"}), ToolResult::error(unanswered));
  EXPECT_EQ(rounds_.load(), 2);
  // A command that needs no runtime asks nothing.
  EXPECT_EQ(text_of(call("/bin/echo", {"x"})), "x\n");
  EXPECT_TRUE(call("node", {"missing.js"}).is_error);  // no bun here: run as it is
  EXPECT_EQ(rounds_.load(), 2);
}

TEST_F(HangingPython, ACallsTimeOutEndsItsWait) {
  make_cache(kFarLimit);
  EXPECT_EQ(call("python3", {"-c", "pass"}, 0.5),
            ToolResult::error("Command timed out after 0.5s: " +
                              std::string(python_runtime::kBasePythonAsking)));
  // A command that needs none of the runtimes runs once its time-out ends
  // its wait for the first round.
  EXPECT_EQ(text_of(call("/bin/echo", {"x"}, 0.5)), "x\n");
}

TEST_F(HangingPython, ACancelEndsItsWait) {
  make_cache(kFarLimit);
  base::FakeClock clock;
  services_.clock = &clock;
  std::stop_source cancel;
  ToolResult result;
  {
    std::jthread running([&] {
      result = call("python3", {"-c", "pass"}, 120, cancel.get_token());
    });
    ASSERT_TRUE(clock.await_blocked_waits(1));
    cancel.request_stop();
  }
  EXPECT_EQ(result, ToolResult::error("Command cancelled"));
}

// A bun that answers only after the call's own time-out: the call answers
// that time-out, naming what it waited for, and runs neither bun nor the
// program it was given; once bun has answered, the call runs bun.
TEST_F(RuntimeCalls, ACallWhoseWaitForBunIsCutRunsNothing) {
  const fs::path go = dir_ / "go";
  const fs::path ran = dir_ / "ran";
  fake("bun", "if [ \"$1\" = --version ]; then\n  while [ ! -e '" + go.string() +
                  "' ]; do /bin/sleep 0.01; done\n  echo 1.1.38; exit 0\nfi\necho \"bun $*\"\n");
  for (const char* name : {"node", "npm"}) {
    // Absent to the probes; a trace when it runs.
    fake(name, std::string("[ \"$1\" = --version ] && exit 1\necho ") + name + " >> '" +
                   ran.string() + "'");
  }
  make_cache(kFarLimit);
  base::FakeClock clock;
  services_.clock = &clock;
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string bun_ran;
  };
  const Case cases[] = {
      {"node script", "node", {"a.js"}, "bun run a.js"},
      {"npm install", "npm", {"install", "lodash"}, "bun add lodash"},
  };
  for (const Case& c : cases) {
    ToolResult result;
    {
      std::jthread running([&] { result = call(c.program, c.args, 1); });
      ASSERT_TRUE(clock.await_blocked_waits(1)) << c.name;
      clock.advance(std::chrono::seconds(1));
    }
    EXPECT_EQ(result, ToolResult::error("Command timed out after 1s: " + std::string(kBunAsking)))
        << c.name;
  }
  EXPECT_FALSE(fs::exists(ran)) << test::read_file(ran);
  test::write_file(go, "");
  for (const Case& c : cases) {
    const ToolResult result = call(c.program, c.args, 1);
    std::string given = c.program;
    for (const auto& arg : c.args) given += " " + arg;
    EXPECT_EQ(text_of(result),
              "Tessaron normalized `" + given + "` to `" + c.bun_ran + "`.\n\n" + c.bun_ran + "\n")
        << c.name;
  }
  EXPECT_FALSE(fs::exists(ran));
}

// The step that needs Python waits for Python alone: a node that never
// answers holds no Python call, and after the stop a need of what never
// answered finds its wait cut, not the runtime absent.
TEST_F(RuntimeCalls, EachAnswerCountsAsItComes) {
  fake("node", "exec /bin/sleep 600");
  fake_python("python3", "3.12.4");
  fake("uv", "echo 'uv 0.5.1'");
  make_cache(kFarLimit);
  ProbeWait python_step(base::real_clock(), base::deadline_after(base::real_clock(), kFarLimit));
  const DetectedRuntimes got = cache_->get(std::nullopt, kPythonNeeds, &python_step);
  EXPECT_EQ(python_step.cut(), std::nullopt);
  ASSERT_TRUE(got.python);
  EXPECT_EQ(got.python->version, "3.12.4");
  EXPECT_EQ(got.uv, (RuntimeInfo{"uv", "0.5.1", false}));
  EXPECT_TRUE(got.asking.contains(RuntimeEntry::kNode));
  EXPECT_EQ(python_runtime::base_python_runtime(got).value()->version, "3.12.4");

  static_cast<void>(cache_->close(base::WaitBounds(base::kNoDeadline, {})));
  EXPECT_EQ(cache_->rounds_running(), 0u);
  const RuntimeEntry node[] = {RuntimeEntry::kNode};
  ProbeWait later(base::real_clock(), base::kNoDeadline);
  EXPECT_TRUE(cache_->get(std::nullopt, node, &later).asking.contains(RuntimeEntry::kNode));
  EXPECT_EQ(later.cut(), base::WaitStatus::Cancelled);
  EXPECT_EQ(cache_->rounds_started(), 1u);
}

// A wrapper that starts the real program in the background and exits: its
// answer comes after it has exited, and is read.
TEST_F(Detection, AWrapperThatBackgroundsTheProgramIsReadToItsAnswer) {
  // The real program answers only once the wrapper is well gone.
  const std::string json =
      "{\"executable\": \"" + (bin_ / "python3").string() + "\", \"version\": \"3.12.4\"}";
  fake("python3", "(/bin/sleep 0.3; printf '%s\\n' '" + json + "') &\nexit 0\n");
  fake("uv", "(/bin/sleep 0.3; echo 'uv 0.5.1') &\nexit 0\n");
  const auto d = detector();
  const auto python = d.detect_python();
  ASSERT_TRUE(python.found);
  EXPECT_EQ(python.found->version, "3.12.4");
  EXPECT_EQ(d.detect_uv(), (RuntimeProbe{RuntimeInfo{"uv", "0.5.1", false}}));
}

// What a probe the kernel cannot end looks like from here (stuck on a mount
// that never answers: SIGKILL is pending, its exit never comes): its exit
// is never reported and a wait for it blocks until the test lets it go.
// Its polls begin once `ready` exists, so that its limit passes only once
// it runs.
class UnendingProbes : public base::ChildOps {
 public:
  explicit UnendingProbes(fs::path ready) : ready_(std::move(ready)) {}
  ~UnendingProbes() override {
    std::unique_lock lock(mu_);
    released_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return blocked_ == 0; });
  }
  int poll(pollfd* fds, nfds_t count, int timeout_ms) override {
    static_cast<void>(test::eventually([&] { return fs::exists(ready_); }));
    std::vector<int> hidden(count, -1);
    for (nfds_t i = 0; i < count; ++i) {
      if (is_pidfd(fds[i].fd)) std::swap(hidden[i], fds[i].fd);
    }
    const int ready = base::ChildOps::poll(fds, count, timeout_ms);
    for (nfds_t i = 0; i < count; ++i) {
      if (hidden[i] >= 0) fds[i].fd = hidden[i];
    }
    return ready;
  }
  int waitid(idtype_t type, id_t id, siginfo_t* info, int options) override {
    if ((options & WNOHANG) != 0) {
      info->si_pid = 0;
      return 0;
    }
    std::unique_lock lock(mu_);
    ++blocked_;
    changed_.wait(lock, [&] { return released_; });
    --blocked_;
    changed_.notify_all();
    errno = EINTR;
    static_cast<void>(type);
    static_cast<void>(id);
    return -1;
  }

 private:
  static bool is_pidfd(int fd) {
    if (fd < 0) return false;
    std::error_code ec;
    const auto target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    return !ec && target.string() == "anon_inode:[pidfd]";
  }

  fs::path ready_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool released_ = false;
  int blocked_ = 0;
};

// A probe that SIGKILL cannot end holds its round to its limit and no
// longer: it is named as not answering, its round's thread ends, and it is
// reaped once it exits, by nobody who waits.
TEST_F(RuntimeCalls, AProbeTheKernelCannotEndHoldsNobodyPastItsLimit) {
  const fs::path pid_file = dir_ / "python3.pid";
  fake("python3", "echo $$ > '" + pid_file.string() + ".part'\n/bin/mv '" + pid_file.string() +
                      ".part' '" + pid_file.string() + "'\nexec /bin/sleep 600\n");
  UnendingProbes ops(pid_file);
  const auto limit = std::chrono::milliseconds(300);
  ProbeOptions options{{{"PATH", bin_.string()}}, limit, &ops};
  options.children = &children_;
  cache_.emplace(RuntimeDetector(options));
  // Far beyond the limit, on any machine: a round held by its probe would
  // keep this wait to its end.
  ProbeWait wait(base::real_clock(), base::deadline_after(base::real_clock(), kFarLimit));
  const DetectedRuntimes got = cache_->get(std::nullopt, kPythonNeeds, &wait);
  EXPECT_EQ(wait.cut(), std::nullopt);
  EXPECT_EQ(got.unanswered,
            (std::map<RuntimeEntry, UnansweredProbe>{{RuntimeEntry::kPython, {"python3", limit}}}));
  EXPECT_TRUE(test::eventually([&] { return cache_->rounds_running() == 0; }));
  const pid_t pid = std::stoi(test::read_file(pid_file));
  EXPECT_TRUE(test::eventually([&] { return test::process_gone(pid); }))
      << "the probe " << pid << " was not reaped once it could end";
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// A probe, or a child its wrapper left behind, that writes without end:
// answered as not answering at its limit, and nothing of it left running.
// (What a wait keeps of such output is bounded: Spawn's tests; the memory
// it takes is not asserted here, since freed buffers an allocator holds
// back, as AddressSanitizer's does, grow with how much a machine reads.)
TEST_F(Detection, AProbeThatWritesWithoutEndIsAnsweredAtItsLimit) {
  const auto limit = std::chrono::milliseconds(1000);
  const fs::path pid_file = dir_ / "writer.pid";
  // The writer's id is in place before anything is written.
  const std::string leave_writer = "/usr/bin/yes x &\necho $! > '" + pid_file.string() +
                                   ".part'\n/bin/mv '" + pid_file.string() + ".part' '" +
                                   pid_file.string() + "'\nexit 0\n";
  const std::string become_writer = "echo $$ > '" + pid_file.string() + ".part'\n/bin/mv '" +
                                    pid_file.string() + ".part' '" + pid_file.string() +
                                    "'\nexec /usr/bin/yes x\n";
  struct Case {
    const char* name;
    const char* program;
    std::string body;
    std::function<RuntimeProbe(const RuntimeDetector&)> detect;
  };
  const Case cases[] = {
      {"a bun wrapper leaving a writer behind", "bun",
       "if [ \"$1\" = --version ]; then\n" + leave_writer + "fi\n",
       [](const RuntimeDetector& d) { return d.detect_bun(); }},
      {"a python3 wrapper leaving a writer behind", "python3", leave_writer,
       [](const RuntimeDetector& d) { return d.detect_python(); }},
      {"a probe that writes without end", "uv", become_writer,
       [](const RuntimeDetector& d) { return d.detect_uv(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(pid_file);
    fake(c.program, c.body);
    const auto start = std::chrono::steady_clock::now();
    const RuntimeProbe got = c.detect(detector(limit));
    // Its limit and the end's grace, by a margin no loaded machine crosses.
    EXPECT_LT(std::chrono::steady_clock::now() - start, limit + std::chrono::seconds(30));
    EXPECT_EQ(got, (RuntimeProbe{std::nullopt, UnansweredProbe{c.program, limit}}));
    ASSERT_TRUE(fs::exists(pid_file));
    const pid_t writer = std::stoi(test::read_file(pid_file));
    EXPECT_TRUE(test::eventually([&] { return test::process_gone(writer); }))
        << "the writer " << writer << " outlived its probe";
    ::kill(writer, SIGKILL);
    fs::remove(bin_ / c.program);
  }
}

// Kills that never land: what a probe stuck in the kernel (on a mount that
// never answers) looks like from here. Its process lives on for real until
// the test ends it.
class SwallowedKills : public base::ChildOps {
 public:
  // With `exec_never_answers`, each child blocks for good before its exec
  // (as one whose program or PATH entry lies on such a mount).
  explicit SwallowedKills(bool exec_never_answers = false)
      : exec_never_answers_(exec_never_answers) {}
  int kill(pid_t pid, int) override {
    std::lock_guard lock(mu_);
    if (pid > 0) asked_.insert(pid);
    return 0;
  }
  int execve(const char* path, char* const argv[], char* const envp[]) override {
    if (!exec_never_answers_) return base::ChildOps::execve(path, argv, envp);
    for (;;) ::pause();
  }
  // The children it was asked to kill.
  std::set<pid_t> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  const bool exec_never_answers_;
  mutable std::mutex mu_;
  std::set<pid_t> asked_;
};

// A probe that cannot be ended is asked once: while it lives, every call
// that needs its entry answers at once with the reason, and no call starts
// another; once it has ended, the entry is asked again.
TEST_F(RuntimeCalls, AProbeTheKernelCannotEndIsAskedOnceWhileItLives) {
  const fs::path pid_file = dir_ / "python3.pid";
  fake("python3", "echo $$ > '" + pid_file.string() + ".part'\n/bin/mv '" + pid_file.string() +
                      ".part' '" + pid_file.string() + "'\nexec /bin/sleep 600\n");
  SwallowedKills ops;
  const auto limit = std::chrono::milliseconds(300);
  make_cache(limit, &ops);
  const ToolResult unanswered = ToolResult::error(
      std::string(python_runtime::kBasePythonUnanswered) + ": python3 did not answer within 0.3 s");
  EXPECT_EQ(call("python3", {"-c", "pass"}), unanswered);
  const pid_t stuck = std::stoi(test::read_file(pid_file));
  ASSERT_FALSE(test::process_gone(stuck));
  EXPECT_EQ(children_.size(), 1u);
  const std::size_t descriptors = open_descriptors();
  for (int i = 0; i < 30; ++i) EXPECT_EQ(call("python3", {"-c", "pass"}), unanswered) << i;
  EXPECT_EQ(rounds_.load(), 1);
  EXPECT_EQ(children_.size(), 1u);
  EXPECT_EQ(open_descriptors(), descriptors);

  ::kill(stuck, SIGKILL);
  ASSERT_TRUE(test::eventually([&] { return children_.size() == 0; }));
  EXPECT_EQ(call("python3", {"-c", "pass"}), unanswered);
  EXPECT_EQ(rounds_.load(), 2);
}

// The same for a probe whose start is cut at its limit before its exec,
// its child left to the reaper: while that child lives no call starts
// another; once it has ended, the entry is asked again.
TEST_F(RuntimeCalls, AProbeStuckBeforeItsExecIsAskedOnceWhileItLives) {
  fake_python("python3", "3.12.4");
  SwallowedKills ops(/*exec_never_answers=*/true);
  make_cache(std::chrono::milliseconds(300), &ops);
  const ToolResult unanswered = ToolResult::error(
      std::string(python_runtime::kBasePythonUnanswered) + ": python3 did not answer within 0.3 s");
  EXPECT_EQ(call("python3", {"-c", "pass"}), unanswered);
  const std::size_t stuck = children_.size();
  ASSERT_GE(stuck, 1u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(call("python3", {"-c", "pass"}), unanswered) << i;
  EXPECT_EQ(rounds_.load(), 1);
  EXPECT_EQ(children_.size(), stuck);

  for (const pid_t pid : ops.asked()) ::kill(pid, SIGKILL);
  ASSERT_TRUE(test::eventually([&] { return children_.size() == 0; }));
  EXPECT_EQ(call("python3", {"-c", "pass"}), unanswered);
  EXPECT_EQ(rounds_.load(), 2);
  for (const pid_t pid : ops.asked()) ::kill(pid, SIGKILL);
}

// With a workspace venv, an ordinary command's environment is the base
// Python's to decide: while its answer is late, a call whose time-out comes
// first runs the command without the venv and says so, and once it has
// come the command runs in the venv.
TEST_F(RuntimeCalls, TheShellsEnvironmentWaitsForALatePython) {
  const fs::path go = dir_ / "go";
  const fs::path ran = dir_ / "ran";
  const std::string json =
      "{\"executable\": \"" + (bin_ / "python3").string() + "\", \"version\": \"3.12.4\"}";
  fake("python3", "while [ ! -e '" + go.string() +
                      "' ]; do /bin/sleep 0.01; done\nprintf '%s\\n' '" + json + "'\n");
  const fs::path ws = dir_ / "ws";
  fake("python", "exit 0", ws / ".venv" / "bin");
  test::write_file(ws / ".venv" / "pyvenv.cfg", "version = 3.12.4\n");
  make_cache(kFarLimit);
  const std::string script = "echo VE=$VIRTUAL_ENV | tee -a '" + ran.string() + "'";
  // The terminal's shell is SHELL's path, or, with no SHELL, a name found
  // on PATH: that search is part of the start, bounded as the exec is, and
  // so still has its time once the wait for the Python took the call's.
  const FixedRuntimeEnv with_shell{{"SHELL", "/bin/sh"}, {"PATH", "/usr/bin:/bin"}};
  const FixedRuntimeEnv without_shell{{"PATH", "/usr/bin:/bin"}};
  struct Case {
    const char* name;
    RunProcessRequest request;
    const RuntimeEnv* runtime_env;
  };
  const Case cases[] = {
      {"direct", {.args = {"-c", script}, .workspace = ws.string(), .program = "sh"}, &with_shell},
      {"terminal, SHELL set",
       {.args = {script}, .workspace = ws.string(), .terminal = true},
       &with_shell},
      {"terminal, no SHELL",
       {.args = {script}, .workspace = ws.string(), .terminal = true},
       &without_shell},
  };
  for (const Case& c : cases) {
    services_.runtime_env = c.runtime_env;
    EXPECT_EQ(run_cut(c.request),
              ToolResult::text("Tessaron " + std::string(python_runtime::kShellPythonAsking) +
                               ".\n\nVE=\n"))
        << c.name;
  }
  EXPECT_EQ(test::read_file(ran), "VE=\nVE=\nVE=\n");
  test::write_file(go, "");
  for (const Case& c : cases) {
    services_.runtime_env = c.runtime_env;
    EXPECT_EQ(text_of(run(c.request)), "VE=" + (ws / ".venv").string() + "\n") << c.name;
  }
}

// A base Python that did not answer within its limit is not known absent:
// the next call whose environment depends on it asks it again (and runs
// without the venv, saying so, while it still does not answer), and once
// it answers the command runs in the workspace's venv.
TEST_F(RuntimeCalls, TheShellsEnvironmentAsksAgainAPythonThatDidNotAnswer) {
  const fs::path go = dir_ / "go";
  const std::string json =
      "{\"executable\": \"" + (bin_ / "python3").string() + "\", \"version\": \"3.12.4\"}";
  fake("python3",
       "[ -e '" + go.string() + "' ] || exec /bin/sleep 600\nprintf '%s\\n' '" + json + "'\n");
  const fs::path ws = dir_ / "ws";
  fake("python", "exit 0", ws / ".venv" / "bin");
  test::write_file(ws / ".venv" / "pyvenv.cfg", "version = 3.12.4\n");
  make_cache(std::chrono::milliseconds(300));
  const RunProcessRequest echo{
      .args = {"echo VE=$VIRTUAL_ENV"}, .workspace = ws.string(), .terminal = true};
  const ToolResult unanswered =
      ToolResult::text("Tessaron " + std::string(python_runtime::kShellPythonUnanswered) +
                       ": python3 did not answer within 0.3 s.\n\nVE=\n");
  EXPECT_EQ(run(echo), unanswered);
  EXPECT_EQ(rounds_.load(), 1);
  EXPECT_EQ(run(echo), unanswered);
  EXPECT_EQ(rounds_.load(), 2);
  test::write_file(go, "");
  EXPECT_EQ(text_of(run(echo)), "VE=" + (ws / ".venv").string() + "\n");
  EXPECT_EQ(rounds_.load(), 3);
}

// A base Python slower than the answer limit: the calls that need it stop
// waiting at the limit and run without the venv (saying so), while its one
// probe goes on in the background; no call starts another, and once it has
// answered the commands run in the venv.
TEST_F(RuntimeCalls, ASlowPythonIsLearnedByOneProbeInTheBackground) {
  const fs::path go = dir_ / "go";
  const std::string json =
      "{\"executable\": \"" + (bin_ / "python3").string() + "\", \"version\": \"3.12.4\"}";
  fake("python3", "while [ ! -e '" + go.string() +
                      "' ]; do /bin/sleep 0.01; done\nprintf '%s\\n' '" + json + "'\n");
  const fs::path ws = dir_ / "ws";
  fake("python", "exit 0", ws / ".venv" / "bin");
  test::write_file(ws / ".venv" / "pyvenv.cfg", "version = 3.12.4\n");
  make_cache(kFarLimit);
  cache_->answer_within(std::chrono::milliseconds(300));
  const RunProcessRequest echo{
      .args = {"echo VE=$VIRTUAL_ENV"}, .workspace = ws.string(), .terminal = true};
  const ToolResult without =
      ToolResult::text("Tessaron " + std::string(python_runtime::kShellPythonUnanswered) +
                       ": python3 did not answer within 0.3 s.\n\nVE=\n");
  EXPECT_EQ(run(echo), without);
  EXPECT_EQ(run(echo), without);
  EXPECT_EQ(rounds_.load(), 1);
  test::write_file(go, "");
  EXPECT_TRUE(test::eventually(
      [&] { return text_of(run(echo)) == "VE=" + (ws / ".venv").string() + "\n"; }));
  EXPECT_EQ(rounds_.load(), 1);
}

// uv answering late: a step that ends before it makes an environment gives
// its own reason at once; one that makes an environment waits for uv, and
// a time-out that comes first names uv.
TEST_F(RuntimeCalls, ACallWaitsForUvOnlyWhereItMakesAnEnvironment) {
  const fs::path go = dir_ / "go";
  fake_python("python3", "3.12.4");
  fake("uv", "if [ \"$1\" = --version ]; then\n  while [ ! -e '" + go.string() +
                 "' ]; do /bin/sleep 0.01; done\n  echo 'uv 0.5.1'\nfi\n");
  make_cache(kFarLimit);
  // Python has answered before any call.
  static_cast<void>(cache_->get(std::nullopt, kBasePythonEntries));
  const fs::path scratch = dir_ / "scratch" / "s1";
  fs::create_directories(scratch);
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"uv pip install", "uv", {"pip", "install", "x"}},
      {"pip install", "pip", {"install", "x"}},
      {"uv run", "uv", {"run", "x.py"}},
  };
  for (const Case& c : cases) {
    // No runtime host directory: nothing is made, so uv is not waited for.
    EXPECT_EQ(run({.args = c.args, .program = c.program, .timeout_secs = 1}),
              ToolResult::error(std::string(python_runtime::kNoIsolatedEnvironment)))
        << c.name;
    EXPECT_EQ(
        run_cut({.args = c.args, .runtime_cwd = scratch.string(), .program = c.program}),
        ToolResult::error("Command timed out after 1s: " + std::string(python_runtime::kUvAsking)))
        << c.name;
  }
  EXPECT_FALSE(fs::exists(scratch / ".tessaron"));
  test::write_file(go, "");
}

// A uv whose lock hangs, or writes without end: the run that needs the
// environment answers at its own time-out, and at once to its cancel, with
// uv and its group ended; nothing is left running.
TEST_F(RuntimeCalls, AUvThatHangsOrFloodsHoldsNoCallPastItsBounds) {
  fake_python("python3", "3.12.4");
  // The system's uv is started by its name, found on the runtime's PATH.
  const std::string path = bin_.string() + ":/usr/bin:/bin";
  const test::ScopedEnv on_path("PATH", path.c_str());
  const fs::path pids = dir_ / "uv-pids";
  struct Case {
    const char* name;
    const char* lock;  // what `uv lock` does
    bool cancel;
  };
  const Case cases[] = {
      {"hangs, time-out", "exec /bin/sleep 600", false},
      {"floods, time-out", "exec yes x", false},
      {"hangs, cancel", "exec /bin/sleep 600", true},
  };
  // The pid is put at its name whole, so a uv ended before it wrote one
  // leaves none, not an empty file.
  const fs::path pids_part = dir_ / "uv-pids.part";
  // The pid the uv that took the call's time-out wrote, where it ran at all.
  const auto written_pid = [&]() -> std::optional<pid_t> {
    if (!fs::exists(pids)) return std::nullopt;
    return static_cast<pid_t>(std::stoi(test::read_file(pids)));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake("uv", "if [ \"$1\" = --version ]; then echo 'uv 0.5.1'; exit 0; fi\necho $$ >'" +
                   pids_part.string() + "' && mv '" + pids_part.string() + "' '" + pids.string() +
                   "'\n" + c.lock + "\n");
    // A time-out that came before uv was reached is tried again, longer.
    for (const double limit : {0.5, 4.0, 30.0}) {
      fs::remove(pids);
      make_cache(kFarLimit);
      const fs::path scratch = dir_ / "scratch" / (std::string(c.name) + std::to_string(limit));
      fs::create_directories(scratch);
      std::stop_source cancel;
      const auto start = std::chrono::steady_clock::now();
      ToolResult result;
      {
        std::jthread running([&] {
          result = run({.args = {"-c", "pass"},
                        .runtime_cwd = scratch.string(),
                        .program = "python3",
                        .timeout_secs = c.cancel ? 600 : limit},
                       cancel.get_token());
        });
        if (c.cancel) {
          ASSERT_TRUE(test::eventually([&] { return fs::exists(pids); }));
          cancel.request_stop();
        }
      }
      // Ten minutes without its end; a margin no loaded machine crosses.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(90));
      ASSERT_TRUE(result.is_error);
      const std::optional<pid_t> uv = written_pid();
      static_cast<void>(cache_->close(base::WaitBounds(base::kNoDeadline, {})));
      if (!uv && !c.cancel && limit < 30.0) continue;
      if (c.cancel) {
        EXPECT_EQ(text_of(result), "Command cancelled");
      } else {
        EXPECT_TRUE(text_of(result).starts_with("Command timed out after ")) << text_of(result);
        EXPECT_TRUE(text_of(result).ends_with(" failed: timed out")) << text_of(result);
      }
      ASSERT_TRUE(uv) << "uv lock never ran";
      EXPECT_TRUE(test::eventually([pid = *uv] { return test::process_gone(pid); }))
          << "uv outlived its call";
      ::kill(*uv, SIGKILL);
      break;
    }
  }
}

// A call that needs the environment another call is still preparing waits
// for it within its own time-out, not the other call's.
TEST_F(RuntimeCalls, ACallWaitsForAnotherCallsPreparationWithinItsOwnTimeOut) {
  fake_python("python3", "3.12.4");
  const std::string path = bin_.string() + ":/usr/bin:/bin";
  const test::ScopedEnv on_path("PATH", path.c_str());
  const fs::path locking = dir_ / "locking";
  const fs::path gate = dir_ / "gate";
  fake("uv", "if [ \"$1\" = --version ]; then echo 'uv 0.5.1'; exit 0; fi\n: >'" +
                 locking.string() + "'\nwhile [ ! -e '" + gate.string() +
                 "' ]; do /bin/sleep 0.01; done\nexit 1\n");
  make_cache(kFarLimit);
  const fs::path scratch = dir_ / "scratch" / "s1";
  fs::create_directories(scratch);
  const RunProcessRequest python{
      .args = {"-c", "pass"}, .runtime_cwd = scratch.string(), .program = "python3"};
  std::jthread first([&] { static_cast<void>(run(python)); });
  ASSERT_TRUE(test::eventually([&] { return fs::exists(locking); }));
  RunProcessRequest second = python;
  second.timeout_secs = 0.5;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(second), ToolResult::error("Command timed out after 0.5s: " +
                                           std::string(python_runtime::kEnvironmentBusy)));
  // The first call's time-out is two minutes; a margin no loaded machine crosses.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  test::write_file(gate, "");
}

TEST(RealRuntimes, SystemPythonNodeAndRipgrep) {
  const RuntimeDetector d(ProbeOptions{{{"PATH", "/usr/bin:/bin"}}, kFarLimit});
  const auto python = d.detect_python().found;
  ASSERT_TRUE(python);
  EXPECT_EQ(python->path, fs::canonical("/usr/bin/python3").string());
  EXPECT_TRUE(python->version.starts_with("3.")) << python->version;

  auto node_answer = base::run_and_collect({.program = "/usr/bin/node", .args = {"--version"}},
                                           test::helper_limit());
  ASSERT_TRUE(node_answer);
  const auto node = d.detect_node().found;
  ASSERT_TRUE(node);
  EXPECT_EQ(node->version, base::trim_unicode(node_answer->out));
  EXPECT_TRUE(node->version.starts_with("v"));

  const auto rg = d.probe("rg", {"--version"}).found;
  ASSERT_TRUE(rg);
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(rg->version[0]))) << rg->version;
}

TEST(InferBinDir, TheDirectoryOfTheRunningExecutable) {
  const auto dir = infer_bin_dir();
  ASSERT_TRUE(dir);
  EXPECT_TRUE(fs::exists(*dir / "tools_test"));
}

}  // namespace process_runtime_detect_test
}  // namespace tessaron::tools::process
