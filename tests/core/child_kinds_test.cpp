// Every place the program starts a child, against every kind of child a
// user's machine can hand it: each call is answered within its limit (and
// the fixed grace of the kill), and no child, no descendant and no
// descriptor is left once it has answered.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/child_table.h"
#include "base/path_resolution.h"
#include "base/spawn.h"
#include "core/hooks/runner.h"
#include "support/child_limit.h"
#include "support/eventually.h"
#include "support/failing_child_ops.h"
#include "support/process_gone.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "tools/ocr/ocr_runtime.h"
#include "tools/ocr_fixture.h"
#include "tools/process/run_fixture.h"
#include "tools/process/run_once.h"
#include "tools/process/runtime_detect.h"
#include "tools/python_runtime/owner_materialize.h"
#include "tools/python_runtime/uv_runner.h"

namespace tessaron::core {
namespace child_kinds_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each place's time-out, and the moment its cancel fires where it has one.
constexpr std::chrono::milliseconds kLimit = 300ms;
// A whole-second limit, for the places that take no finer one.
constexpr std::chrono::milliseconds kSecond = 1000ms;
// What may pass beyond the limit before the answer: the kill's grace and
// the work of answering, by a margin no loaded machine crosses. Every kind
// below would hold its call for ten minutes without its end.
constexpr std::chrono::seconds kMargin = 30s;

// Kills that never land: a child stuck in the kernel (on a mount that
// never answers), as its caller sees it. It lives on for real until the
// test ends it.
class SwallowedKills : public base::ChildOps {
 public:
  int kill(pid_t, int) override { return 0; }
};

struct Kind {
  const char* name;
  // A shell script's body; $PIDS names the file where it writes, a line
  // each, the ids of the processes it starts besides itself.
  std::string body;
  bool unkillable = false;
  // Its start never reaches its program: its exec (or the PATH search, or
  // its folder) waits on a mount that never answers.
  bool start_never_answers = false;
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all = {
      {"hangs", "exec /bin/sleep 600"},
      {"writes without end to its output", "exec yes x"},
      {"writes without end to its errors", "exec yes x >&2"},
      {"writes one line without a line feed", "exec tr '\\0' x </dev/zero"},
      {"backgrounds a writer and exits", "yes x &\necho $! >>\"$PIDS\"\nexit 0"},
      {"leaves a child holding the pipes", "/bin/sleep 600 &\necho $! >>\"$PIDS\"\nexit 0"},
      {"cannot be ended", "exec /bin/sleep 600", true},
      {"allocates",
       "exec python3 -c 'import time\nx = [b\"x\" * (1 << 20) for _ in range(128)]\n"
       "time.sleep(600)'"},
      {"closes its outputs, then hangs", "exec >&- 2>&-\nexec /bin/sleep 600"},
      {"never gets to its exec", "", false, true},
  };
  return all;
}

// One place: runs `program` as that place runs its child, with `ops`
// watching it where the place takes a seam, and `cancel` where it takes
// one; returns once the place has answered.
struct Place {
  const char* name;
  std::chrono::milliseconds limit;
  bool takes_ops;  // the seam that makes a child unkillable reaches it
  std::function<void(const fs::path& program, base::ChildOps& ops, std::stop_token cancel)> run;
};

void run_process(const fs::path& program, base::ChildOps& ops, std::stop_token cancel,
                 bool terminal) {
  test::RunFixture fixture;
  fixture.services().child_ops = &ops;
  fixture.services().drain_after_exit = 100ms;
  tools::process::ProcessRun run{
      .cwd = fixture.cwd(), .timeout_secs = kLimit.count() / 1000.0, .terminal = terminal};
  if (terminal) {
    run.program = "terminal";
    run.args = {"exec '" + program.string() + "'"};
  } else {
    run.program = program.string();
  }
  static_cast<void>(tools::process::execute_run_process_once(run, fixture.services(), cancel, {}));
}

const std::vector<Place>& places() {
  static const std::vector<Place> all = {
      {"run_process direct", kLimit, true,
       [](const fs::path& p, base::ChildOps& ops, std::stop_token cancel) {
         run_process(p, ops, std::move(cancel), false);
       }},
      {"run_process terminal", kLimit, true,
       [](const fs::path& p, base::ChildOps& ops, std::stop_token cancel) {
         run_process(p, ops, std::move(cancel), true);
       }},
      // The longest limit a hook may have: the chat's cancel ends it.
      {"hook", kLimit, true,
       [](const fs::path& p, base::ChildOps& ops, std::stop_token cancel) {
         static_cast<void>(hooks::execute_hook_command("exec '" + p.string() + "'", 300,
                                                       std::nullopt, nlohmann::json::object(),
                                                       std::move(cancel), ops));
       }},
      // The runner's limit is whole seconds.
      {"OCR runner", kSecond, true,
       [](const fs::path& p, base::ChildOps& ops, std::stop_token cancel) {
         auto runtime =
             std::make_shared<tools::ocr::test_support::FakeOwnerRuntime>(p.parent_path() / "ocr");
         runtime->shim_body = "exec '" + p.string() + "'";
         static_cast<void>(tools::ocr::run_runner({"check", std::nullopt, false, 0, false}, 1,
                                                  {runtime, &base::real_clock(), &ops},
                                                  std::move(cancel)));
       }},
      {"runtime probe", kLimit, true,
       [](const fs::path& p, base::ChildOps& ops, std::stop_token cancel) {
         const tools::process::RuntimeDetector detector(
             {.timeout = kLimit, .ops = &ops, .stop = std::move(cancel)});
         static_cast<void>(detector.probe(p.string(), {"--version"}));
       }},
      // uv is started with the process's own seam: no kind that needs
      // another is run against it.
      {"uv lock", kLimit, false,
       [](const fs::path& p, base::ChildOps&, std::stop_token cancel) {
         static_cast<void>(tools::python_runtime::run_uv_process(
             p.string(),
             {"lock", "--directory", ".", "--python", "python3", "--offline",
              "--no-python-downloads"},
             p.parent_path(), p.parent_path() / "cache",
             base::ChildWait::within(kLimit, std::move(cancel))));
       }},
      // The OCR runtime's preparation: its `uv venv`, within the call's
      // time-out and cancel; uv is started with the process's own seam.
      {"OCR preparation", kLimit, false,
       [](const fs::path& p, base::ChildOps&, std::stop_token cancel) {
         test::ScopedEnv home("HOME", (p.parent_path() / "home").c_str());
         tools::python_runtime::OwnerMaterializeOptions options;
         options.detect = [p](const auto&) {
           tools::process::DetectedRuntimes runtimes;
           runtimes.python = tools::process::RuntimeInfo{.path = "python3", .version = "3"};
           runtimes.uv = tools::process::RuntimeInfo{.path = p.string(), .version = "0.5"};
           return runtimes;
         };
         static_cast<void>(tools::python_runtime::materialize_python_runtime_owner(
             {.id = "child-kinds",
              .label = "Child kinds",
              .source = "agent",
              .source_root = p.parent_path().string()},
             base::WaitBounds::within(kLimit, std::move(cancel)), options));
       }},
  };
  return all;
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}

std::vector<pid_t> ids_in(const fs::path& file) {
  std::vector<pid_t> ids;
  std::istringstream lines(test::read_file(file));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) ids.push_back(std::stoi(line));
  }
  return ids;
}

class ChildKinds : public ::testing::TestWithParam<std::size_t> {
 protected:
  // The process-wide reaper holds descriptors of its own from its first
  // use on, and so does the path resolution (its look at this process's
  // descriptor table): made before anything is counted.
  static void SetUpTestSuite() {
    static_cast<void>(base::open_descriptor_count());
    auto child = base::Child::spawn({.program = "true"}, test::helper_limit());
    ASSERT_TRUE(child.ok());
    const pid_t id = child->pid();
    child->detach();
    ASSERT_TRUE(test::eventually([id] { return test::process_reaped(id); }));
  }
};

TEST_P(ChildKinds, EveryKindIsAnsweredWithinItsLimitAndLeavesNothing) {
  const Place& place = places()[GetParam()];
  for (const Kind& kind : kinds()) {
    if ((kind.unkillable || kind.start_never_answers) && !place.takes_ops) continue;
    SCOPED_TRACE(std::string(place.name) + ": a child that " + kind.name);
    test::TempDir dir("child-kinds");
    const fs::path pids = dir.path() / "pids";
    const fs::path program = test::write_fake_executable(
        dir.path(), "child",
        "PIDS='" + pids.string() + "'\necho $$ >>\"$PIDS\"\n" + kind.body + "\n");
    const std::size_t children = base::process_children().size();
    const std::size_t descriptors = open_descriptors();
    SwallowedKills swallowed;
    test::FailingChildOps stuck_start;
    stuck_start.exec_never_answers = true;
    base::ChildOps& ops = kind.unkillable            ? swallowed
                          : kind.start_never_answers ? static_cast<base::ChildOps&>(stuck_start)
                                                     : base::posix_child_ops();

    std::stop_source cancel;
    const auto start = std::chrono::steady_clock::now();
    {
      std::jthread canceller([&cancel, &place](std::stop_token done) {
        std::mutex mu;
        std::condition_variable_any woken;
        std::unique_lock lock(mu);
        woken.wait_for(lock, done, place.limit, [] { return false; });
        cancel.request_stop();
      });
      place.run(program, ops, cancel.get_token());
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, place.limit + kMargin);

    if (kind.start_never_answers) {
      EXPECT_FALSE(fs::exists(pids)) << "its program ran";
    } else {
      ASSERT_TRUE(test::eventually([&] { return fs::exists(pids); })) << "it never started";
    }
    const std::vector<pid_t> started =
        kind.start_never_answers ? std::vector<pid_t>{} : ids_in(pids);
    if (kind.unkillable) {
      // Answered while it lives on: ended here, it is then reaped.
      for (const pid_t id : started) EXPECT_FALSE(test::process_gone(id));
      for (const pid_t id : started) ::kill(id, SIGKILL);
    }
    for (const pid_t id : started) {
      if (!test::eventually([id] { return test::process_gone(id); })) {
        ADD_FAILURE() << "process " << id << " outlived its call";
        ::kill(id, SIGKILL);
      }
    }
    EXPECT_TRUE(test::eventually([&] { return base::process_children().size() <= children; }))
        << "a child was left unreaped";
    EXPECT_TRUE(test::eventually([&] { return open_descriptors() <= descriptors; }))
        << "a descriptor outlived its call";
  }
}

INSTANTIATE_TEST_SUITE_P(EveryPlace, ChildKinds, ::testing::Range<std::size_t>(0, 7),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           std::string name = places()[info.param].name;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace child_kinds_test
}  // namespace tessaron::core
