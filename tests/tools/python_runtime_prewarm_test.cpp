/*
 * Tests how the managed Python runtime chooses the directory for an environment, prepares the
 * environment in the background and hands it to runs. Many tests shut the gate before they start a
 * preparation, which holds the fake uv after it has logged its call; the test can then start
 * again, abandon, wait or cancel while the preparation is surely unfinished. Opening the gate lets
 * it end, and the outcome is read from the snapshot, the stored state, the uv log and the files on
 * disk. Generation numbers tell which start or abandon an outcome belongs to. The gate must be
 * shut before the start, or the preparation could be over before the check.
 */
#include <gtest/gtest.h>

#include <future>
#include <stop_token>
#include <thread>

#include "base/spawn.h"
#include "python_runtime_fixture.h"
#include "support/child_limit.h"
#include "support/temp_dir.h"
#include "tools/python_runtime/environment.h"
#include "tools/python_runtime/host_dir.h"
#include "tools/python_runtime/managed_marker.h"
#include "tools/python_runtime/managed_runtime.h"

namespace tessaron::tools::python_runtime {
namespace python_runtime_prewarm_test {

namespace fs = std::filesystem;
using process::EnvPairs;
using process::find_env;
using process::PythonRuntimeMode;
using test::read_file;
using test::TempDir;
using test::write_file;
using Status = PythonRuntimePrewarmStatus;

// Walks the choice of host directory through a table. In the scratch rows the host is the
// directory directly below one named "scratch": from x/scratch/s1/a/b it is x/scratch/s1, however
// deep the cwd lies.
TEST(RuntimeHostDir, ResolvesWorkspacesAndSessionScratchDirectories) {
  TempDir tmp;
  // The expected hosts are compared as paths, so the root has its links resolved before they are
  // built from it.
  const fs::path root = fs::canonical(tmp.path());
  const fs::path deep = root / "x" / "scratch" / "s1" / "a" / "b";
  const fs::path other = root / "x" / "scratch" / "s2";
  const fs::path plain = root / "plain";
  const fs::path ws = root / "ws";
  const fs::path ws_venv = root / "ws-venv";
  for (const auto& d : {deep, other, plain, ws}) fs::create_directories(d);
  // Two empty files are enough for this workspace to count as having its own venv here; nothing in
  // this test runs the interpreter.
  write_file(ws_venv / ".venv" / "bin" / "python", "");
  write_file(ws_venv / ".venv" / "pyvenv.cfg", "");
  write_file(root / "file", "");
  using Scope = std::optional<PythonRuntimeScope>;
  const Scope none;
  const Scope workspace = PythonRuntimeScope::kWorkspace;
  const Scope scratch = PythonRuntimeScope::kSessionScratch;

  // `host` is empty where no directory may be chosen. The other fields are the arguments of the
  // call in the order it takes them.
  struct Case {
    const char* name;
    std::string cwd;
    std::optional<std::string> workspace;
    std::optional<std::string> runtime_cwd;
    Scope scope;
    std::optional<RuntimeHostDir> host;
  };
  // The flag is true for a session scratch directory and false for a workspace, so a row fails if
  // the right path is found by the wrong rule.
  const RuntimeHostDir s1{root / "x" / "scratch" / "s1", true};
  const RuntimeHostDir s2{other, true};
  // The rows show the precedence: a scope that is given decides alone; without one, a workspace
  // counts only if it has a venv; then the runtime cwd is tried, and the cwd last. A runtime cwd
  // outside any scratch directory does not stop the search, so that row still ends at s1.
  const std::vector<Case> cases = {
      {"deep below scratch", deep, {}, {}, none, s1},
      {"the scratch directory itself", root / "x" / "scratch", {}, {}, none, std::nullopt},
      {"outside any scratch", plain, {}, {}, none, std::nullopt},
      {"not a directory", root / "file", {}, {}, none, std::nullopt},
      {"missing", root / "missing", {}, {}, none, std::nullopt},
      {"through a dot-dot", (deep / ".." / "..").native(), {}, {}, none, s1},
      {"runtime cwd first", deep, {}, other.native(), none, s2},
      {"runtime cwd outside falls back", deep, {}, plain.native(), none, s1},
      {"workspace scope", deep, ws.native(), {}, workspace, RuntimeHostDir{ws, false}},
      {"workspace scope without workspace", deep, {}, {}, workspace, std::nullopt},
      {"workspace without venv, no scope", deep, ws.native(), {}, none, s1},
      {"workspace with venv, no scope",
       deep,
       ws_venv.native(),
       {},
       none,
       RuntimeHostDir{ws_venv, false}},
      {"scratch scope ignores the workspace venv", deep, ws_venv.native(), other.native(), scratch,
       s2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_runtime_host_dir(c.cwd, c.workspace, c.runtime_cwd, c.scope), c.host);
  }
  // The default fills in the workspace scope only when no scope was given and a workspace was. An
  // explicit scratch scope stays, even beside a workspace.
  EXPECT_EQ(default_python_runtime_scope(none, std::string("w")), workspace);
  EXPECT_EQ(default_python_runtime_scope(none, std::nullopt), none);
  EXPECT_EQ(default_python_runtime_scope(scratch, std::string("w")), scratch);
}

// Shortens the runtime's long calls for the tests below. They go through `runtime()`, so the first
// of them creates the runtime, and the helpers leave the runtime cwd empty; tests that need one
// call the runtime directly.
class PrewarmTest : public test::ManagedRuntimeTest {
 public:
  // Returns the snapshot taken at the start, not the finished environment; follow it with
  // `wait_status` to see the end of the preparation.
  base::Result<PythonRuntimePrewarmSnapshot, std::string> start(
      const fs::path& cwd, std::optional<std::string> workspace = std::nullopt,
      std::optional<PythonRuntimeScope> scope = std::nullopt) {
    return runtime().start_python_runtime_prewarm_with_runtime_cwd(cwd.native(), workspace,
                                                                   std::nullopt, scope);
  }
  // Passes no scope, so a given workspace has to select the same host as it did in the start;
  // otherwise the answer is about another directory.
  std::optional<PythonRuntimePrewarmSnapshot> snapshot(
      const fs::path& cwd, std::optional<std::string> workspace = std::nullopt) {
    return runtime().get_python_runtime_prewarm_snapshot_with_runtime_cwd(cwd.native(), workspace,
                                                                          std::nullopt, {});
  }
  // Looks at intervals, so it can miss a status that lasts only a moment. Wait for one that stays,
  // such as ready or failed. A host without a snapshot counts as not there yet.
  bool wait_status(const fs::path& cwd, Status status,
                   std::optional<std::string> workspace = std::nullopt) {
    return eventually([&] {
      auto s = snapshot(cwd, workspace);
      return s && s->status == status;
    });
  }
  // Waits until the fake uv has been called `n` times (it logs first).
  bool wait_uv_calls(std::size_t n) {
    // The count covers the whole log of the test, so a later round has to add the calls made
    // before it. With the gate shut, reaching `n` also means that this call is now held.
    return eventually([&] { return uv_calls().size() >= n; });
  }
  // Runs in automatic mode. The default stop token has no source and can never be triggered, so
  // such a run waits until it has an answer.
  base::Result<ResolvedPythonExecutionContext, std::string> resolve(
      const fs::path& cwd, std::optional<std::string> workspace = std::nullopt,
      std::stop_token stop = {}) {
    return runtime().resolve_python_execution_context_with_runtime_cwd(
        cwd.native(), workspace, std::nullopt, PythonRuntimeMode::kAuto, stop);
  }
};

// Follows one host through a shared start, a ready environment that is reused, and a rebuild.
TEST_F(PrewarmTest, QuickStartsShareOnePreparation) {
  const fs::path host = make_scratch("s1");
  close_gate();
  auto first = start(host);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (PythonRuntimePrewarmSnapshot{host.native(), 1, Status::kPreparing, false}));
  // Once lock has been logged the preparation is in the middle of its work, held at the gate,
  // which is the moment the second start has to meet.
  ASSERT_TRUE(wait_uv_calls(1));
  auto second = start(host);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  open_gate();
  ASSERT_TRUE(wait_status(host, Status::kReady));
  // A second preparation would have shown up here as another lock and venv.
  EXPECT_EQ(uv_commands(), (std::vector<std::string>{"lock", "venv"}));
  auto ready = snapshot(host);
  EXPECT_EQ(ready->command, (host / ".venv" / "bin" / "python").native());
  EXPECT_EQ(ready->reason, "forced-managed");
  EXPECT_EQ(ready->generation, 1u);

  // Ready and valid: nothing new. Venv deleted by hand: a new generation.
  EXPECT_EQ(*start(host), *ready);
  // The stored state still says ready; only a look at the disk can tell the next start that the
  // environment is gone.
  fs::remove_all(host / ".venv");
  auto again = start(host);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->generation, 2u);
  EXPECT_EQ(again->status, Status::kPreparing);
  ASSERT_TRUE(wait_status(host, Status::kReady));
}

// The session's scratch folder is removed (its deletion lands) while uv
// runs there, and uv makes it again by its path: the preparation writes no
// mark into the new folder and reports no environment ready in it.
TEST_F(PrewarmTest, AHostRemovedWhileUvRunsIsNeverReportedReady) {
  // Each row removes the host in a different uv step and lets the same step make it again, so a
  // check that the path merely exists would be satisfied.
  struct Row {
    const char* name;
    const char* lock;  // what the fake uv's "lock" runs; "$H" is the host
    const char* venv;  // and its "venv" ($2 the venv, $4 the base Python)
  };
  const Row rows[] = {
      {"during uv venv", "printf 'version = 1\\n' > \"$3/uv.lock\"",
       "rm -rf \"$H\"; exec \"$4\" -m venv --without-pip \"$2\""},
      {"during uv lock", "rm -rf \"$H\"; mkdir -p \"$3\"; printf 'version = 1\\n' > \"$3/uv.lock\"",
       "exec \"$4\" -m venv --without-pip \"$2\""},
  };
  // Gives each row its own host, f1 and then f2, so that the failure kept for the first cannot
  // answer for the second.
  int round = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path host = make_scratch("f" + std::to_string(++round));
    // Replaces the fixture's uv at the same path. This one neither logs nor looks at the gate, so
    // the test waits for the status and not for a number of calls.
    test::write_fake_executable(bin, "uv",
                                "H='" + host.native() + "'\ncase \"$1\" in\n  lock) " + row.lock +
                                    " ;;\n  venv) " + row.venv + " ;;\nesac\n");
    ASSERT_TRUE(start(host));
    ASSERT_TRUE(wait_status(host, Status::kFailed));
    const auto failed = snapshot(host);
    ASSERT_TRUE(failed && failed->last_error);
    EXPECT_EQ(*failed->last_error, "the runtime host directory " + host.native() +
                                       " was removed or replaced while its environment was "
                                       "prepared");
    // The mark would declare the venv to be the runtime's own, so it must not appear in a folder
    // that is no longer the one the preparation began with.
    EXPECT_FALSE(fs::exists(host / ".venv" / ".tessaron-managed"));
    EXPECT_FALSE(failed->command);
  }
}

// Abandons a scratch preparation in the middle of its lock and checks both what is removed and
// what is remembered.
TEST_F(PrewarmTest, AbandonedScratchPreparationRemovesOnlyTheScratchDirectory) {
  const fs::path host = make_scratch("s1");
  write_file(dir / "outside" / "keep.txt", "keep");
  // A link inside the scratch directory leads to a file outside it. The removal has to delete the
  // link itself and not follow it.
  fs::create_directory_symlink(dir / "outside", host / "planted");
  close_gate();
  ASSERT_TRUE(start(host));
  ASSERT_TRUE(wait_uv_calls(1));
  runtime().abandon_python_runtime_prewarm_with_runtime_cwd(host.native(), {}, {}, {});
  auto abandoned = snapshot(host);
  ASSERT_TRUE(abandoned);
  // Generation 1 was the start and 2 is the abandon. The status changes at once, while uv is still
  // held.
  EXPECT_EQ(*abandoned,
            (PythonRuntimePrewarmSnapshot{host.native(), 2, Status::kAbandoned, false}));
  open_gate();
  // The removal happens in the background, so it is polled for. `symlink_status` looks at the
  // entry itself, so a link left at that path would count as still there.
  ASSERT_TRUE(eventually([&] { return !fs::exists(fs::symlink_status(host)); }));
  EXPECT_EQ(read_file(dir / "outside" / "keep.txt"), "keep");
  // The state outlives the directory, but the outcome of generation 1 is in neither `result` nor
  // `completed_results`: work that was overtaken by an abandon is not published.
  const auto state = runtime().prewarm_state(host);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, Status::kAbandoned);
  EXPECT_FALSE(state->result);
  EXPECT_TRUE(state->completed_results.empty());
}

TEST_F(PrewarmTest, AbandonedPreparationNeverRemovesTheHomeDirectory) {
  // A home directly below a directory named "scratch" passes the
  // session-scratch rule.
  const fs::path scratch_home = make_scratch("home");
  // Set before the first use of the runtime in this test. `TearDown` puts back the value that
  // `SetUp` saved, so the change does not reach other tests.
  setenv("HOME", scratch_home.c_str(), 1);
  write_file(scratch_home / "notes.txt", "mine");
  close_gate();
  ASSERT_TRUE(start(scratch_home));
  ASSERT_TRUE(wait_uv_calls(1));
  runtime().abandon_python_runtime_prewarm_with_runtime_cwd(scratch_home.native(), {}, {}, {});
  open_gate();
  // Waits for the preparation thread to end. Without it the file could be checked before a wrong
  // removal had had its chance.
  join_runtime();
  EXPECT_EQ(read_file(scratch_home / "notes.txt"), "mine");
}

// The workspace lies directly below a folder named "scratch", so its path alone would pass for a
// session directory. Being named as the workspace is what must keep it from being deleted.
TEST_F(PrewarmTest, AbandonedWorkspacePreparationRemovesNothing) {
  const fs::path ws = fs::canonical(dir.path()) / "scratch" / "ws";
  fs::create_directories(ws);
  write_file(ws / "mine.txt", "mine");
  close_gate();
  ASSERT_TRUE(start(ws, ws.native()));
  ASSERT_TRUE(wait_uv_calls(1));
  runtime().abandon_python_runtime_prewarm_with_runtime_cwd(ws.native(), ws.native(), {}, {});
  open_gate();
  join_runtime();
  // The abandon does not undo the work either: the venv made after the gate opened stays in the
  // workspace.
  EXPECT_TRUE(fs::exists(ws / ".venv" / "bin" / "python"));
  EXPECT_EQ(read_file(ws / "mine.txt"), "mine");
}

// A directory's place below a folder named "scratch" is not enough for the abandon to delete it.
// The rows tell apart directories that held a user's files from those that were empty or lie in
// the runtime's own scratch root.
TEST_F(PrewarmTest, ScratchDirectoryIsTheRuntimesOnlyWhenItMadeIt) {
  // `make` gets the running test, so that a row can use the fixture's directories and helpers when
  // its turn comes.
  struct Case {
    const char* name;
    // Makes the session scratch directory and what it holds; returns it.
    std::function<fs::path(PrewarmTest&)> make;
    bool runtimes_own;  // generated files in the directory, removed by the abandon
  };
  const std::vector<Case> cases = {
      {"a user's project below a folder named scratch",
       [](PrewarmTest& t) {
         // The files have names that a preparation might write itself. The lock holds "mine", so
         // writing over it with the fake uv's "version = 1" would show in the comparison.
         const fs::path proj = fs::canonical(t.dir.path()) / "scratch" / "myproj";
         write_file(proj / "src" / "main.py", "print('mine')\n");
         write_file(proj / "pyproject.toml", "[project]\nname = \"mine\"\n");
         write_file(proj / ".python-version", "3.8\n");
         write_file(proj / "uv.lock", "mine\n");
         return proj;
       },
       false},
      {"a mark copied from a directory the runtime took over",
       [](PrewarmTest& t) {
         const fs::path proj = fs::canonical(t.dir.path()) / "scratch" / "copied";
         write_file(proj / "src" / "main.py", "print('mine')\n");
         const fs::path other = fs::canonical(t.dir.path()) / "scratch" / "other";
         fs::create_directories(other);
         // Claiming the other directory puts a genuine mark into it. The copy has the same content
         // but lies in another directory, and it must not pass the ownership on.
         EXPECT_TRUE(claim_session_scratch(other, t.home / ".tessaron" / "scratch"));
         fs::copy_file(other / kManagedMarkerName, proj / kManagedMarkerName);
         return proj;
       },
       false},
      {"an empty directory below a folder named scratch",
       [](PrewarmTest& t) {
         // Creating a child and removing it again leaves the directory there but empty, with
         // nothing of a user's in it.
         const fs::path fresh = fs::canonical(t.dir.path()) / "scratch" / "fresh";
         fs::create_directories(fresh / "src");
         fs::remove(fresh / "src");
         return fresh;
       },
       true},
      {"a session directory of the runtime's scratch root",
       [](PrewarmTest& t) {
         const fs::path session = t.make_scratch("s9");
         write_file(session / "src" / "main.py", "print('session')\n");
         return session;
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path host = c.make(*this);
    // Taken before the start, so that files the preparation adds are not mistaken for the user's.
    const auto before = test::tree_snapshot(host);
    // Starts from "src" where there is one, so the host has to be found from below. The empty
    // directory has none and is used itself.
    const std::string cwd = fs::exists(host / "src") ? (host / "src").native() : host.native();
    // The log runs on through the rounds; the wait below must see one call more than there were,
    // not the first call of an earlier round.
    const std::size_t calls = uv_calls().size();
    close_gate();
    auto started = runtime().start_python_runtime_prewarm_with_runtime_cwd(
        cwd, std::nullopt, std::nullopt, PythonRuntimeScope::kSessionScratch);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->runtime_host_dir, host.native());
    ASSERT_TRUE(wait_uv_calls(calls + 1));
    runtime().abandon_python_runtime_prewarm_with_runtime_cwd(cwd, std::nullopt, std::nullopt,
                                                              PythonRuntimeScope::kSessionScratch);
    open_gate();
    // Ends this round's preparation and drops its runtime. The next round gets a new one, with no
    // state left from this host.
    join_runtime();
    if (c.runtimes_own) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(host)));
      continue;
    }
    // Every file of the user's is as it was, beside what the runtime added.
    const auto after = test::tree_snapshot(host);
    // Goes through the old entries only: new files beside them are allowed, a lost or changed one
    // is not.
    for (const auto& [name, content] : before) {
      const auto found = after.find(name);
      ASSERT_NE(found, after.end()) << name;
      EXPECT_EQ(found->second, content) << name;
    }
    EXPECT_TRUE(fs::exists(host / ".venv" / "bin" / "python"));
  }
}

// A confined runtime may prepare an environment only inside the workspace or the runtime's scratch
// root. The table crosses that limit in both directions, then the same refused run is repeated
// unconfined.
TEST_F(PrewarmTest, ConfinedRunsWriteOnlyInTheirWorkspaceOrTheScratchRoot) {
  struct Case {
    const char* name;
    std::string cwd;  // relative to the test directory
    std::optional<std::string> workspace;
    std::optional<std::string> runtime_cwd;
    // Both the Python context and the shell environment are checked against this one value.
    std::optional<std::string> host;  // the environment's directory; none: refused
  };
  const fs::path root = fs::canonical(dir.path());
  const std::string session = make_scratch("s1").native();
  for (const char* d : {"repo/scratch/proj/ws/src", "repo/ws/scratch/s2/a", "repo/ws/b"}) {
    fs::create_directories(root / d);
  }
  write_file(root / "repo" / "scratch" / "proj" / "pyproject.toml", "[project]\nname = \"p\"\n");
  write_file(root / "repo" / ".git" / "info" / "exclude", "# repo\n");
  const std::string ws = (root / "repo" / "scratch" / "proj" / "ws").native();
  const std::string inner = (root / "repo" / "ws").native();
  // In the first row the directory below "scratch" is repo/scratch/proj, which lies above the
  // workspace repo/scratch/proj/ws, so it is refused. In the last, repo/ws/scratch/s2 lies within
  // the workspace repo/ws and is accepted. The third row's trailing slash must not find its way
  // into the host path.
  const std::vector<Case> cases = {
      {"workspace below a scratch project", ws, ws, {}, std::nullopt},
      {"cwd alone below a scratch project", ws + "/src", {}, {}, std::nullopt},
      {"runtime cwd in the scratch root", inner + "/b", inner, session + "/", session},
      {"scratch directory inside the workspace",
       inner + "/scratch/s2/a",
       inner,
       {},
       inner + "/scratch/s2"},
  };
  auto confined = shared_runtime()->confined();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = test::tree_snapshot(root / "repo");
    auto context = confined->resolve_python_execution_context_with_runtime_cwd(
        c.cwd, c.workspace, c.runtime_cwd, PythonRuntimeMode::kAuto, {});
    // The shell environment has a value even where the Python context is refused; it then simply
    // lacks VIRTUAL_ENV, so a shell command can still run.
    const EnvPairs shell =
        confined->resolve_shell_environment_with_runtime_cwd(c.cwd, c.workspace, c.runtime_cwd, {})
            .value();
    if (!c.host) {
      ASSERT_FALSE(context);
      EXPECT_EQ(context.error(), kNoIsolatedEnvironment);
      EXPECT_FALSE(find_env(shell, "VIRTUAL_ENV"));
      // A refusal must come before anything is written, so the whole repository is compared and
      // not just the host.
      EXPECT_EQ(test::tree_snapshot(root / "repo"), before);
      continue;
    }
    ASSERT_TRUE(context) << context.error();
    EXPECT_EQ(context->context.venv_dir, fs::path(*c.host) / ".venv");
    EXPECT_EQ(*find_env(shell, "VIRTUAL_ENV"), (fs::path(*c.host) / ".venv").native());
  }
  // The repository's exclude file lies above the workspace: left alone, the
  // state directory ignores itself.
  EXPECT_EQ(read_file(root / "repo" / ".git" / "info" / "exclude"), "# repo\n");
  EXPECT_EQ(read_file(root / "repo" / "ws" / "scratch" / "s2" / ".tessaron" / ".gitignore"),
            kStateDirGitignore);

  // Unconfined, the same run prepares the scratch project, treated like a
  // workspace: the user's project file stays.
  auto open = runtime().resolve_python_execution_context_with_runtime_cwd(
      ws, ws, std::nullopt, PythonRuntimeMode::kAuto, {});
  ASSERT_TRUE(open) << open.error();
  EXPECT_EQ(read_file(root / "repo" / "scratch" / "proj" / "pyproject.toml"),
            "[project]\nname = \"p\"\n");
}

// Starts again while the uv of the abandoned generation is still held, so that two generations are
// alive for the same directory.
TEST_F(PrewarmTest, StartAfterAbandonPublishesOnlyTheNewGeneration) {
  const fs::path host = make_scratch("s1");
  close_gate();
  ASSERT_TRUE(start(host));
  ASSERT_TRUE(wait_uv_calls(1));
  runtime().abandon_python_runtime_prewarm_with_runtime_cwd(host.native(), {}, {}, {});
  auto restarted = start(host);
  ASSERT_TRUE(restarted);
  // The first start is 1, the abandon 2 and the new start 3.
  EXPECT_EQ(restarted->generation, 3u);
  EXPECT_EQ(restarted->status, Status::kPreparing);
  open_gate();
  ASSERT_TRUE(wait_status(host, Status::kReady));
  // The scratch directory is still there with its venv: the late end of generation 1 must not
  // delete what generation 3 is using.
  EXPECT_TRUE(fs::exists(host / ".venv" / "bin" / "python"));
  const auto state = runtime().prewarm_state(host);
  EXPECT_EQ(state->generation, 3u);
  // Generation 1 ends as well once the gate is open, but it leaves no entry. Only 3 is recorded as
  // completed.
  EXPECT_EQ(state->last_completed_generation, 3u);
  EXPECT_EQ(state->completed_results.size(), 1u);
  EXPECT_TRUE(state->completed_results.contains(3));
}

TEST_F(PrewarmTest, CompletedResultsKeepTheEightLatestGenerations) {
  // A workspace venv whose version never matches: every start prepares
  // again (reusing the workspace's interpreter, no uv).
  const fs::path ws = fs::canonical(dir.path()) / "ws";
  write_file(ws / ".venv" / "bin" / "python", "");
  write_file(ws / ".venv" / "pyvenv.cfg", "version = 0.0\n");
  // Ten generations are two more than are kept, so 1 and 2 have to drop out and 3 to 10 remain.
  for (std::uint64_t g = 1; g <= 10; ++g) {
    auto started = start(ws, ws.native());
    ASSERT_TRUE(started);
    ASSERT_EQ(started->generation, g);
    // Each generation has to be complete before the next start; a start during a running
    // preparation would join it and the number would not rise.
    ASSERT_TRUE(eventually([&] {
      auto s = runtime().prewarm_state(ws);
      return s && s->last_completed_generation == g;
    }));
  }
  const auto state = runtime().prewarm_state(ws);
  std::vector<std::uint64_t> kept;
  for (const auto& [g, outcome] : state->completed_results) kept.push_back(g);
  EXPECT_EQ(kept, (std::vector<std::uint64_t>{3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_TRUE(uv_calls().empty());
  // The outer step unwraps the optional, which is empty until a preparation has ended, and the
  // inner one the outcome itself, which could also be an error.
  const auto& context = **state->result;
  EXPECT_TRUE(context.context.workspace_bound);
  EXPECT_EQ(*find_env(context.context.env, "TESSARON_PYTHON_RUNTIME_MODE"), "workspace");
}

// Asks whether an environment is ready at each point of its life. The question itself starts
// nothing: the first answer is "not ready" and the start comes after it.
TEST_F(PrewarmTest, ReadinessAnswers) {
  const fs::path host = make_scratch("s1");
  const fs::path plain = dir / "plain";
  fs::create_directories(plain);
  // Turns both kinds of answer into text, the status on success and the message on failure, so
  // that they can be compared in one line.
  auto ready = [&](const fs::path& cwd, std::optional<std::string> ws = std::nullopt) {
    auto r = runtime().require_python_runtime_ready(cwd.native(), ws, std::nullopt);
    return r ? std::string(to_text(r->status)) : r.error();
  };
  EXPECT_EQ(ready(host), kNotReady);
  close_gate();
  ASSERT_TRUE(start(host));
  EXPECT_EQ(ready(host), kPreparing);
  // A workspace without its own venv is not looked at, even while it prepares.
  ASSERT_TRUE(start(plain, plain.native()));
  EXPECT_EQ(ready(plain, plain.native()), kNoIsolatedEnvironment);
  open_gate();
  ASSERT_TRUE(wait_status(host, Status::kReady));
  EXPECT_EQ(ready(host), "ready");
  // After an abandon the answer is the same as before the first start; the earlier ready result no
  // longer counts.
  runtime().abandon_python_runtime_prewarm_with_runtime_cwd(host.native(), {}, {}, {});
  EXPECT_EQ(ready(host), kNotReady);

  const fs::path failing = make_scratch("s2");
  // The failure is set up only now, after the first host has become ready, because it applies to
  // every later lock in this test.
  fail_uv("lock", "no network");
  ASSERT_TRUE(start(failing));
  ASSERT_TRUE(wait_status(failing, Status::kFailed));
  EXPECT_TRUE(ready(failing).ends_with("failed: no network")) << ready(failing);
  // The readiness answer and the snapshot must give the same text, so a caller sees one reason
  // whichever it asks.
  EXPECT_EQ(snapshot(failing)->last_error, ready(failing));
}

// These starts fail at once with an error instead of a snapshot, since there is no host or no base
// Python to prepare with.
TEST_F(PrewarmTest, StartErrors) {
  const fs::path plain = dir / "plain";
  fs::create_directories(plain);
  auto no_host = start(plain);
  ASSERT_FALSE(no_host);
  EXPECT_EQ(no_host.error(), kNoIsolatedEnvironment);
  runtimes.python.reset();
  // A scratch directory is a valid host, so the missing Python is the only thing left to refuse.
  auto no_python = start(make_scratch("s1"));
  ASSERT_FALSE(no_python);
  EXPECT_EQ(no_python.error(), kNoBasePython);
  // A Python whose probe ran out of time is not said to be missing.
  runtimes.unanswered[process::RuntimeEntry::kPython] = {"python3", std::chrono::seconds(10)};
  auto unanswered = start(make_scratch("s2"));
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error(),
            std::string(kBasePythonUnanswered) + ": python3 did not answer within 10 s");
  // A refused start leaves no state behind for that directory.
  EXPECT_FALSE(snapshot(plain));
}

TEST_F(PrewarmTest, RunWaitsForTheRunningPrewarm) {
  const fs::path host = make_scratch("s1");
  close_gate();
  ASSERT_TRUE(start(host));
  // Runs on another thread because the call blocks for as long as the gate is shut.
  auto run = std::async(std::launch::async, [&] { return resolve(host); });
  // Still waiting after 100 ms: the run neither fails nor starts an environment of its own while
  // the prewarm is busy.
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  open_gate();
  auto context = run.get();
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->reason, "forced-managed");
  EXPECT_EQ(context->context.python_executable, (host / ".venv" / "bin" / "python").native());
  // The run took over the result of the prewarm; a build of its own would have added calls to the
  // log.
  EXPECT_EQ(uv_commands(), (std::vector<std::string>{"lock", "venv"}));
}

// The gate stays shut until the answer is in, so only the stop request can have ended the wait.
TEST_F(PrewarmTest, CancelledRunStopsWaiting) {
  const fs::path host = make_scratch("s1");
  close_gate();
  ASSERT_TRUE(start(host));
  std::stop_source stop;
  auto run = std::async(std::launch::async, [&] { return resolve(host, {}, stop.get_token()); });
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  stop.request_stop();
  // The limit is far above what a cancelled wait needs, to leave room for a slow machine.
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto answer = run.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kCommandCancelled);
  // Lets the held uv finish. `TearDown` drops the runtime, which joins the preparation thread.
  open_gate();
}

// A run waiting for a preparation that never ends is answered at its own
// deadline (the call's time-out, on the call's clock), and the call's wait
// is marked cut so that the answer names the time-out; the preparation
// goes on.
TEST_F(PrewarmTest, RunWaitingForThePrewarmAnswersAtItsDeadline) {
  const fs::path host = make_scratch("s1");
  close_gate();
  ASSERT_TRUE(start(host));
  base::FakeClock clock;
  // The deadline is 2 s ahead on the fake clock, so no real time has to pass for it.
  process::ProbeWait probes(clock, clock.now() + std::chrono::seconds(2));
  auto run = std::async(std::launch::async, [&] {
    return runtime().resolve_python_execution_context_with_runtime_cwd(
        host.native(), std::nullopt, std::nullopt, PythonRuntimeMode::kAuto, {}, nullptr, &probes);
  });
  // The clock may be moved only once the run is blocked on it. Otherwise the run might not have
  // reached its wait when the time jumps.
  ASSERT_TRUE(clock.await_blocked_waits(1));
  // 3 s is past the 2 s deadline. The limit in the next line is real time and only bounds the
  // test.
  clock.advance(std::chrono::seconds(3));
  ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto answer = run.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kEnvironmentBusy);
  EXPECT_EQ(probes.cut(), base::WaitStatus::TimedOut);
  // Only the wait was given up. The preparation goes on behind the gate and becomes ready once it
  // opens.
  EXPECT_EQ(snapshot(host)->status, Status::kPreparing);
  open_gate();
  ASSERT_TRUE(wait_status(host, Status::kReady));
}

// The process's stop: the preparation still running (its uv held at the
// gate) is waited for and its thread joined, and none starts afterwards.
// The stop of the preparations ends the uv a preparation runs (one that
// would wait for its gate for ever), waits for that preparation to end,
// and starts no more.
TEST_F(PrewarmTest, TheStopEndsThePreparationsAndStartsNoMore) {
  const fs::path host = make_scratch("s1");
  close_gate();
  ASSERT_TRUE(start(host));
  ASSERT_TRUE(wait_uv_calls(1));
  // The gate stays shut meanwhile, so the call can return only if it ends the uv itself. The wait
  // below bounds how long that may take.
  auto ending = std::async(std::launch::async, [&] { runtime().end_preparations(); });
  ASSERT_EQ(ending.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto ended = snapshot(host);
  ASSERT_TRUE(ended);
  EXPECT_NE(ended->status, Status::kReady);
  ASSERT_TRUE(ended->last_error);
  EXPECT_TRUE(ended->last_error->ends_with(" failed: cancelled")) << *ended->last_error;
  // No venv follows the cancelled lock: the preparation ended there and did not go on to its next
  // step.
  EXPECT_EQ(uv_commands(), (std::vector<std::string>{"lock"}));

  const fs::path later = make_scratch("s2");
  auto refused = start(later);
  // A start after the stop is not an error but a snapshot that has already failed, with the reason
  // in `last_error`, so callers have to look at the status too.
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->status, Status::kFailed);
  EXPECT_EQ(refused->last_error, std::string(kPreparationsEnded));
  EXPECT_EQ(uv_calls().size(), 1u);
  open_gate();
  // Calling it a second time must return, also when no preparation is left.
  runtime().end_preparations();  // nothing left to wait for
}

TEST_F(PrewarmTest, FailedPrewarmIsTheRunsAnswer) {
  const fs::path host = make_scratch("s1");
  // Lock still succeeds, so the preparation gets as far as its second step before it fails.
  fail_uv("venv", "venv broke");
  ASSERT_TRUE(start(host));
  ASSERT_TRUE(wait_status(host, Status::kFailed));
  const std::size_t calls = uv_calls().size();
  auto context = resolve(host);
  ASSERT_FALSE(context);
  EXPECT_EQ(context.error(), *snapshot(host)->last_error);
  EXPECT_TRUE(context.error().ends_with("failed: venv broke"));
  // The run reports the stored failure and does not try uv again.
  EXPECT_EQ(uv_calls().size(), calls);
}

// Without a prewarm, two runs that come together have to share one build, and later runs use its
// result as long as the venv exists.
TEST_F(PrewarmTest, CacheBuildsOnceAndRebuildsWhenTheVenvGoes) {
  const fs::path host = make_scratch("s1");
  const fs::path ws = dir / "ws";
  write_file(ws / ".venv" / "bin" / "python", "");  // a signal, not a usable venv
  close_gate();
  auto first = std::async(std::launch::async, [&] { return resolve(host, ws.native()); });
  auto second = std::async(std::launch::async, [&] { return resolve(host, ws.native()); });
  // One held call is enough to go on. Whether the second run is already waiting or comes later and
  // finds the result, the log must show a single build.
  ASSERT_TRUE(wait_uv_calls(1));
  open_gate();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(a->reason, "auto-existing-runtime");
  EXPECT_EQ(a->context.python_executable, b->context.python_executable);
  EXPECT_EQ(uv_commands(), (std::vector<std::string>{"lock", "venv"}));

  // Asked without the workspace this time. The result belongs to the host, so the count of uv
  // calls stays at two.
  auto cached = resolve(host);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->reason, "auto-existing-runtime");  // the cached context, as built
  EXPECT_EQ(uv_calls().size(), 2u);

  // A rebuilt venv makes the lock stale too.
  fs::remove_all(host / ".venv");
  auto rebuilt = resolve(host);
  ASSERT_TRUE(rebuilt) << rebuilt.error();
  EXPECT_EQ(uv_commands(), (std::vector<std::string>{"lock", "venv", "lock", "venv"}));
}

// A usable venv in the workspace is taken without uv and without a preparation, even though the
// cwd lies elsewhere.
TEST_F(PrewarmTest, WorkspaceOwnVenvIsUsedAsIs) {
  const fs::path ws = fs::canonical(dir.path()) / "ws";
  fs::create_directories(ws);
  // Made with the base Python itself, so that the venv's version matches the one the runtime
  // detects.
  auto made = base::run_and_collect(
      {.program = python.path, .args = {"-m", "venv", "--without-pip", (ws / ".venv").native()}},
      test::helper_limit());
  ASSERT_TRUE(made && made->status.success());
  auto context = resolve(dir / "elsewhere", ws.native());
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->context.python_executable, (ws / ".venv" / "bin" / "python").native());
  EXPECT_TRUE(context->context.workspace_bound);
  EXPECT_EQ(context->reason, "auto-existing-runtime");
  // Exactly two pairs, in this order: nothing managed is added to the environment of a venv that
  // belongs to the workspace.
  ASSERT_EQ(context->context.env.size(), 2u);
  EXPECT_EQ(context->context.env[0].first, "PATH");
  EXPECT_EQ(context->context.env[1], (process::EnvPair{"VIRTUAL_ENV", (ws / ".venv").native()}));
  EXPECT_TRUE(uv_calls().empty());

  // The shell environment of the same workspace: the managed pairs.
  EnvPairs shell = runtime()
                       .resolve_shell_environment_with_runtime_cwd((dir / "elsewhere").native(),
                                                                   ws.native(), std::nullopt, {})
                       .value();
  EXPECT_EQ(*find_env(shell, "VIRTUAL_ENV"), (ws / ".venv").native());
  // Built for another base version: PATH only, tool directory and B first.
  runtimes.python->version = "3.0.1";
  shell = runtime()
              .resolve_shell_environment_with_runtime_cwd((dir / "elsewhere").native(), ws.native(),
                                                          std::nullopt, {})
              .value();
  ASSERT_EQ(shell.size(), 1u);
  // The order decides which program is found first: the runtime's tool directory, then the
  // directory of the executable, then whatever followed before.
  EXPECT_TRUE(shell[0].second.starts_with((home / ".tessaron" / "python-tools" / "bin").native() +
                                          ":" + bin.native() + ":"));
}

// Checks the rule that a run's interpreter must belong to the venv of its own host directory, with
// contexts built by hand.
TEST_F(PrewarmTest, ControlledContextCheck) {
  const fs::path host = fs::canonical(dir.path()) / "h";
  fs::create_directories(host);
  auto made = base::run_and_collect(
      {.program = python.path, .args = {"-m", "venv", "--without-pip", (host / ".venv").native()}},
      test::helper_limit());
  ASSERT_TRUE(made && made->status.success());
  write_file(dir / "elsewhere" / "python", "");
  // The link's own path lies inside the host but its target does not, so comparing the path text
  // with the host would not be enough.
  fs::create_symlink(dir / "elsewhere" / "python", host / "outside-python");
  // Fills in only the interpreter and the venv directory; everything else keeps its default.
  auto context = [&](std::string interpreter, std::optional<fs::path> venv) {
    ResolvedPythonExecutionContext resolved;
    resolved.context.python_executable = std::move(interpreter);
    resolved.context.venv_dir = std::move(venv);
    return resolved;
  };
  const std::string prefix = std::string(kOutsideControlledVenv);
  struct Case {
    const char* name;
    ResolvedPythonExecutionContext resolved;
    std::optional<std::string> error;
  };
  // On POSIX the python inside a real venv is normally a link to the base interpreter, and the
  // first row has to pass all the same, so refusing each link that leads out of the host would be
  // wrong. The message names the interpreter except where the context has no venv at all.
  const std::vector<Case> cases = {
      {"real venv", context((host / ".venv" / "bin" / "python").native(), host / ".venv"), {}},
      {"venv named through a dot",
       context((host / ".venv" / "bin" / "python").native(), host / "." / ".venv"),
       {}},
      {"link leading outside", context((host / "outside-python").native(), host / ".venv"),
       prefix + ": " + (host / "outside-python").native()},
      {"another venv", context((host / ".venv" / "bin" / "python").native(), dir / "x"),
       prefix + ": " + (host / ".venv" / "bin" / "python").native()},
      {"no venv", context("/usr/bin/python3", std::nullopt), prefix},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = validate_controlled_python_context(host, c.resolved);
    if (c.error) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), *c.error);
    } else {
      EXPECT_TRUE(checked) << checked.error();
    }
  }
}

}  // namespace python_runtime_prewarm_test
}  // namespace tessaron::tools::python_runtime
