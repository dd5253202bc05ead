// One child run through execute_run_process_once against the bare system
// calls it is built on.
//
// Ratios to compare (medians):
//   Output/200MB, Output/seq   cpu_ratio  target <= 1.3: the run (bounded
//       output, progress views to a callback, silence time-out) against a
//       bare poll() loop reading the same child with the same 1024-byte reads.
//       rss_growth_mib (peak RSS during the run minus RSS before) <= 16.
//   SpawnWaitTrue              wall_ratio target <= 1.5: base::Child spawn
//       (own process group, pidfd, output pipes) and wait of `true` against
//       posix_spawn + waitpid.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/spawn.h"
#include "compare.h"
#include "tools/process/python_context.h"
#include "tools/process/run_once.h"

// Each benchmark hands two callables to tessaron::bench::compare: first the project's process
// code, then the bare system calls doing the same job. The output benchmarks build one ProcessRun
// and one ProcessServices up front and reuse them for each run, while the bare side drains the
// same command through bare_poll_loop. Memory growth is sampled from /proc around the first
// callable alone, so the bare loop does not count towards it. The spawn benchmark leaves out
// output handling and measures only starting and reaping a child.
extern char** environ;

namespace process_bench {

namespace process = tessaron::tools::process;
using tessaron::tools::ToolResult;

// No managed runtime: ordinary programs only.
class PlainPython final : public process::PythonContextResolver {
 public:
  // Succeeds with an empty list, so a shell environment lookup is not an error here, unlike the
  // Python context lookup below.
  tessaron::base::Result<process::EnvPairs, std::string> resolve_shell_environment_with_runtime_cwd(
      const std::string&, const std::optional<std::string>&, const std::optional<std::string>&,
      std::stop_token, process::ProbeWait*) override {
    return process::EnvPairs{};
  }
  tessaron::base::Result<process::ResolvedPythonExecutionContext, std::string>
  resolve_python_execution_context_with_runtime_cwd(const std::string&,
                                                    const std::optional<std::string>&,
                                                    const std::optional<std::string>&,
                                                    process::PythonRuntimeMode, std::stop_token,
                                                    const tessaron::tools::SessionStanding*,
                                                    process::ProbeWait*) override {
    return tessaron::base::Err(std::string("no managed runtime in the benchmark"));
  }
};

process::ProcessServices services() {
  process::ProcessServices s;
  s.python = std::make_shared<PlainPython>();
  s.runtimes = process::DetectedRuntimes{};
  return s;
}

// Returns the number after `key` in /proc/self/status, or 0 if no line starts with it. Pass the
// colon too: for "VmRSS:   5120 kB" the rest is "   5120 kB", and stol skips the blanks and stops
// at the unit, giving 5120.
long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return 0;
}

// Starts `argv` with stdout and stderr on pipes and reads both with poll()
// in 1024-byte reads until both end; then waits. Returns the bytes read.
std::size_t bare_poll_loop(const std::vector<std::string>& argv) {
  int out[2];
  int err[2];
  // The close-on-exec flag keeps the original pipe descriptors out of the child; the dup2 copies
  // on 1 and 2 do not carry it and survive exec.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> args;
  // The pointers borrow from `argv`, which must outlive the spawn call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) std::abort();
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  // The parent's write ends are closed by now; if one stayed open, read would never report end of
  // file and the loop would hang.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  char buffer[1024];
  std::size_t total = 0;
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) continue;
    for (auto& fd : fds) {
      // poll skips negative descriptors and zeroes their revents, so a finished pipe can keep its
      // slot.
      if (fd.fd < 0 || fd.revents == 0) continue;
      // One read per ready descriptor cannot block. A hang-up without data also arrives here and
      // reads 0, which ends that pipe.
      const ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
      if (n > 0) {
        total += static_cast<std::size_t>(n);
      } else {
        ::close(fd.fd);
        fd.fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return total;
}

// `argv` must not be empty: its first element becomes the program and the rest its arguments.
void BM_Output(benchmark::State& state, std::vector<std::string> argv) {
  const process::ProcessServices s = services();
  process::ProcessRun run{.program = argv[0],
                          .args = std::vector<std::string>(argv.begin() + 1, argv.end()),
                          .timeout_secs = 120};
  long rss_growth = 0;
  std::size_t views = 0;
  tessaron::bench::compare(
      state,
      [&] {
        // Writing 5 resets the peak RSS (VmHWM) to the current RSS; otherwise an earlier, higher
        // peak would hide this run's growth. The temporary stream is flushed and closed at the end
        // of the statement, before VmRSS is read.
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = status_kib("VmRSS:");
        const ToolResult result =
            process::execute_run_process_once(run, s, std::nullopt, [&](ToolResult view) {
              ++views;
              benchmark::DoNotOptimize(view);
            });
        benchmark::DoNotOptimize(result);
        // Keeps the worst growth over the runs, not the average.
        rss_growth = std::max(rss_growth, status_kib("VmHWM:") - before);
      },
      [&] { benchmark::DoNotOptimize(bare_poll_loop(argv)); });
  state.counters["rss_growth_mib"] = static_cast<double>(rss_growth) / 1024.0;
  state.counters["views"] = static_cast<double>(views) / static_cast<double>(state.iterations());
}
// 209715200 is 200 * 1024 * 1024, so the bare loop needs at least 204800 reads of 1024 bytes.
BENCHMARK_CAPTURE(BM_Output, 200MB, {"head", "-c", "209715200", "/dev/zero"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
// Prints about 259 MB of short lines, where the case above sends zero bytes without a single
// newline.
BENCHMARK_CAPTURE(BM_Output, seq, {"seq", "1", "30000000"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_SpawnWaitTrue(benchmark::State& state) {
  tessaron::bench::compare(
      state,
      [] {
        auto child = tessaron::base::Child::spawn(
            {.program = "/bin/true", .new_process_group = true},
            tessaron::base::WaitBounds::within(std::chrono::seconds(30), {}));
        if (!child) std::abort();
        benchmark::DoNotOptimize(
            child->wait(tessaron::base::ChildWait::within(std::chrono::minutes(1), {})));
      },
      [] {
        // A writable array, because posix_spawn takes non-const argument pointers and a string
        // literal would not convert.
        char arg0[] = "/bin/true";
        char* args[] = {arg0, nullptr};
        pid_t pid = -1;
        if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, args, environ) != 0) std::abort();
        int status = 0;
        ::waitpid(pid, &status, 0);
      });
}
BENCHMARK(BM_SpawnWaitTrue)->Unit(benchmark::kMicrosecond);

}  // namespace process_bench

BENCHMARK_MAIN();
