/*
 * Checks the preparation of a Python environment in a host directory: the generated project files,
 * the uv lock and venv steps, and the environment variables handed to the process. Most tests call
 * ensure_python_environment through the fixture and then compare the files on disk with the uv
 * calls the fixture recorded. A second preparation with nothing changed must start no uv and write
 * nothing. Many cases check that what the user owns, such as a project file, a venv or a linked
 * folder, stays as it was. The last tests take the lower-level helpers one by one.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/spawn.h"
#include "base/unique_fd.h"
#include "python_runtime_fixture.h"
#include "support/child_limit.h"
#include "support/python_oracle.h"
#include "support/temp_dir.h"
#include "tools/python_runtime/environment.h"
#include "tools/python_runtime/json_state.h"
#include "tools/python_runtime/managed_marker.h"
#include "tools/python_runtime/managed_runtime.h"
#include "tools/python_runtime/uv_runner.h"
#include "tools/python_runtime/write_if_changed.h"

namespace tessaron::tools::python_runtime {
namespace python_runtime_environment_test {

namespace fs = std::filesystem;
using process::find_env;
using test::read_file;
using test::TempDir;
using test::write_file;

// Inode and modification time (ns) of every entry below `root`.
std::map<std::string, std::pair<ino_t, long long>> file_stamps(const fs::path& root) {
  // Both values are needed: a file replaced by an identical copy gets a new inode, and one
  // rewritten in place keeps its inode but gets a new time.
  std::map<std::string, std::pair<ino_t, long long>> stamps;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    // lstat describes a link itself and not its target, so a replaced link is noticed too.
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    // Seconds are widened before the multiplication: 2 s and 5 ns give 2000000005.
    stamps[entry.path().native()] = {
        st.st_ino, static_cast<long long>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  }
  return stamps;
}

std::string git(const fs::path& repo, std::vector<std::string> args, int* status = nullptr) {
  std::vector<std::string> full{"-C", repo.native()};
  full.insert(full.end(), args.begin(), args.end());
  auto run = base::run_and_collect({.program = "git", .args = full}, test::helper_limit());
  // Leaves *status untouched, so a caller that starts it at -1 can tell that git did not run.
  if (!run) return "<git missing>";
  // A process ended by a signal has no exit code and is reported as -1.
  if (status) *status = run->status.code().value_or(-1);
  return run->out;
}

class EnvironmentTest : public test::ManagedRuntimeTest {
 public:
  // Uses the fixture's python, runtimes and bin as they stand at the moment of the call, so a test
  // steers the preparation by changing those members first.
  base::Result<PythonExecutionContext, std::string> ensure(const fs::path& host,
                                                           bool workspace_host = false) {
    return ensure_python_environment(host, python, runtimes, bin, false, test::helper_limit(),
                                     workspace_host);
  }
};

TEST_F(EnvironmentTest, FreshScratchDirectoryIsPreparedOnceThenLeftAlone) {
  const fs::path host = make_scratch("s1");
  auto context = ensure(host);
  ASSERT_TRUE(context) << context.error();

  EXPECT_EQ(read_file(host / ".tessaron" / ".gitignore"), "*\n!.gitignore\n");
  EXPECT_EQ(read_file(host / "pyproject.toml"), kGeneratedPyproject);
  // Pins the length of the generated text, so a change to the constant shows up here even though
  // the comparison above would still hold.
  EXPECT_EQ(kGeneratedPyproject.size(), 101u);
  EXPECT_EQ(read_file(host / ".python-version"), python.version + "\n");
  EXPECT_TRUE(fs::exists(host / "uv.lock"));

  // uv's --directory and the runtime root carry a trailing slash, whereas the recorded working
  // directory does not.
  const std::string root = host.native() + "/";
  const auto calls = uv_calls();
  // The two calls have a fixed order: lock resolves the project, then venv creates the
  // environment.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["argv"], nlohmann::json({"lock", "--directory", root, "--python", python.path,
                                              "--offline", "--no-python-downloads"}));
  EXPECT_EQ(calls[1]["argv"],
            nlohmann::json({"venv", (host / ".venv").native(), "--python", python.path,
                            "--allow-existing", "--offline", "--no-python-downloads"}));
  const std::string cache = (home / ".tessaron" / "uv-cache").native();
  for (const auto& call : calls) {
    EXPECT_EQ(call["cwd"], host.native());
    EXPECT_EQ(call["env"]["UV_CACHE_DIR"], cache);
  }

  EXPECT_EQ(context->python_executable, (host / ".venv" / "bin" / "python").native());
  EXPECT_EQ(context->venv_dir, host / ".venv");
  // The next lines read the first pair, so an empty list has to end the test here.
  ASSERT_FALSE(context->env.empty());
  EXPECT_EQ(context->env[0].first, "PATH");
  // The order decides which python is found: the venv's bin, then the user's tool directory, then
  // the application's bin. The closing colon shows that the inherited PATH follows.
  EXPECT_TRUE(context->env[0].second.starts_with(
      (host / ".venv" / "bin").native() + ":" +
      (home / ".tessaron" / "python-tools" / "bin").native() + ":" + bin.native() + ":"));
  EXPECT_EQ(*find_env(context->env, "VIRTUAL_ENV"), (host / ".venv").native());
  EXPECT_EQ(*find_env(context->env, "UV_CACHE_DIR"), cache);
  EXPECT_EQ(context->env.back(), (process::EnvPair{"TESSARON_PYTHON_RUNTIME_ROOT", root}));

  // Taken after the first preparation, so any later write shows, even one with the same content.
  const auto before = file_stamps(host);
  auto again = ensure(host);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(uv_calls().size(), 2u);
  EXPECT_EQ(file_stamps(host), before);
}

// The run's session is asked before each uv step whether H may be made
// again (uv would make it by its path): a deleted session's run starts no
// uv there, and leaves no venv; one that stands is prepared as any.
TEST_F(EnvironmentTest, TheRunsSessionIsAskedBeforeEachUvStep) {
  class Session final : public SessionStanding {
   public:
    explicit Session(bool stands) : stands_(stands) {}
    base::Result<void, std::string> make_folder(const fs::path& folder,
                                                const std::function<int()>& make) const override {
      asked.push_back(folder);
      // The callback is not run in this branch, so the uv step it would have started never
      // happens.
      if (!stands_) return base::Err("the scratch folder " + folder.native() + " is gone");
      make();
      return {};
    }
    // Mutable because make_folder is const in the interface and still has to record the question.
    mutable std::vector<fs::path> asked;

   private:
    bool stands_;
  };
  const fs::path deleted_host = make_scratch("gone");
  Session deleted(false);
  auto refused = ensure_python_environment(deleted_host, python, runtimes, bin, false,
                                           test::helper_limit(), false, std::nullopt, &deleted);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the scratch folder " + deleted_host.native() + " is gone");
  EXPECT_TRUE(uv_calls().empty());
  EXPECT_FALSE(fs::exists(deleted_host / ".venv"));
  // Asked once only: the first refusal ends the preparation before a second step is reached.
  EXPECT_EQ(deleted.asked, std::vector<fs::path>{deleted_host});

  const fs::path host = make_scratch("stands");
  Session stands(true);
  auto prepared = ensure_python_environment(host, python, runtimes, bin, false,
                                            test::helper_limit(), false, std::nullopt, &stands);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(uv_commands(), (std::vector<std::string>{"lock", "venv"}));
  // Two questions about the same folder, one ahead of lock and one ahead of venv.
  EXPECT_EQ(stands.asked, (std::vector<fs::path>{host, host}));
  EXPECT_TRUE(fs::exists(host / ".venv" / ".tessaron-managed"));
}

// Every case prepares a new host, makes one change and prepares again; only the uv commands of the
// second run are compared. A changed version or a missing venv needs both steps, while a changed
// project or a missing lock needs only lock.
TEST_F(EnvironmentTest, ChangesSinceTheLastPreparation) {
  struct Case {
    const char* name;
    std::function<void(EnvironmentTest&, const fs::path&)> change;
    std::vector<std::string> uv_after;  // uv commands of the second call
    std::string python_version_file;    // expected, "" = the base version
  };
  const std::vector<Case> cases = {
      {"base version changed",
       [](EnvironmentTest& t, const fs::path&) { t.runtimes.python->version = "3.99.0"; },
       {"lock", "venv"},
       "3.99.0\n"},
      {"version written with a leading v",
       [](EnvironmentTest& t, const fs::path&) {
         // The leading v is ignored in the comparison, so "v" plus the same version starts no uv
         // and the version file stays without the v.
         t.runtimes.python->version = "v" + t.python.version;
       },
       {},
       ""},
      {"generated project edited by hand",
       [](EnvironmentTest&, const fs::path& host) {
         // The generated project is put back to its own text, so the edit does not survive; only
         // the lock has to be made again.
         write_file(host / "pyproject.toml", "[project]\nname = \"mine\"\n");
       },
       {"lock"},
       ""},
      {"uv.lock deleted",
       [](EnvironmentTest&, const fs::path& host) { fs::remove(host / "uv.lock"); },
       {"lock"},
       ""},
      {"venv deleted",
       [](EnvironmentTest&, const fs::path& host) { fs::remove_all(host / ".venv"); },
       {"lock", "venv"},
       ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the version changes made by earlier cases.
    runtimes.python = python;
    const fs::path host = make_scratch("case" + std::to_string(n++));
    ASSERT_TRUE(ensure(host));
    const std::size_t first = uv_calls().size();
    c.change(*this, host);
    // Calls the function directly because the changes are made to runtimes.python, while ensure()
    // would pass the fixture's unchanged python.
    auto context = ensure_python_environment(host, *runtimes.python, runtimes, bin, false,
                                             test::helper_limit(), false);
    ASSERT_TRUE(context) << context.error();
    std::vector<std::string> after;
    const auto all = uv_commands();
    // The record covers the whole test, so the first preparation's calls are cut off the front.
    after.assign(all.begin() + static_cast<std::ptrdiff_t>(first), all.end());
    EXPECT_EQ(after, c.uv_after);
    EXPECT_EQ(read_file(host / ".python-version"),
              c.python_version_file.empty() ? python.version + "\n" : c.python_version_file);
    EXPECT_EQ(read_file(host / "pyproject.toml"), kGeneratedPyproject);
    EXPECT_TRUE(fs::exists(host / ".venv" / "bin" / "python"));
  }
}

// The project files are written before uv is looked for, so they exist even though the call fails
// and no venv is made.
TEST_F(EnvironmentTest, WithoutUvTheGeneratedFilesAreWrittenAndTheCallFails) {
  runtimes.uv.reset();
  const fs::path host = make_scratch("s1");
  auto context = ensure(host);
  ASSERT_FALSE(context);
  EXPECT_EQ(context.error(),
            "unable to create an isolated Python environment because no uv runtime is available");
  EXPECT_EQ(read_file(host / "pyproject.toml"), kGeneratedPyproject);
  EXPECT_EQ(read_file(host / ".python-version"), python.version + "\n");
  EXPECT_FALSE(fs::exists(host / ".venv"));
}

TEST_F(EnvironmentTest, OwnUvIsPreferredAndUvCacheDirFromTheEnvironmentIsUsed) {
  // The script hands over to the fixture's uv with the same arguments, so its runs land in the
  // same record.
  const fs::path own =
      test::write_fake_executable(dir / "own", "uv", "exec '" + uv.native() + "' \"$@\"\n");
  runtimes.own_uv = process::RuntimeInfo{own.native(), "0.6.0", true};
  const fs::path cache = dir / "env-cache";
  setenv("UV_CACHE_DIR", cache.c_str(), 1);
  const fs::path host = make_scratch("s1");
  auto context = ensure(host);
  // Unset before the first assertion: a failed ASSERT leaves the test at once, and the variable
  // would otherwise stay set for the tests that follow.
  unsetenv("UV_CACHE_DIR");
  ASSERT_TRUE(context) << context.error();
  EXPECT_TRUE(fs::is_directory(cache));
  EXPECT_EQ(*find_env(context->env, "UV_CACHE_DIR"), cache.native());
  for (const auto& call : uv_calls()) EXPECT_EQ(call["env"]["UV_CACHE_DIR"], cache.native());
  EXPECT_EQ(uv_calls().size(), 2u);
}

// The line is looked for with surrounding white space ignored, so an indented or CRLF entry counts
// as present and the file stays untouched. If it is absent it is appended, after a line feed where
// the last line lacks one: "foo" becomes "foo" and ".tessaron/" on two lines.
TEST_F(EnvironmentTest, GitExcludeFileGainsTheStateDirectoryLine) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"line present with spaces around", "# x\n  .tessaron/  \n", "# x\n  .tessaron/  \n"},
      {"present with CRLF", ".tessaron/\r\n", ".tessaron/\r\n"},
      {"no final line feed", "foo", "foo\n.tessaron/\n"},
      {"empty", "", ".tessaron/\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path repo = dir / ("repo" + std::to_string(n++));
    write_file(repo / ".git" / "info" / "exclude", c.before);
    ::chmod((repo / ".git" / "info" / "exclude").c_str(), 0640);
    // The host lies three levels below the repository, so the .git directory has to be found by
    // going up through the parents.
    const fs::path host = repo / "work" / "scratch" / "s1";
    fs::create_directories(host);
    ASSERT_TRUE(ensure(host));
    EXPECT_EQ(read_file(repo / ".git" / "info" / "exclude"), c.after);
    struct stat st {};
    ASSERT_EQ(::stat((repo / ".git" / "info" / "exclude").c_str(), &st), 0);
    // The mode set above must survive the change to the file; the mask keeps the permission bits
    // and drops the file type.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Once git excludes the state directory, no .gitignore of its own is needed, so the directory
    // is not even created here.
    EXPECT_FALSE(fs::exists(host / ".tessaron"));
  }
}

TEST_F(EnvironmentTest, GitIgnoresTheStateDirectory) {
  // Starts at -1 so that a missing git, which leaves it alone, also leads to the skip.
  int status = -1;
  const fs::path repo = dir / "repo";
  fs::create_directories(repo);
  git(repo, {"init", "-q"}, &status);
  if (status != 0) GTEST_SKIP() << "git is not available";
  ASSERT_TRUE(ensure(repo));
  write_file(repo / ".tessaron" / "x", "state");
  // check-ignore exits with 0 when the path is ignored.
  git(repo, {"check-ignore", "-q", ".tessaron/x"}, &status);
  EXPECT_EQ(status, 0);

  // Without the exclude file the state directory ignores itself.
  const fs::path other = dir / "other";
  fs::create_directories(other);
  git(other, {"init", "-q"});
  // git init normally puts this file in place from its template.
  fs::remove(other / ".git" / "info" / "exclude");
  ASSERT_TRUE(ensure(other));
  write_file(other / ".tessaron" / "x", "state");
  // -uall lists each untracked file instead of folding a directory into one line, so a state file
  // that is not ignored would be visible.
  const std::string porcelain = git(other, {"status", "--porcelain", "-uall"});
  std::vector<std::string> state_lines;
  std::istringstream in(porcelain);
  for (std::string line; std::getline(in, line);) {
    if (line.find(".tessaron/") != std::string::npos) state_lines.push_back(line);
  }
  // The directory's own .gitignore ignores everything except itself, so it is the one entry left.
  EXPECT_EQ(state_lines, std::vector<std::string>{"?? .tessaron/.gitignore"});
}

// Reads the generated file with Python's own TOML parser, so a syntax error that a text comparison
// cannot see would fail here. The empty dependency list prints as [].
TEST_F(EnvironmentTest, PythonReadsTheGeneratedProject) {
  const fs::path host = make_scratch("s1");
  ASSERT_TRUE(ensure(host));
  auto out = test::python_output(
      "import sys, tomllib\n"
      "p = tomllib.load(open(sys.argv[1], 'rb'))['project']\n"
      "print(p['name'], p['version'], p['requires-python'], p['dependencies'])",
      {(host / "pyproject.toml").native()});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "tessaron-ws-runtime 1.0.0 >3.10 []");
}

// Any one of the three files in the workspace moves the whole generated project to
// .tessaron/python-runtime. The venv still goes to the workspace's .venv, and the runtime root
// stays the workspace.
TEST_F(EnvironmentTest, WorkspaceProjectFilesAreKept) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> own;
  };
  const std::vector<Case> cases = {
      {"own project",
       {{"pyproject.toml", "[project]\nname = \"mine\"\n"},
        {".python-version", "3.8\n"},
        {"uv.lock", "mine\n"}}},
      {"lock without project", {{"uv.lock", "mine\n"}}},
      {"version file without project", {{".python-version", "3.8\n"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path host = dir / ("ws" + std::to_string(n++));
    for (const auto& [name, content] : c.own) write_file(host / name, content);
    const std::size_t first = uv_calls().size();
    auto context = ensure(host, /*workspace_host=*/true);
    ASSERT_TRUE(context) << context.error();
    for (const auto& [name, content] : c.own) EXPECT_EQ(read_file(host / name), content) << name;
    const fs::path project = host / ".tessaron" / "python-runtime";
    EXPECT_EQ(read_file(project / "pyproject.toml"), kGeneratedPyproject);
    EXPECT_TRUE(fs::exists(project / "uv.lock"));
    EXPECT_TRUE(fs::exists(host / ".venv" / "bin" / "python"));
    // Index 2 is the value after "lock" and "--directory": uv now works on the generated project
    // and not on the user's.
    EXPECT_EQ(uv_calls()[first]["argv"][2], project.native() + "/");
    EXPECT_EQ(*find_env(context->env, "TESSARON_PYTHON_RUNTIME_ROOT"), host.native() + "/");
    auto again = ensure(host, true);
    ASSERT_TRUE(again);
    // Two calls from the first preparation and none from the second.
    EXPECT_EQ(uv_calls().size(), first + 2);
  }
}

// What the user has in `ws`: everything but the runtime's state directory.
std::map<std::string, std::string> user_tree(const fs::path& ws) {
  auto tree = test::tree_snapshot(ws);
  // Only paths beginning with this name are left out. A mark put inside the user's .venv has a
  // path beginning with .venv, so it would still show as a change.
  std::erase_if(tree, [](const auto& entry) { return entry.first.starts_with(".tessaron"); });
  return tree;
}

// A venv made with the base Python and no uv (the user's own).
bool make_real_venv(const std::string& python, const fs::path& venv) {
  auto made = base::run_and_collect(
      {.program = python, .args = {"-m", "venv", "--without-pip", venv}}, test::helper_limit());
  return made && made->status.success();
}

// A .venv without a valid mark of the runtime belongs to the user. If it cannot be used, the
// runtime's venv goes below .tessaron/python-runtime and the user's stays as it is; if it fits the
// base version, it is used in place.
TEST_F(EnvironmentTest, WorkspaceVenvNotMadeByTheRuntimeIsNeverRemoved) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& ws)> plant;
    bool runtime_venv_beside;  // the runtime's venv goes to its own folder
  };
  const std::string base = python.path;
  const std::vector<Case> cases = {
      {"a plain file", [](const fs::path& ws) { write_file(ws / ".venv", "name of my env\n"); },
       true},
      {"a venv whose interpreter link dangles",
       [](const fs::path& ws) {
         write_file(ws / ".venv" / "pyvenv.cfg", "version = 3.8.10\n");
         write_file(ws / ".venv" / "lib" / "python3.8" / "site-packages" / "mypkg" / "__init__.py",
                    "X = 1\n");
         fs::create_directories(ws / ".venv" / "bin");
         fs::create_symlink("/nonexistent/python3.8", ws / ".venv" / "bin" / "python");
       },
       true},
      {"a venv built for another version",
       [&](const fs::path& ws) {
         ASSERT_TRUE(make_real_venv(base, ws / ".venv"));
         // The venv itself works; only the recorded version is altered, so it no longer matches
         // the base Python.
         write_file(ws / ".venv" / "pyvenv.cfg", "version = 3.0.1\n");
       },
       true},
      {"a copied mark names another directory",
       [&](const fs::path& ws) {
         ASSERT_TRUE(make_real_venv(base, ws / ".venv"));
         write_file(ws / ".venv" / "pyvenv.cfg", "version = 3.0.1\n");
         fs::create_directories(ws / "other");
         // The mark is first made for ws/other and then copied. It names the directory it was made
         // for, so the copy does not turn .venv into a managed one.
         base::UniqueFd other(::open((ws / "other").c_str(), O_RDONLY | O_DIRECTORY));
         ASSERT_TRUE(mark_managed_directory(other.get(), ws / "other"));
         fs::copy_file(ws / "other" / kManagedMarkerName, ws / ".venv" / kManagedMarkerName);
       },
       true},
      {"a usable venv of the base version is used as it is",
       [&](const fs::path& ws) { ASSERT_TRUE(make_real_venv(base, ws / ".venv")); }, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Runs each case without uv as well, because a preparation that fails halfway must also leave
    // the user's files alone.
    for (const bool with_uv : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (with_uv ? ", uv present" : ", no uv"));
      // Resolves links in the temporary path so that the expected paths can be compared as text.
      const fs::path ws = fs::canonical(dir.path()) / ("ws" + std::to_string(n++));
      write_file(ws / "pyproject.toml", "[project]\nname = \"mine\"\n");
      c.plant(ws);
      const auto user_files = user_tree(ws);
      if (with_uv) {
        runtimes.uv = process::RuntimeInfo{uv.native(), "0.5.1", false};
      } else {
        runtimes.uv.reset();
      }
      auto context = ensure(ws, /*workspace_host=*/true);
      // Checked before looking at the result, so it holds for the failed runs too.
      EXPECT_EQ(user_tree(ws), user_files);
      const fs::path used =
          c.runtime_venv_beside ? ws / ".tessaron" / "python-runtime" / ".venv" : ws / ".venv";
      // Without uv even the usable venv does not help: the call fails for every case.
      if (!with_uv) {
        ASSERT_FALSE(context);
        EXPECT_EQ(context.error(),
                  "unable to create an isolated Python environment because no uv runtime is "
                  "available");
        continue;
      }
      ASSERT_TRUE(context) << context.error();
      EXPECT_EQ(context->venv_dir, used);
      EXPECT_EQ(context->python_executable, (used / "bin" / "python").native());
      // A venv of the user's that is used as it is gains no mark, so it is still not the runtime's
      // to replace.
      EXPECT_EQ(is_managed_directory(used), c.runtime_venv_beside);
      ResolvedPythonExecutionContext resolved;
      resolved.context = *context;
      EXPECT_TRUE(validate_controlled_python_context(ws, resolved));
      // Prepared again: the same venv, nothing new from uv.
      const std::size_t calls = uv_calls().size();
      auto again = ensure(ws, true);
      ASSERT_TRUE(again) << again.error();
      EXPECT_EQ(again->venv_dir, used);
      EXPECT_EQ(uv_calls().size(), calls);
    }
  }
}

TEST_F(EnvironmentTest, RuntimeVenvIsRebuiltOnlyWithItsOwnMark) {
  // The runtime's venv beside a user's one: rebuilt when it has the mark,
  // refused when something else sits there.
  const fs::path ws = fs::canonical(dir.path()) / "ws";
  // A plain file named .venv pushes the runtime's venv to its own folder, the one examined below.
  write_file(ws / ".venv", "mine\n");
  ASSERT_TRUE(ensure(ws, true));
  const fs::path beside = ws / ".tessaron" / "python-runtime" / ".venv";
  // ensure() passes this member as the base Python, so the existing venv now has the wrong version
  // and must be made again.
  python.version = "3.99.0";
  auto rebuilt = ensure(ws, true);
  ASSERT_TRUE(rebuilt) << rebuilt.error();
  EXPECT_EQ(rebuilt->venv_dir, beside);
  // Two commands from the first preparation and two from the rebuild.
  EXPECT_EQ(uv_commands(), (std::vector<std::string>{"lock", "venv", "lock", "venv"}));

  // Without its mark the runtime's own venv is treated like anything else found there, even at the
  // place reserved for the runtime.
  fs::remove(beside / kManagedMarkerName);
  // A further version makes a rebuild necessary; otherwise the venv would fit and nothing would
  // have to be replaced.
  python.version = "3.98.0";
  const auto planted = test::tree_snapshot(beside);
  auto refused = ensure(ws, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "refusing to replace " + beside.native() +
                                 ": it is not a Python environment that tessaron created");
  EXPECT_EQ(test::tree_snapshot(beside), planted);
}

// The line is written to the file the link leads to, and the link keeps its text. If the link
// leads nowhere or to a directory, there is no file to extend, and the state directory gets its
// own .gitignore instead. The relative link starts from .git/info, so "../../shared/exclude"
// reaches the repository's shared folder.
TEST_F(EnvironmentTest, GitExcludeLinkKeepsTheLink) {
  struct Case {
    const char* name;
    std::function<std::string(const fs::path& repo)> link_to;  // the link's text
    std::string shared_after;  // the shared file's content afterwards ("" = untouched)
    bool state_gitignore;      // the state directory ignores itself instead
  };
  const std::vector<Case> cases = {
      {"absolute link to a shared file",
       [](const fs::path& repo) { return (repo / "shared" / "exclude").native(); },
       "# shared\n.tessaron/\n", false},
      {"relative link to a shared file", [](const fs::path&) { return "../../shared/exclude"; },
       "# shared\n.tessaron/\n", false},
      {"dangling link", [](const fs::path& repo) { return (repo / "gone").native(); }, "", true},
      {"link to a directory", [](const fs::path& repo) { return (repo / "shared").native(); }, "",
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path repo = fs::canonical(dir.path()) / ("repo" + std::to_string(n++));
    write_file(repo / "shared" / "exclude", "# shared\n");
    fs::create_directories(repo / ".git" / "info");
    const std::string target = c.link_to(repo);
    fs::create_symlink(target, repo / ".git" / "info" / "exclude");
    const fs::path host = repo / "work";
    fs::create_directories(host);
    auto context = ensure(host, true);
    ASSERT_TRUE(context) << context.error();
    // Has to end the test on failure, because read_symlink throws on anything that is not a link.
    ASSERT_TRUE(fs::is_symlink(repo / ".git" / "info" / "exclude"));
    EXPECT_EQ(fs::read_symlink(repo / ".git" / "info" / "exclude"), target);
    EXPECT_EQ(read_file(repo / "shared" / "exclude"),
              c.shared_after.empty() ? "# shared\n" : c.shared_after);
    EXPECT_EQ(fs::exists(host / ".tessaron" / ".gitignore"), c.state_gitignore);
  }
}

// The error names the first step that meets the link. Usually that is the state directory, which
// needs a .gitignore; where git already excludes it, that step falls away and the python-runtime
// directory is the first to be opened.
TEST_F(EnvironmentTest, LinksInTheRuntimeFoldersAreNotFollowed) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& ws, const fs::path& victim)> plant;
    std::string error;  // after the workspace's path
  };
  const std::vector<Case> cases = {
      {".tessaron is a link",
       [](const fs::path& ws, const fs::path& victim) {
         fs::create_directory_symlink(victim, ws / ".tessaron");
       },
       "failed to create workspace state dir: {ws}/.tessaron is a symbolic link, not followed"},
      {".tessaron is a link and git excludes it",
       [](const fs::path& ws, const fs::path& victim) {
         write_file(ws / ".git" / "info" / "exclude", ".tessaron/\n");
         fs::create_directory_symlink(victim, ws / ".tessaron");
       },
       "failed to create workspace python runtime dir: {ws}/.tessaron is a symbolic link, not "
       "followed"},
      {".tessaron/python-runtime is a link",
       [](const fs::path& ws, const fs::path&) {
         fs::create_directories(ws / ".tessaron");
         // The link's text is read from ws/.tessaron, so two levels up is the case's root, where
         // victim lies beside ws.
         fs::create_directory_symlink("../../victim", ws / ".tessaron" / "python-runtime");
       },
       "failed to create workspace python runtime dir: {ws}/.tessaron/python-runtime is a symbolic "
       "link, not followed"},
      {".tessaron is a file",
       [](const fs::path& ws, const fs::path&) { write_file(ws / ".tessaron", "x"); },
       "failed to create workspace state dir: {ws}/.tessaron is not a directory"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = fs::canonical(dir.path()) / ("case" + std::to_string(n++));
    const fs::path ws = root / "ws";
    const fs::path victim = root / "victim";
    // A project of the user's own sends the generated one to .tessaron/python-runtime, the path
    // that the links are placed on.
    write_file(ws / "pyproject.toml", "[project]\nname = \"mine\"\n");
    // These are the names the runtime itself writes, so following a link would overwrite at least
    // one and show in the snapshot.
    write_file(victim / "pyproject.toml", "[project]\nname = \"victim\"\n");
    write_file(victim / ".python-version", "3.8\n");
    write_file(victim / "uv.lock", "victim\n");
    write_file(victim / ".gitignore", "victim\n");
    c.plant(ws, victim);
    const auto before = test::tree_snapshot(victim);
    const std::size_t calls = uv_calls().size();
    auto context = ensure(ws, /*workspace_host=*/true);
    ASSERT_FALSE(context);
    std::string expected = c.error;
    // The workspace's path differs per case, so the table holds a mark of four characters that is
    // replaced here.
    expected.replace(expected.find("{ws}"), 4, ws.native());
    EXPECT_EQ(context.error(), expected);
    EXPECT_EQ(test::tree_snapshot(victim), before);
    // The refusal comes before any uv step.
    EXPECT_EQ(uv_calls().size(), calls);
  }
}

// The first "version" line ends the scan and beats a version_info seen earlier; without one, the
// first version_info counts. A leading v is removed before the value is trimmed: "version=v3.11.5"
// gives 3.11.5, but in "version = v3.11.5" the value begins with a space, the v stays, and the
// venv is made again.
TEST(NeedsRecreate, ReadsTheVersionOfPyvenvCfg) {
  struct Case {
    const char* name;
    std::optional<std::string> cfg;  // none: no pyvenv.cfg
    bool recreate;
  };
  const std::vector<Case> cases = {
      {"version line", "home = /x\nversion = 3.11.5\n", false},
      {"version beats an earlier version_info", "version_info = 3.11.4\nversion = 3.11.5\n", false},
      {"version ends the scan", "version = 3.11.5\nversion_info = 3.11.4\n", false},
      {"first version_info counts", "version_info = 3.11.5\nversion_info = 3.11.9\n", false},
      {"other version", "version = 3.11.4\n", true},
      {"v removed before the trim", "version=v3.11.5\n", false},
      {"v after a space stays", "version = v3.11.5\n", true},
      {"CRLF lines", "version = 3.11.5\r\n", false},
      {"no version key", "home = /x\n", true},
      {"no pyvenv.cfg", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path venv = dir / ".venv";
    // An empty file will do: only its presence is asked for, as the case without an interpreter
    // further down shows.
    write_file(venv / "bin" / "python", "");
    if (c.cfg) write_file(venv / "pyvenv.cfg", *c.cfg);
    auto answer = needs_recreate(venv, "3.11.5");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, c.recreate);
  }
  TempDir dir;
  EXPECT_TRUE(*needs_recreate(dir / "missing", "3.11.5"));
  write_file(dir / "v" / "pyvenv.cfg", "version = 3.11.5\n");
  EXPECT_TRUE(*needs_recreate(dir / "v", "3.11.5"));  // no interpreter
  // A directory in the place of pyvenv.cfg cannot be read. That is reported as an error, whereas a
  // missing file simply answers true.
  fs::create_directories(dir / "w" / "pyvenv.cfg");
  write_file(dir / "w" / "bin" / "python", "");
  auto broken = needs_recreate(dir / "w", "3.11.5");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(),
            "failed to read " + (dir / "w" / "pyvenv.cfg").native() + ": Is a directory");
}

// A cloned workspace brings its own `.venv`: a pyvenv.cfg that is no
// regular file, or reads on without end, is refused at once, not read.
TEST(NeedsRecreate, RefusesAPyvenvCfgItCannotReadWhole) {
  TempDir dir;
  const fs::path fifo = dir / "fifo";
  // Opening a FIFO for reading normally waits for a writer, so a plain open would hang the test
  // here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The matching version stands in the first 17 bytes and the padding brings the file to 65553,
  // past the cap of 65536. It is refused all the same, so the start is not used by itself.
  write_file(dir / "large", "version = 3.11.5\n" + std::string(kMaxPyvenvCfgBytes, '#'));
  struct Case {
    const char* name;
    fs::path target;  // what pyvenv.cfg links to
    std::string reason;
  };
  // The pagemap file reports a size of 0 but yields far more, so the cap has to count the bytes
  // actually read and not trust the reported size.
  const Case cases[] = {
      {"a FIFO without a writer", fifo, "not a regular file"},
      {"an endless device", "/dev/zero", "not a regular file"},
      {"a file reporting 0 bytes", "/proc/self/pagemap", "file is larger than 65536 bytes"},
      {"a file past the cap", dir / "large", "file is larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir venv;
    write_file(venv / "bin" / "python", "");
    // The link is followed, so it is the target's type and size that are judged.
    fs::create_symlink(c.target, venv / "pyvenv.cfg");
    auto answer = needs_recreate(venv.path(), "3.11.5");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "failed to read " + (venv / "pyvenv.cfg").native() + ": " + c.reason);
  }
}

// The detail is the first of stderr and stdout that is not blank, trimmed, and failing both the
// exit status or signal. Bytes that are not UTF-8 become U+FFFD, the three bytes EF BF BD.
TEST(UvRunner, ReportsTheFirstNonEmptyDetail) {
  struct Case {
    const char* name;
    std::string body;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"stderr first", "echo out; echo '  err  ' >&2; exit 2", "err"},
      {"stdout when stderr is blank", "echo ' out '; echo '  ' >&2; exit 2", "out"},
      {"exit status", "exit 3", "process exited with status exit status: 3"},
      {"signal", "kill -9 $$", "process exited with status signal: 9 (SIGKILL)"},
      {"invalid UTF-8 replaced", "printf 'a\\377b' >&2; exit 1",
       "a\xEF\xBF\xBD"
       "b"},
  };
  TempDir dir;
  const std::array<std::string, 7> args{"a", "b", "c", "d", "e", "f", "g"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path program = test::write_fake_executable(dir / c.name, "tool", c.body);
    auto run =
        run_uv_process(program.native(), args, dir.path(), dir / "cache", test::helper_limit());
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), program.native() + " a b c d e f g failed: " + c.detail);
  }
  // The script succeeds only if its sixth argument is its working directory and its seventh the
  // cache directory from its environment, so a successful run proves that both were set.
  const fs::path checker = test::write_fake_executable(
      dir / "checker", "tool", "[ \"$UV_CACHE_DIR\" = \"$7\" ] && [ \"$(pwd)\" = \"$6\" ]");
  EXPECT_TRUE(run_uv_process(checker.native(),
                             {"1", "2", "3", "4", "5", dir.path().native(), (dir / "c").native()},
                             dir.path(), dir / "c", test::helper_limit()));
  auto missing =
      run_uv_process((dir / "nope").native(), args, dir.path(), dir / "c", test::helper_limit());
  ASSERT_FALSE(missing);
  // A program that cannot be started gives another message, without the arguments, since there is
  // no output or status to report.
  EXPECT_EQ(missing.error(),
            "failed to execute " + (dir / "nope").native() + ": No such file or directory");
}

TEST(BuildEnvironment, PathEntriesAndTheirFailures) {
  TempDir dir;
  // Copied into a string before PATH is changed, because the pointer getenv returns may not
  // outlive a setenv.
  const std::optional<std::string> saved_path =
      getenv("PATH") ? std::optional<std::string>(getenv("PATH")) : std::nullopt;
  setenv("HOME", dir.path().c_str(), 1);
  setenv("PATH", "/usr/bin:/bin", 1);
  const std::string tools = (dir / ".tessaron" / "python-tools" / "bin").native();

  // With nothing passed in, PATH is the only pair: the tool directory below HOME, followed by the
  // inherited entries.
  EnvPairs plain = build_environment(std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(plain, (EnvPairs{{"PATH", tools + ":/usr/bin:/bin"}}));

  auto sink = std::make_shared<base::log::RecordingSink>();
  // Log lines go to the recording sink while this object lives, so the warning can be examined.
  base::log::ScopedSink scoped(sink);
  // A colon separates the entries of PATH, so "/x:y/.venv/bin" cannot be one of them. PATH then
  // comes out empty and one warning names the entry, while the other variables are set as usual.
  EnvPairs odd = build_environment(fs::path("/x:y/.venv"), fs::path("/b"), fs::path("/c"));
  EXPECT_EQ(odd, (EnvPairs{{"PATH", ""}, {"VIRTUAL_ENV", "/x:y/.venv"}, {"UV_CACHE_DIR", "/c"}}));
  ASSERT_EQ(sink->lines().size(), 1u);
  EXPECT_EQ(sink->lines()[0].level, base::log::Level::Warn);
  EXPECT_EQ(sink->lines()[0].fields, (base::log::Fields{{"entry", "/x:y/.venv/bin"}}));

  EnvPairs managed =
      managed_python_environment(dir / "h", dir / "h" / ".venv", std::nullopt, false);
  // The runtime root and the mode are the last two pairs, in that order; the final argument picks
  // "workspace" or "session-scratch" as the mode.
  EXPECT_EQ(managed[managed.size() - 2],
            (process::EnvPair{"TESSARON_PYTHON_RUNTIME_ROOT", (dir / "h").native()}));
  EXPECT_EQ(managed.back(), (process::EnvPair{"TESSARON_PYTHON_RUNTIME_MODE", "session-scratch"}));
  EXPECT_EQ(managed_python_environment(dir / "h", std::nullopt, std::nullopt, true).back().second,
            "workspace");

  if (saved_path) setenv("PATH", saved_path->c_str(), 1);
}

TEST(JsonStateFiles, WriteOnlyChangesAndReadStrictly) {
  TempDir dir;
  const fs::path path = dir / "state" / "policy.json";
  // Writes the members in the order given, and the expected text below depends on that order.
  auto fill = [](base::OrderedJsonWriter& w) {
    w.member("version", 1);
    w.member("index", nullptr);
  };
  ASSERT_TRUE(write_json_file(path, fill));
  EXPECT_EQ(read_file(path), "{\n  \"version\": 1,\n  \"index\": null\n}\n");
  struct stat before {};
  ::stat(path.c_str(), &before);
  ASSERT_TRUE(write_json_file(path, fill));
  struct stat after {};
  ::stat(path.c_str(), &after);
  // The same inode after a second write of equal content shows that the file was not replaced.
  EXPECT_EQ(before.st_ino, after.st_ino);

  auto version = [](base::JsonValue root) -> std::optional<std::uint32_t> {
    for (const auto& m : root.members()) {
      if (m.key == "version") {
        // A value of the wrong type is passed over here, so {"version": "1"} ends in nullopt
        // although it is valid JSON.
        auto v = base::read_u32(m.value);
        if (v) return *v;
      }
    }
    return std::nullopt;
  };
  EXPECT_EQ(read_json_file<std::uint32_t>(path, version), 1u);
  // The trailing comma and the plain text already fail in the parser. All three end like a missing
  // file, as no value and without an error to handle.
  for (const char* text : {"{\"version\": 1,}", "not json", "{\"version\": \"1\"}"}) {
    write_file(path, text);
    EXPECT_EQ(read_json_file<std::uint32_t>(path, version), std::nullopt) << text;
  }
  EXPECT_EQ(read_json_file<std::uint32_t>(dir / "missing.json", version), std::nullopt);
}

}  // namespace python_runtime_environment_test
}  // namespace tessaron::tools::python_runtime
