/*
 * Runs execute_run_process end to end against fake executables and scripted services, then reads
 * back what reached the child. The fixture puts a fake uv first on PATH, which logs its index and
 * arguments and then fails, sleeps or succeeds depending on the index URL. ScriptedIndex supplies
 * the policy and collects the result of attempts, and a recording sink holds the log lines, so a
 * test can match runs, records and log for the same command. These stores grow until cleared, so
 * table tests reset the ones they compare before each row. The last two tests call small helpers
 * directly.
 */
#include "tools/process/pipeline.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"
#include "tools/process/bun_rewrite.h"
#include "tools/process/process_log.h"
#include "tools/process/run_fixture.h"
#include "tools/process/target.h"

namespace tessaron::tools::process {
namespace process_pipeline_test {

using std::chrono::milliseconds;
using test::text_of;
using Kind = PythonPackageCommandKind;

// An index service answering from a script and remembering every record.
class ScriptedIndex : public PackageIndexService {
 public:
  struct Record {
    std::string base_dir;
    Kind kind;
    std::string source_id;
    std::string index_url;
    bool success;
    std::optional<std::string> failure_class;
    bool operator==(const Record&) const = default;
  };

  // Left empty, the service has no policy for the command; a policy present but without candidates
  // is a separate case with its own row below.
  std::optional<PythonPackageCommandPolicy> policy;
  int resolutions = 0;
  std::vector<Record> records;

  std::optional<Kind> classify_python_package_process(
      std::string_view program, const std::vector<std::string>& args) const override {
    // The empty check has to come first because args[0] is read right after it.
    if (program != "uv" || args.empty()) return std::nullopt;
    if (args[0] == "pip") {
      return args.size() > 1 && args[1] == "install" ? std::optional(Kind::kInstall) : std::nullopt;
    }
    if (args[0] == "sync" || args[0] == "lock" || args[0] == "add") return Kind::kLock;
    // Classified, yet expected not to resolve a policy: only install and lock commands do.
    if (args[0] == "run") return Kind::kRuntimeExec;
    return std::nullopt;
  }

  std::optional<PythonPackageCommandPolicy> resolve_python_package_policy(
      const std::string&, const std::optional<std::string>&, Kind kind, std::stop_token) override {
    ++resolutions;
    // Stamps the kind of the current command on the scripted policy, so tests need not fill it in.
    if (policy) policy->kind = kind;
    return policy;
  }

  std::optional<std::string> classify_uv_failure(std::string_view output) const override {
    // The first matching text wins, so a resolver failure counts as semantic even if network
    // errors appear in the same output. The fake uv prints the first two texts itself, but never
    // the third.
    if (output.find("no solution found") != std::string_view::npos) return "semantic";
    if (output.find("dns error") != std::string_view::npos) return "dns";
    if (output.find("timed out") != std::string_view::npos) return "timeout";
    return std::nullopt;
  }

  void record_python_package_command_result(
      const std::string& base_dir, const std::optional<std::string>&, Kind kind,
      const std::string& source_id, const std::string& index_url, bool success,
      const std::optional<std::string>& failure_class) override {
    records.push_back({base_dir, kind, source_id, index_url, success, failure_class});
  }
};

PackageIndexCandidate candidate(std::string id) {
  return {.id = id, .index_url = "https://" + id + ".example/simple"};
}

class Pipeline : public ::testing::Test, protected test::RunFixture {
 protected:
  Pipeline() {
    bin_ = dir().path() / "bin";
    // Set before the script is written, because the script text contains this path. The script
    // logs before it looks at the index, so runs that fail or get killed are counted too.
    uv_log_ = dir().path() / "uv.log";
    // The index's host says how the fake uv behaves.
    tessaron::test::write_fake_executable(bin_, "uv",
                                          R"(
echo "index=$UV_DEFAULT_INDEX args=$*" >> ")" +
                                              uv_log_.string() + R"("
case "$UV_DEFAULT_INDEX" in
  *dns*) echo "dns error: name or service not known" >&2; exit 2 ;;
  *slow*) sleep 30 ;;
  *missing*) echo "no solution found" >&2; exit 1 ;;
esac
echo "done via $UV_DEFAULT_INDEX")");
    const char* path = std::getenv("PATH");
    // The fake directory goes first so that its uv is found before a real one; the rest of PATH
    // stays because the scripts need tools such as sleep.
    const EnvPairs with_bin = {{"PATH", bin_.string() + ":" + (path ? path : "/usr/bin:/bin")}};
    // Nothing is created at /managed. It only has to show up as the `--python` value in the logged
    // arguments.
    python().set_context("/managed/bin/python", std::filesystem::path("/managed"), with_bin);
    python().shell_env = with_bin;
    services().package_index = index_;
    // No Bun by default, so a node command is rewritten only in a test that sets one.
    services().runtimes = DetectedRuntimes{};
  }

  // The default timeout of 20 seconds is shorter than the 30-second sleep of the slow index.
  RunProcessRequest uv(std::vector<std::string> args, double timeout = 20) {
    return {.args = std::move(args), .cwd = cwd(), .program = "uv", .timeout_secs = timeout};
  }

  ToolResult run(const RunProcessRequest& request,
                 std::optional<std::stop_token> cancel = std::nullopt) {
    return execute_run_process(request, services(), cancel, {});
  }

  std::vector<std::string> uv_runs() const {
    std::vector<std::string> lines;
    std::string text = tessaron::test::read_file(uv_log_);
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\n', start);
      // On a last line without a line feed, end is npos and substr takes what is left.
      lines.push_back(text.substr(start, end - start));
      // Jumping to the size ends the loop; npos + 1 would wrap to 0 and start over forever.
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }

  std::vector<base::log::Line> index_lines() const {
    std::vector<base::log::Line> out;
    // Drops other messages logged under the same target and keeps the order they were logged in.
    for (auto& line : sink_->lines_of(kRunProcessLogTarget)) {
      if (line.message.starts_with("python-package:")) out.push_back(line);
    }
    return out;
  }

  std::filesystem::path bin_;
  std::filesystem::path uv_log_;
  // Shared with the services, so a policy set in a test body takes effect although the constructor
  // has already run.
  std::shared_ptr<ScriptedIndex> index_ = std::make_shared<ScriptedIndex>();
  std::shared_ptr<base::log::RecordingSink> sink_ = std::make_shared<base::log::RecordingSink>();
  // Declared after sink_ because members are built in this order and destroyed in reverse: the
  // sink exists before it is installed and is still held when the scope ends.
  base::log::ScopedSink scoped_{sink_};
};

std::string field(const base::log::Line& line, std::string_view name) {
  for (const auto& f : line.fields) {
    if (f.name == name) return f.value;
  }
  // Tells a missing field apart from one logged with an empty value.
  return "<absent>";
}

TEST_F(Pipeline, InstallTriesTheNextIndexAfterANetworkFailure) {
  // The selected index is tried first and then the fallbacks in order: dns1 and dns2 fail with a
  // DNS error, good succeeds.
  index_->policy =
      PythonPackageCommandPolicy{.fallback_candidates = {candidate("dns2"), candidate("good")},
                                 .selected_source_id = "dns1",
                                 .selected_index_url = "https://u:pw@dns1.example/simple"};
  RunProcessRequest request = uv({"pip", "install", "requests"});
  // The policy's index must replace this value in every attempt.
  request.env = {{"UV_DEFAULT_INDEX", "https://caller.example/simple"}};
  const ToolResult result = run(request);

  // Only the last attempt's output is returned; the DNS errors of the first two do not appear.
  EXPECT_EQ(text_of(result), "done via https://good.example/simple\n");
  EXPECT_FALSE(result.is_error);
  // `--python` and the managed venv directory are inserted right after `pip install`, before the
  // caller's own arguments.
  const std::string argv = "args=pip install --python /managed requests";
  EXPECT_EQ(uv_runs(), (std::vector<std::string>{"index=https://u:pw@dns1.example/simple " + argv,
                                                 "index=https://dns2.example/simple " + argv,
                                                 "index=https://good.example/simple " + argv}));
  using Record = ScriptedIndex::Record;
  EXPECT_EQ(
      index_->records,
      (std::vector<Record>{
          {cwd(), Kind::kInstall, "dns1", "https://u:pw@dns1.example/simple", false, "dns"},
          {cwd(), Kind::kInstall, "dns2", "https://dns2.example/simple", false, "dns"},
          {cwd(), Kind::kInstall, "good", "https://good.example/simple", true, std::nullopt}}));

  const auto lines = index_lines();
  // Three attempts give five lines: each logs its selection, but only the two failed ones log a
  // result.
  ASSERT_EQ(lines.size(), 5u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"python-package:index-selected", "1"},
      {"python-package:index-result", "1"},
      {"python-package:index-selected", "2"},
      {"python-package:index-result", "2"},
      {"python-package:index-selected", "3"}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(lines[i].message, want[i].first) << i;
    EXPECT_EQ(field(lines[i], "attempt"), want[i].second) << i;
    EXPECT_EQ(field(lines[i], "max_attempts"), "3") << i;
    EXPECT_EQ(field(lines[i], "kind"), "Install") << i;
  }
  // The log masks user and password, while the child's environment and the record above carry the
  // full URL.
  EXPECT_EQ(field(lines[0], "index_url"), "https://***@dns1.example/simple");
  // The logged arguments are those of the caller, without the inserted `--python /managed`.
  EXPECT_EQ(field(lines[0], "args"), R"(["pip", "install", "requests"])");
  EXPECT_EQ(field(lines[1], "failure_class"), "dns");
  EXPECT_EQ(lines[1].level, base::log::Level::Warn);
}

TEST_F(Pipeline, WhenAttemptsStop) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    PythonPackageCommandPolicy policy;
    int runs;
    std::string first_index;
    std::string source_logged;
  };
  // `runs` is how often uv must start. A semantic failure ends the attempts although a working
  // fallback is left, and a lock command gets a single attempt even for a DNS error that an
  // install would retry. Without a selected URL the first fallback takes its place, and a selected
  // URL without an id is logged as `unknown`.
  const Case cases[] = {
      {"semantic failure is final",
       {"pip", "install", "nope"},
       {.fallback_candidates = {candidate("good")},
        .selected_source_id = "missing",
        .selected_index_url = "https://missing.example/simple"},
       1,
       "https://missing.example/simple",
       "missing"},
      {"lock runs once",
       {"sync"},
       {.fallback_candidates = {candidate("good")},
        .selected_source_id = "dns",
        .selected_index_url = "https://dns.example/simple"},
       1,
       "https://dns.example/simple",
       "dns"},
      {"last attempt is final",
       {"pip", "install", "x"},
       {.fallback_candidates = {candidate("dns2")},
        .selected_source_id = "dns1",
        .selected_index_url = "https://dns1.example/simple"},
       2,
       "https://dns1.example/simple",
       "dns1"},
      {"no selected URL starts with the first fallback",
       {"pip", "install", "x"},
       {.fallback_candidates = {candidate("good"), candidate("dns")}},
       1,
       "https://good.example/simple",
       "good"},
      {"selected URL without an id",
       {"pip", "install", "x"},
       {.selected_index_url = "https://good.example/simple"},
       1,
       "https://good.example/simple",
       "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log file is appended to and the sink keeps its lines, so runs of the previous row would
    // be counted in this one.
    std::filesystem::remove(uv_log_);
    sink_->clear();
    index_->policy = c.policy;
    run(uv(c.args));
    const auto runs = uv_runs();
    ASSERT_EQ(static_cast<int>(runs.size()), c.runs);
    EXPECT_TRUE(runs[0].starts_with("index=" + c.first_index + " ")) << runs[0];
    const auto lines = index_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(field(lines[0], "source_id"), c.source_logged);
    // This is the number of candidates and not of runs: the semantic row logs 2, one selected plus
    // one fallback, though uv starts once. A lock command logs 1 whatever its fallbacks.
    EXPECT_EQ(field(lines[0], "max_attempts"),
              c.args[0] == "sync" ? "1"
                                  : std::to_string(c.policy.fallback_candidates.size() +
                                                   (c.policy.selected_index_url ? 1 : 0)));
  }
}

TEST_F(Pipeline, WithoutIndexHandlingTheCommandRunsOnceAsGiven) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::optional<PythonPackageCommandPolicy> policy;
  };
  // In each row the pipeline has no index to impose, so the caller's own UV_DEFAULT_INDEX must
  // reach the child unchanged and no result may be recorded.
  const Case cases[] = {
      {"no policy", {"pip", "install", "x"}, std::nullopt},
      {"a policy without candidates", {"pip", "install", "x"}, PythonPackageCommandPolicy{}},
      {"not a package command", {"pip", "list"}, std::nullopt},
      {"runtime exec", {"run", "tool"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(uv_log_);
    index_->policy = c.policy;
    index_->records.clear();
    RunProcessRequest request = uv(c.args);
    request.env = {{"UV_DEFAULT_INDEX", "https://caller.example/simple"}};
    run(request);
    const auto runs = uv_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(runs[0].starts_with("index=https://caller.example/simple ")) << runs[0];
    EXPECT_TRUE(index_->records.empty());
  }
  // Not reset between rows, so this is the total for the table: the two `pip install` rows count,
  // `pip list` and `run` do not.
  EXPECT_EQ(index_->resolutions, 2) << "only install and lock commands resolve a policy";
}

TEST_F(Pipeline, ATimedOutInstallIsRetriedWithAFreshTimeOutACancelledOneIsNot) {
  index_->policy = PythonPackageCommandPolicy{.fallback_candidates = {candidate("good")},
                                              .selected_source_id = "slow",
                                              .selected_index_url = "https://slow.example/simple"};
  // The slow index uses up its whole 0.5 seconds. The second attempt can only succeed because it
  // gets 0.5 seconds of its own; with one budget for both, nothing would be left for it.
  const ToolResult retried = run(uv({"pip", "install", "x"}, 0.5));
  EXPECT_EQ(text_of(retried), "done via https://good.example/simple\n");
  EXPECT_EQ(uv_runs().size(), 2u);
  ASSERT_EQ(index_->records.size(), 2u);
  EXPECT_EQ(index_->records[0].failure_class, "timeout");

  std::filesystem::remove(uv_log_);
  std::stop_source stop;
  // Cancels after 300 ms, while the fake uv is in its long sleep and the 20-second timeout is
  // still far off. Declared after `stop`, so the thread is joined before the stop source it uses
  // goes away.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(milliseconds(300));
    stop.request_stop();
  });
  const ToolResult cancelled = run(uv({"pip", "install", "x"}), stop.get_token());
  EXPECT_EQ(cancelled, ToolResult::error("Command cancelled"));
  // The good fallback is still in the policy, so a second run here would mean that cancelling was
  // treated as a failure to retry.
  EXPECT_EQ(uv_runs().size(), 1u);
}

TEST_F(Pipeline, BunRewriteNoteGoesInFront) {
  const auto bun = tessaron::test::write_fake_executable(bin_, "bun", "echo \"bun $*\"");
  // The program that runs is this full path, while the note names it plain `bun`.
  services().runtimes = DetectedRuntimes{.bun = RuntimeInfo{bun.string(), "v1.1.0", false}};
  const ToolResult result = run({.args = {"app.js", "--flag"}, .cwd = cwd(), .program = "node"});
  const std::string note =
      build_bun_normalization_note("node", {"app.js", "--flag"}, {"run", "app.js", "--flag"});
  EXPECT_EQ(text_of(result), note + "\n\nbun run app.js --flag\n");

  // The directory does not exist, so the command fails, yet the note still has to stand in front
  // of the error text.
  const ToolResult missing = run({.args = {"app.js"}, .cwd = cwd() + "/nope", .program = "node"});
  EXPECT_TRUE(missing.is_error);
  EXPECT_TRUE(text_of(missing).starts_with(
      build_bun_normalization_note("node", {"app.js"}, {"run", "app.js"}) + "\n\nError: "));
}

TEST_F(Pipeline, NormalisationAndItsErrors) {
  struct Case {
    std::string name;
    RunProcessRequest request;
    std::string want;
    bool warned;
  };
  // In terminal mode a blank command and a missing one give different messages. In direct mode a
  // first argument equal to the program is dropped with a warning, so `sh sh -c "echo x"` runs as
  // `sh -c "echo x"`; with no program set, the first argument becomes the program and nothing is
  // warned about.
  const Case cases[] = {
      {"blank terminal command",
       {.args = {"   "}, .cwd = cwd(), .terminal = true},
       std::string(kTerminalRequiresNonEmpty),
       false},
      {"terminal needs one command",
       {.args = {}, .cwd = cwd(), .terminal = true},
       std::string(kTerminalRequiresCommand),
       false},
      {"direct without a program",
       {.args = {}, .cwd = cwd()},
       std::string(kDirectProgramRequired),
       false},
      {"program repeated as the first argument",
       {.args = {"sh", "-c", "echo x"}, .cwd = cwd(), .program = "sh"},
       "x\n",
       true},
      {"program inferred from the first argument",
       {.args = {"echo", "y"}, .cwd = cwd()},
       "y\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_->clear();
    EXPECT_EQ(text_of(run(c.request)), c.want);
    bool warned = false;
    for (const auto& line : sink_->lines_of(kRunProcessLogTarget)) {
      // Only the `sh` row may log this message, which is why the expected arguments below are
      // fixed.
      if (line.message != "run_process stripped duplicated executable from args") continue;
      warned = true;
      EXPECT_EQ(field(line, "original_args"), R"(["sh", "-c", "echo x"])");
      EXPECT_EQ(field(line, "normalized_args"), R"(["-c", "echo x"])");
    }
    EXPECT_EQ(warned, c.warned);
  }
}

TEST_F(Pipeline, ExactArgvKeepsPythonArgumentsApart) {
  const auto venv = dir().path() / ".venv";
  tessaron::test::write_file(venv / "pyvenv.cfg", "home = /usr/bin\n");
  // Brackets each argument it receives, so the output shows where one ends and the next begins. It
  // also proves that this interpreter ran and not the /managed one from the fixture.
  tessaron::test::write_fake_executable(venv / "bin", "python",
                                        "for a in \"$@\"; do printf '[%s]' \"$a\"; done");
  RunProcessRequest request{
      .args = {"-c", "print(1)", "a b", "c"}, .cwd = cwd(), .program = "python"};
  // By default everything after `-c` is joined with spaces into one argument, which loses the
  // boundary around `a b`.
  EXPECT_EQ(text_of(run(request)), "[-c][print(1) a b c]");
  // With exact_argv the same four arguments arrive one by one.
  request.exact_argv = true;
  EXPECT_EQ(text_of(run(request)), "[-c][print(1)][a b][c]");
}

TEST(PrependRunProcessNote, FirstTextBlockOrANewOne) {
  const ToolContent image = ToolContent::image("AAAA", "image/png");
  struct Case {
    std::string name;
    ToolResult result;
    ToolResult want;
  };
  // The note and a blank line go into the first text block, even when an image comes before it.
  // Only a result without text gets a new block, placed at the front, and the error flag is
  // carried over in every row.
  const Case cases[] = {
      {"text", ToolResult::error("out"), ToolResult::error("N\n\nout")},
      {"image first",
       {{image, ToolContent::text("a"), ToolContent::text("b")}, false},
       {{image, ToolContent::text("N\n\na"), ToolContent::text("b")}, false}},
      {"no text block", {{image}, true}, {{ToolContent::text("N"), image}, true}},
      {"empty", {{}, false}, {{ToolContent::text("N")}, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(prepend_run_process_note(c.result, "N"), c.want) << c.name;
}

TEST(UpsertEnv, FirstPairOrAppended) {
  EnvPairs pairs{{"A", "1"}, {"B", "2"}, {"A", "3"}};
  // Only the first `A` changes; the later duplicate keeps its value.
  upsert_env(pairs, "A", "x");
  EXPECT_EQ(pairs, (EnvPairs{{"A", "x"}, {"B", "2"}, {"A", "3"}}));
  // Names are compared by case, so `a` matches neither `A` and is appended.
  upsert_env(pairs, "a", "y");
  EXPECT_EQ(pairs, (EnvPairs{{"A", "x"}, {"B", "2"}, {"A", "3"}, {"a", "y"}}));
}

}  // namespace process_pipeline_test
}  // namespace tessaron::tools::process
