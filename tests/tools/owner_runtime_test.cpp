// Owner runtimes: the contract's checks and manifest, materialising a
// runtime with a fake uv over a real virtual environment, the shim links,
// and the shim program running the entries.

#include "tools/python_runtime/owner_runtime.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "base/spawn.h"
#include "base/unique_fd.h"
#include "support/child_limit.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "tools/python_runtime/environment.h"
#include "tools/python_runtime/owner_materialize.h"

namespace tessaron::tools::python_runtime {
namespace owner_runtime_test {

using nlohmann::json;
using test::read_file;
using test::TempDir;
using test::write_file;

// The expected values fit one left-to-right pass that turns a pair of hyphens into a single
// hyphen: "a---b" shrinks to "a--b", and so does "a----b". Hyphens at the ends are trimmed, so
// "---" becomes empty. Sanitising alone therefore doesn't guarantee a valid id, which is why the
// check below is a separate step.
TEST(OwnerRuntimeTest, IdsAreSanitisedAndChecked) {
  const std::pair<std::string, std::string> sanitised[] = {
      {"My Tool", "y-ool"},
      {"a---b", "a--b"},
      {"---", ""},
      {"x_y.z", "x-y-z"},
      {"tessaron-ocr", "tessaron-ocr"},
      {"caf\xc3\xa9", "caf"},
      {"a----b", "a--b"},
  };
  for (const auto& [id, expected] : sanitised) EXPECT_EQ(sanitize_python_owner_id(id), expected);

  // The check accepts lower-case letters, digits and single hyphens between them; a hyphen at
  // either end, a doubled hyphen or an empty id is refused.
  for (std::string_view valid : {"a", "y-ool", "tessaron-ocr", "0x1"}) {
    EXPECT_TRUE(is_valid_python_runtime_id(valid)) << valid;
  }
  for (std::string_view invalid : {"", "a--b", "-a", "a-", "Ab", "a_b", "a b"}) {
    EXPECT_FALSE(is_valid_python_runtime_id(invalid)) << invalid;
  }
  // The path lookup refuses a bad id instead of sanitising it, so callers must pass an id that is
  // already clean.
  EXPECT_EQ(python_script_runtime_environment("Tool").error(), "invalid python runtime id: Tool");
}

// Supplies an owner that passes every check, so a test can spoil one field and know that the error
// comes from that field.
class OwnerContract : public ::testing::Test {
 protected:
  OwnerContract() {
    write_file(source_ / "runner.py", "print('hi')\n");
    // This file has to exist: a target is resolved before it is tested for lying under the root,
    // so an absent one would give "No such file or directory" and never reach the escape check.
    write_file(outside_ / "other.py", "");
  }

  // Builds a fresh value on each call, so one case's changes can't leak into the next. The target
  // is relative to the source root, as validation demands.
  PythonRuntimeOwnerHint owner() const {
    return {.id = "Tessaron OCR",
            .label = "Tessaron Local OCR",
            .source = "agent",
            .source_root = source_.path().string(),
            .tools = {},
            .scripts = {{.name = "runner", .target = "runner.py", .requirements = {"pkg==1"}}}};
  }

  TempDir source_, outside_;
};

// Pins the exact wording of each refusal. Sources, names, executables and requirements are quoted
// as JSON strings, which makes blanks and control characters visible, while ids and paths appear
// bare.
TEST_F(OwnerContract, ValidationTexts) {
  struct Case {
    std::string name;
    std::function<void(PythonRuntimeOwnerHint&)> change;
    std::string error;  // empty: valid
  };
  // Climbs out of the source root into its sibling directory. This relies on both temporary
  // directories having the same parent.
  const std::string escape = "../" + outside_.path().filename().string() + "/other.py";
  // An id is reported as the owner gave it, though its sanitised form is what gets judged: "a---b"
  // becomes "a--b", still holds a doubled hyphen and is refused under its first spelling. The
  // escape error instead names the canonical path, since that is what lies outside the root.
  const Case cases[] = {
      {"as given", [](auto&) {}, ""},
      {"id sanitising to a--b", [](auto& o) { o.id = "a---b"; },
       "invalid python runtime owner id: a---b"},
      {"id of hyphens", [](auto& o) { o.id = "---"; }, "invalid python runtime owner id: ---"},
      {"blank source", [](auto& o) { o.source = " "; }, "invalid owner source: \" \""},
      {"control in source", [](auto& o) { o.source = "a\x01\n"; },
       "invalid owner source: \"a\\u0001\\n\""},
      {"relative root", [](auto& o) { o.source_root = "rel"; },
       "owner source root must be absolute: rel"},
      {"missing root", [](auto& o) { o.source_root = "/nonexistent/root"; },
       "failed to resolve owner source root /nonexistent/root: No such file or directory"},
      {"entry name ..", [](auto& o) { o.scripts[0].name = ".."; }, "invalid script name: \"..\""},
      {"entry name .", [](auto& o) { o.scripts[0].name = "."; }, "invalid script name: \".\""},
      {"entry name with slash", [](auto& o) { o.scripts[0].name = "a/b"; },
       "invalid script name: \"a/b\""},
      {"entry name with space", [](auto& o) { o.scripts[0].name = "a b"; },
       "invalid script name: \"a b\""},
      {"empty entry name", [](auto& o) { o.scripts[0].name = ""; }, "invalid script name: \"\""},
      {"entry name Runner_2.py", [](auto& o) { o.scripts[0].name = "Runner_2.py"; }, ""},
      {"absolute target", [](auto& o) { o.scripts[0].target = "/etc/passwd"; },
       "script path must be relative: /etc/passwd"},
      {"missing target", [](auto& o) { o.scripts[0].target = "nope.py"; },
       "failed to resolve script target nope.py under " + source_.path().string() +
           ": No such file or directory"},
      {"escaping target", [&](auto& o) { o.scripts[0].target = escape; },
       "script target escapes owner source root: " +
           std::filesystem::canonical(outside_ / "other.py").string()},
      {"requirement with inner space", [](auto& o) { o.scripts[0].requirements = {"pkg >=1"}; },
       ""},
      {"requirement with leading space", [](auto& o) { o.scripts[0].requirements = {" pkg"}; },
       "invalid script requirement: \" pkg\""},
      {"requirement with tab", [](auto& o) { o.scripts[0].requirements = {"pkg\t1"}; },
       "invalid script requirement: \"pkg\\t1\""},
      {"module with space", [](auto& o) { o.tools = {{.module = "a b", .executable = "ab"}}; },
       "invalid tool package/module: \"a b\""},
      {"bad tool executable", [](auto& o) { o.tools = {{.module = "m", .executable = "x/y"}}; },
       "invalid tool executable: \"x/y\""},
  };
  for (const auto& c : cases) {
    PythonRuntimeOwnerHint o = owner();
    c.change(o);
    auto result = validate_python_runtime_owner(o);
    // The streamed error() is evaluated only when the expectation fails, so it is not read from a
    // successful result. The ASSERT in the other branch likewise stops before error() would be
    // read from a success.
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error();
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }
}

// Checks the two comparisons that decide whether work can be skipped: the looser one looks at the
// install requirements, the stricter one at the whole manifest value.
TEST_F(OwnerContract, ManifestAndItsChecks) {
  PythonRuntimeOwnerHint o = owner();
  // Two entries share module "b", and the script names "b" again and "c==1" twice. The raw
  // sequence b, b, b, c==1, c==1 must reduce to b, c==1, with tool modules ahead of script
  // requirements.
  o.tools = {{.module = "b", .executable = "b1"}, {.module = "b", .executable = "b2"}};
  o.scripts[0].requirements = {"b", "c==1", "c==1"};
  EXPECT_EQ(owner_runtime_packages(o), (std::vector<std::string>{"b", "c==1"}));

  auto manifest = owner_manifest_value(o);
  ASSERT_TRUE(manifest) << manifest.error();
  // Parsing the literal and dumping it again sorts its object keys and drops its white space, so
  // only the values matter here. The install list is free of duplicates while each entry keeps its
  // own list as given, and the script target is stored as a canonical path.
  EXPECT_EQ(manifest->dump(),
            json::parse(R"({"schemaVersion":1,
              "owner":{"id":"Tessaron OCR","label":"Tessaron Local OCR","source":"agent",
                       "sourceRoot":)" +
                        json(source_.path().string()).dump() + R"(},
              "runtime":{"kind":"python-venv","venv":".venv","python":".venv/bin/python"},
              "install":{"requirements":["b","c==1"]},
              "entries":[
                {"name":"b1","kind":"module","module":"b","requirements":["b"],
                 "env":{"PYTHONIOENCODING":"utf-8","PYTHONUTF8":"1"}},
                {"name":"b2","kind":"module","module":"b","requirements":["b"],
                 "env":{"PYTHONIOENCODING":"utf-8","PYTHONUTF8":"1"}},
                {"name":"runner","kind":"script","target":)" +
                        json(std::filesystem::canonical(source_ / "runner.py").string()).dump() +
                        R"(,"requirements":["b","c==1","c==1"],
                 "env":{"PYTHONIOENCODING":"utf-8","PYTHONUTF8":"1"}}]})")
                .dump());

  TempDir dir;
  // Only the manifest path is filled in, because the comparisons below work from that file and the
  // owner.
  const PythonScriptRuntimeEnvironment runtime{.manifest = dir / "manifest.json"};
  struct Case {
    std::string name;
    std::string text;
    bool requirements;
    bool contract;
  };
  const std::string same = manifest->dump(2);
  std::string relabelled = manifest->dump();
  // Overwrites the eight letters of "Tessaron" in the label with "Other" and three spaces.
  // Searching for the full label skips the id, which also begins with that word.
  relabelled.replace(relabelled.find("Tessaron Local OCR"), 8, "Other   ");
  std::string float_version = manifest->dump();
  // The key with its quotes, the colon and the digit make 17 characters. The result is numerically
  // equal but is parsed as a floating-point number, which the comparison must tell apart from the
  // integer 1.
  float_version.replace(float_version.find("\"schemaVersion\":1"), 17, "\"schemaVersion\":1.0");
  std::string version_two = manifest->dump();
  version_two.replace(version_two.find("\"schemaVersion\":1"), 17, "\"schemaVersion\":2");
  // Keys in another order and other white space: the same value.
  std::string reordered = "{ \"schemaVersion\" : 1, " + manifest->dump().substr(1);
  // Dumped keys are sorted, so the version stands last, behind a comma. Cutting those 18
  // characters leaves only the copy put at the front.
  reordered.replace(reordered.rfind(",\"schemaVersion\":1"), 18, "");
  // A wrong schema version fails even the requirements check, so a manifest of another format is
  // not reused. In the last case the 7 is skipped and b, c==1 remains, which satisfies the
  // requirements check, but the value as a whole differs from the contract.
  const Case cases[] = {
      {"as written", same, true, true},
      {"reordered", reordered, true, true},
      {"other label", relabelled, true, false},
      {"version 1.0", float_version, false, false},
      {"version 2", version_two, false, false},
      {"not JSON", "{", false, false},
      {"requirements not an array", R"({"schemaVersion":1,"install":{"requirements":"b"}})", false,
       false},
      {"non-strings ignored", R"({"schemaVersion":1,"install":{"requirements":["b",7,"c==1"]}})",
       true, false},
  };
  for (const auto& c : cases) {
    write_file(runtime.manifest, c.text);
    EXPECT_EQ(owner_manifest_requirements_match(runtime.manifest, o), c.requirements) << c.name;
    EXPECT_EQ(owner_manifest_contract_match(runtime, o), c.contract) << c.name;
  }
  // An absent manifest counts as a mismatch and not as an error, which is what a first call finds.
  std::filesystem::remove(runtime.manifest);
  EXPECT_FALSE(owner_manifest_requirements_match(runtime.manifest, o));

  EXPECT_TRUE(json_equal_strict(json(1), json(1u)));
  EXPECT_FALSE(json_equal_strict(json(1), json(1.0)));
  // Cast to a signed 64-bit integer, 18446744073709551615 becomes -1, so a comparison by plain
  // cast would call these two equal.
  EXPECT_FALSE(json_equal_strict(json(-1), json(18446744073709551615u)));
}

// A caller outside any call: no deadline, no cancel.
const base::WaitBounds kUnbounded{base::kNoDeadline, std::stop_token{}};

// Materialising with a fake uv that builds a real (pip-less) environment
// and logs every run; installs fail for index URLs holding "bad"; a `venv`
// run waits for ever while the file `hang` exists.
class Materialize : public ::testing::Test {
 protected:
  Materialize() {
    const char* home = std::getenv("HOME");
    // Kept as an optional so that the destructor can tell an unset HOME from an empty one and
    // restore either state.
    if (home) old_home_ = home;
    ::setenv("HOME", home_.path().c_str(), 1);
    // Prints everything the shim has to pass through: arguments, standard input, a variable from
    // the manifest, one from the caller and the working directory. The unusual exit status 3 shows
    // that the status is passed on too.
    write_file(source_ / "runner.py",
               "import os, sys\n"
               "data = sys.stdin.read()\n"
               "print('script', sys.argv[1:], data, os.environ.get('PYTHONUTF8'),"
               " os.environ.get('FROM_CALLER'), os.getcwd())\n"
               "sys.exit(3)\n");
    // The log line is written before the command is acted on, so a test can see that a run has
    // begun even when it then hangs. With exec the sleep takes over the script's own process,
    // leaving no separate child behind when that process is killed. A successful pip run installs
    // nothing.
    uv_ = test::write_fake_executable(tools_.path(), "uv",
                                      R"(
echo "$* index=$UV_DEFAULT_INDEX cache=$UV_CACHE_DIR" >> ")" +
                                          log_path().string() + R"("
case "$1" in
  venv) [ -e ")" + (tools_ / "hang").string() +
                                          R"(" ] && exec sleep 600
        exec python3 -m venv --without-pip "$2" ;;
  pip) case "$UV_DEFAULT_INDEX" in *bad*) echo "error: connection refused" >&2; exit 2 ;; esac ;;
esac)");
    shim_dir_ = std::filesystem::path(TESSARON_PYTHON_SHIM).parent_path();
    // Replaces the search for installed runtimes. The lambda reads the members at call time, so it
    // returns the fake uv and whichever python3 was found, which may be an empty path; the tests
    // skip in that case.
    options_.detect = [this](const auto&) {
      process::DetectedRuntimes runtimes;
      runtimes.python = process::RuntimeInfo{.path = python3_, .version = "3"};
      runtimes.uv = process::RuntimeInfo{.path = uv_.string(), .version = "0.5"};
      return runtimes;
    };
    options_.bin_dir = [this] { return std::optional(shim_dir_); };
    // The order matters: the health file's sources are addressed by the same positions, so
    // sources[0] is "good" and sources[1] is "bad".
    options_.index.candidates = {{.id = "good", .index_url = "https://good.example/simple"},
                                 {.id = "bad", .index_url = "https://bad.example/simple"}};
    // The same fingerprint goes into the health state written below, so the stored state belongs
    // to this configuration.
    options_.index.fingerprint = "fp";
    options_.index.health_path = home_ / "health.json";
    write_health(fresh_global_index_health_state(options_.index.candidates, "fp"));
  }
  ~Materialize() override {
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  std::filesystem::path log_path() const { return tools_ / "uv.log"; }
  // Returns one string per uv run, oldest first, as the script appends one line each time. Tests
  // use both the count and the order.
  std::vector<std::string> uv_runs() const {
    std::vector<std::string> lines;
    std::stringstream text(read_file(log_path()));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }

  // Health probed "in the future", so it stays fresh: nothing is probed.
  void write_health(GlobalIndexHealthState health) {
    health.probed_at = now_unix_secs(base::real_clock()) + 100000;
    // An ASSERT leaves only this helper, so the calling test still runs on after a failed write.
    ASSERT_TRUE(write_health_state_file(*options_.index.health_path, health));
  }

  // Health where "bad" ranks first, so installs start there.
  void prefer_bad_index() {
    auto health = fresh_global_index_health_state(options_.index.candidates, "fp");
    // One recorded success lifts "bad" above "good", which has no probe result yet, although
    // "good" comes first in the candidate list.
    health.sources[1].last_probe_status = "success";
    write_health(health);
  }

  // Has one module entry and one script entry, so both kinds of link are covered. Changing the
  // argument changes the install list, which is how a test forces another install.
  PythonRuntimeOwnerHint owner(std::vector<std::string> requirements = {"pkg==1"}) const {
    return {
        .id = "test-owner",
        .label = "Test",
        .source = "agent",
        .source_root = source_.path().string(),
        .tools = {{.module = "ownmod", .executable = "ownmod"}},
        .scripts = {
            {.name = "runner", .target = "runner.py", .requirements = std::move(requirements)}}};
  }

  TempDir home_, source_, tools_;
  std::filesystem::path uv_, shim_dir_;
  std::string python3_ = [] {
    // The search can fail or can succeed without finding anything, hence the two dereferences.
    // Both outcomes become an empty string, which each test checks before it starts.
    auto found = base::find_executable("python3", std::getenv("PATH"),
                                       base::WaitBounds::within(std::chrono::seconds(60), {}));
    return found && *found ? **found : std::string();
  }();
  std::optional<std::string> old_home_;
  OwnerMaterializeOptions options_;
};

// Follows one runtime through three calls: a full build with a failing index, a repeat that has
// nothing to do, and a changed requirement list.
TEST_F(Materialize, FirstCallBuildsThenRepeatsCheaply) {
  if (python3_.empty()) GTEST_SKIP() << "python3 not available";
  // Makes the first install attempt fail, so the fall-through to the next index is exercised as
  // well.
  prefer_bad_index();
  auto env = materialize_python_runtime_owner(owner(), kUnbounded, options_);
  ASSERT_TRUE(env) << env.error();
  EXPECT_EQ(env->root, home_ / ".tessaron/python-tools/runtimes/test-owner");
  const std::string cache = " cache=" + (home_ / ".tessaron/uv-cache").string();
  const std::string install =
      "pip install --python " + (env->venv / "bin/python").string() + " ownmod pkg==1";
  // The environment is created once with no index set; the install then runs against "bad", fails,
  // and is repeated unchanged against "good". All three runs use the cache under the redirected
  // home.
  EXPECT_EQ(uv_runs(), (std::vector<std::string>{
                           "venv " + env->venv.string() + " --python " + python3_ +
                               " --allow-existing --seed --no-python-downloads index=" + cache,
                           install + " index=https://bad.example/simple" + cache,
                           install + " index=https://good.example/simple" + cache}));
  // The outcome of each attempt is saved for later calls: one counted failure for "bad" and a
  // success for "good".
  auto health = read_health_state_file(*options_.index.health_path);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->sources[1].consecutive_failures, 1u);
  EXPECT_EQ(health->sources[1].last_failure_class, "server");
  EXPECT_EQ(health->sources[0].last_probe_status, "success");

  const std::string manifest = read_file(env->manifest);
  EXPECT_FALSE(manifest.ends_with("\n"));
  EXPECT_TRUE(owner_manifest_contract_match(*env, owner()));
  for (const char* entry : {"ownmod", "runner"}) {
    EXPECT_EQ(std::filesystem::read_symlink(env->bin / entry),
              std::filesystem::path(TESSARON_PYTHON_SHIM))
        << entry;
  }

  // Unchanged contract: no uv, the manifest's inode kept.
  struct stat before {
  }, after{};
  ::stat(env->manifest.c_str(), &before);
  ASSERT_TRUE(materialize_python_runtime_owner(owner(), kUnbounded, options_));
  ::stat(env->manifest.c_str(), &after);
  EXPECT_EQ(uv_runs().size(), 3u);
  // Replacing the file through a rename would give it a new inode, so an equal number shows that
  // the manifest was not swapped for a fresh copy.
  EXPECT_EQ(before.st_ino, after.st_ino);

  // An added requirement installs the whole list once.
  ASSERT_TRUE(materialize_python_runtime_owner(owner({"pkg==1", "extra"}), kUnbounded, options_));
  auto runs = uv_runs();
  // Guards the access to runs[3]. That run is already the pip install, as the environment exists
  // and needs no second venv run. The new requirement comes last, so the list keeps the order
  // given and is not sorted.
  ASSERT_GE(runs.size(), 4u);
  EXPECT_TRUE(runs[3].starts_with(install + " extra index="));
}

// An index's failure is judged by what uv said alone: the paths on its
// command line (the home, the interpreter, uv's own) hold words of every
// failure class here, as a temporary folder's random name may.
TEST_F(Materialize, AnIndexFailureIsJudgedByWhatUvSaidNotByItsPaths) {
  if (python3_.empty()) GTEST_SKIP() << "python3 not available";
  // The words go into the directory's name, so the home, the environment and the uv program all
  // carry them in their paths.
  TempDir words("404-tls-ssl-dns-500-timeout-because");
  const std::filesystem::path home = words / "home";
  const std::filesystem::path said = words / "said";
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  // Repeats the content of a file on standard error, so each case can change uv's message without
  // rewriting the script.
  const auto uv = test::write_fake_executable(words.path(), "uv", R"(
case "$1" in
  venv) exec python3 -m venv --without-pip "$2" ;;
  pip) cat ")" + said.string() + R"(" >&2; exit 2 ;;
esac)");
  options_.detect = [&](const auto&) {
    process::DetectedRuntimes runtimes;
    runtimes.python = process::RuntimeInfo{.path = python3_, .version = "3"};
    runtimes.uv = process::RuntimeInfo{.path = uv.string(), .version = "0.5"};
    return runtimes;
  };
  // With a single candidate there is no other index to fall back on: its failure ends the call,
  // and its record is sources[0].
  options_.index.candidates = {{.id = "bad", .index_url = "https://bad.example/simple"}};
  options_.index.health_path = home / "health.json";

  struct Case {
    std::string said;
    std::optional<std::string> failure_class;
    std::uint32_t failures;  // counted against the index: network failures only
  };
  // The class and the count are separate: an unknown package is recorded as "semantic" but leaves
  // the count at 0, because the index did answer.
  const Case cases[] = {
      {"error: connection refused", "server", 1},
      {"error: invalid peer certificate", "tls", 1},
      {"error: package not found", "semantic", 0},
      {"", std::nullopt, 0},  // nothing said: only the status is known
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    write_file(said, c.said);
    // Starts each case from a clean record; otherwise the failure counted in one case would still
    // be there in the next.
    write_health(fresh_global_index_health_state(options_.index.candidates, "fp"));
    auto failed = materialize_python_runtime_owner(owner(), kUnbounded, options_);
    ASSERT_FALSE(failed);
    // Proves that the misleading words really are in the error text, so the class checks below
    // mean something.
    EXPECT_NE(failed.error().find(words.path().string()), std::string::npos) << failed.error();
    auto health = read_health_state_file(*options_.index.health_path);
    ASSERT_TRUE(health);
    EXPECT_EQ(health->sources[0].last_failure_class, c.failure_class);
    EXPECT_EQ(health->sources[0].consecutive_failures, c.failures);
  }
}

// Links are checked even when the contract is unchanged, so damage to the bin directory is
// repaired without a new install.
TEST_F(Materialize, ShimLinksAreReplacedUnlessRight) {
  if (python3_.empty()) GTEST_SKIP() << "python3 not available";
  auto env = materialize_python_runtime_owner(owner(), kUnbounded, options_);
  ASSERT_TRUE(env) << env.error();
  // A regular file and a link elsewhere are replaced; a right link stays.
  std::filesystem::remove(env->bin / "ownmod");
  write_file(env->bin / "ownmod", "not a link");
  std::filesystem::remove(env->bin / "runner");
  std::filesystem::create_symlink("/bin/true", env->bin / "runner");
  ASSERT_TRUE(materialize_python_runtime_owner(owner(), kUnbounded, options_));
  for (const char* entry : {"ownmod", "runner"}) {
    EXPECT_EQ(std::filesystem::read_symlink(env->bin / entry),
              std::filesystem::path(TESSARON_PYTHON_SHIM))
        << entry;
  }
  struct stat before {
  }, after{};
  ::lstat((env->bin / "runner").c_str(), &before);
  // lstat reads the link's own inode on both sides of this call. stat would follow the link to the
  // shim program and give the same number even for a recreated link.
  ASSERT_TRUE(materialize_python_runtime_owner(owner(), kUnbounded, options_));
  ::lstat((env->bin / "runner").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // Without the shim program beside the executable: an error after the
  // manifest was written.
  TempDir empty;
  options_.bin_dir = [&] { return std::optional(empty.path()); };
  // With the old manifest gone, finding one after the failed call proves that this call wrote it
  // before it looked for the shim.
  std::filesystem::remove(env->manifest);
  auto missing = materialize_python_runtime_owner(owner(), kUnbounded, options_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing Tessaron Python shim executable: " +
                                 (empty / "tessaron-python-shim").string());
  EXPECT_TRUE(std::filesystem::exists(env->manifest));
}

TEST_F(Materialize, FailuresLeaveTheManifestAlone) {
  if (python3_.empty()) GTEST_SKIP() << "python3 not available";
  // Both URLs contain "bad", so the fake uv refuses each of them and no index is left to try.
  options_.index.candidates = {{.id = "bad", .index_url = "https://bad.example/simple"},
                               {.id = "bad2", .index_url = "https://bad2.example/simple"}};
  auto failed = materialize_python_runtime_owner(owner(), kUnbounded, options_);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().ends_with(" failed: error: connection refused")) << failed.error();
  EXPECT_EQ(uv_runs().size(), 3u);  // venv, then both indexes
  // A failed call returns no paths, so they are looked up by id. With no manifest on disk, the
  // next call can't take the half-built runtime for a finished one.
  auto env = python_script_runtime_environment("test-owner");
  EXPECT_FALSE(std::filesystem::exists(env->manifest));

  options_.detect = [](const auto&) { return process::DetectedRuntimes{}; };
  // With the environment gone the call has to create one, which is impossible when no base Python
  // was detected.
  std::filesystem::remove_all(env->venv);
  EXPECT_EQ(materialize_python_runtime_owner(owner(), kUnbounded, options_).error(),
            "unable to create an isolated Python environment because no base Python runtime is "
            "available");
}

// Every wait of a materialisation ends at its caller's deadline or cancel:
// a uv run that never ends, the lock another process holds on the runtime,
// and another call's preparation of the same owner in this process.
TEST_F(Materialize, EveryWaitEndsAtTheCallersBounds) {
  if (python3_.empty()) GTEST_SKIP() << "python3 not available";
  auto env = python_script_runtime_environment("test-owner");
  ASSERT_TRUE(env);
  // The root must exist before the test can create the lock file in it, since no materialisation
  // has run yet.
  std::filesystem::create_directories(env->root);
  const std::string lock_path = (env->root / ".materialize.lock").string();
  // Errors from a uv run start with its full command line, so the expected text is put together
  // from the same paths.
  const std::string venv_run = uv_.string() + " venv " + env->venv.string() + " --python " +
                               python3_ + " --allow-existing --seed --no-python-downloads failed: ";
  const std::string other_call = "another preparation of the Python runtime test-owner";
  const std::string other_process = "the lock " + lock_path + " another process holds";
  enum class Holder { kHangingUv, kLock, kOtherCall };
  struct Case {
    const char* name;
    Holder holder;
    bool cancel;
    std::string text;
  };
  // Pairs each kind of wait with both ways of ending it. The texts differ, so a caller can tell a
  // deadline from a cancel and see what was being waited for.
  const std::vector<Case> cases = {
      {"uv hangs, limit", Holder::kHangingUv, false, venv_run + "timed out"},
      {"uv hangs, cancel", Holder::kHangingUv, true, venv_run + "cancelled"},
      {"lock held, limit", Holder::kLock, false, "timed out waiting for " + other_process},
      {"lock held, cancel", Holder::kLock, true, "cancelled while waiting for " + other_process},
      {"other call, limit", Holder::kOtherCall, false, "timed out waiting for " + other_call},
      {"other call, cancel", Holder::kOtherCall, true, "cancelled while waiting for " + other_call},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Forces every round to need a venv run; with an environment in place the hanging command
    // might never be reached.
    std::filesystem::remove_all(env->venv);
    // The holder: a uv that never answers (for this call, or for another
    // call that holds the owner first), or another open file's lock (as a
    // peer process's: flock locks belong to the open file).
    if (c.holder != Holder::kLock) write_file(tools_ / "hang", "");
    base::UniqueFd peer;
    if (c.holder == Holder::kLock) {
      // The descriptor belongs to this round: its destructor closes it at the end of the loop
      // body, which also releases the lock.
      peer = base::UniqueFd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
      ASSERT_EQ(::flock(peer.get(), LOCK_EX), 0);
    }
    std::stop_source other_stop;
    std::future<base::Result<PythonScriptRuntimeEnvironment, std::string>> other;
    if (c.holder == Holder::kOtherCall) {
      other = std::async(std::launch::async, [&] {
        // This call has no deadline, only its own stop token, so it keeps the owner until the
        // round ends it.
        return materialize_python_runtime_owner(
            owner(), base::WaitBounds(base::kNoDeadline, other_stop.get_token()), options_);
      });
      // Once the other call's uv has logged its run, that call surely holds the owner. Starting
      // the second call sooner could let it win the race.
      ASSERT_TRUE(test::eventually([&] { return !uv_runs().empty(); }));
    }
    // Clears the other call's line, so whatever is logged from here on comes from the call being
    // tested.
    std::filesystem::remove(log_path());

    std::stop_source cancel;
    // Each case has just one way to end: a cancel without a deadline, or 300 milliseconds with an
    // empty stop token.
    const auto bounds = c.cancel ? base::WaitBounds(base::kNoDeadline, cancel.get_token())
                                 : base::WaitBounds::within(std::chrono::milliseconds(300), {});
    auto pending = std::async(std::launch::async, [&] {
      return materialize_python_runtime_owner(owner(), bounds, options_);
    });
    if (c.cancel) {
      // Cancelled once it waits (a uv run started, or soon after).
      if (c.holder == Holder::kHangingUv) {
        ASSERT_TRUE(test::eventually([&] { return !uv_runs().empty(); }));
      }
      cancel.request_stop();
    }
    // The 60 seconds are only a backstop; the answer is due soon after the deadline or the cancel.
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto answer = pending.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.text);
    // A call that never obtained the lock or the owner must not have started uv, as that could
    // disturb the holder's work.
    if (c.holder != Holder::kHangingUv) {
      EXPECT_TRUE(uv_runs().empty());
    }

    std::filesystem::remove(tools_ / "hang");
    // Deleting the file above doesn't wake a uv that is already sleeping, so the other call has to
    // be cancelled.
    other_stop.request_stop();
    // A default-constructed future has no shared state and must not be waited on; only the
    // other-call rounds have filled it. Waiting here makes sure the owner is free before the next
    // round.
    if (other.valid()) {
      ASSERT_EQ(other.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    }
  }
  // Nothing held any more: the next call builds the runtime.
  std::filesystem::remove_all(env->venv);
  auto built = materialize_python_runtime_owner(owner(), kUnbounded, options_);
  EXPECT_TRUE(built) << built.error();
}

TEST_F(Materialize, ShimRunsTheEntries) {
  if (python3_.empty()) GTEST_SKIP() << "python3 not available";
  auto env = materialize_python_runtime_owner(owner(), kUnbounded, options_);
  ASSERT_TRUE(env) << env.error();
  // The module entry's package, placed in the environment's site-packages.
  std::filesystem::path site;
  // The directory under lib carries the Python version in its name, which the test doesn't know,
  // so it takes what it finds there.
  for (const auto& entry : std::filesystem::directory_iterator(env->venv / "lib")) {
    site = entry.path() / "site-packages";
  }
  // The fake install put nothing in place, so the module has to be written by hand.
  write_file(site / "ownmod.py", "import sys\nprint('module', sys.argv[1:])\n");

  TempDir cwd;
  // The program started is the link itself, and its name selects the entry. The argument "a b"
  // shows that arguments reach the script without being split at spaces.
  base::SpawnOptions script{.program = (env->bin / "runner").string(),
                            .args = {"a b", "c"},
                            .cwd = cwd.path().string(),
                            .env = {{"FROM_CALLER", "yes"}},
                            .stdin_mode = base::StdinMode::kPipe};
  auto ran = base::run_and_collect(script, test::helper_limit(), {.stdin_data = "input"});
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->status.code(), 3);
  // The "1" is PYTHONUTF8 from the entry's manifest environment and "yes" comes from the caller,
  // so the two environments are merged. The working directory stays the caller's and does not
  // become the source root.
  EXPECT_EQ(ran->out, "script ['a b', 'c'] input 1 yes " + cwd.path().string() + "\n");

  auto module = base::run_and_collect({.program = (env->bin / "ownmod").string(), .args = {"x"}},
                                      test::helper_limit());
  ASSERT_TRUE(module);
  EXPECT_EQ(module->status.code(), 0);
  EXPECT_EQ(module->out, "module ['x']\n");

  // A link whose entry the manifest lacks: status 127 and one line.
  std::filesystem::create_symlink(TESSARON_PYTHON_SHIM, env->bin / "unknown");
  auto unknown =
      base::run_and_collect({.program = (env->bin / "unknown").string()}, test::helper_limit());
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status.code(), 127);
  // Counting line ends makes sure the user gets one short message and not a traceback.
  EXPECT_EQ(std::count(unknown->err.begin(), unknown->err.end(), '\n'), 1);
}

}  // namespace owner_runtime_test
}  // namespace tessaron::tools::python_runtime
