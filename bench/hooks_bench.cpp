// The hook runner's own cost next to bare process runs.
//
// Figures (wall_ratio; the runs wait on child processes, which the process
// CPU clock does not see):
// - OneTrueHookVsSpawnShTrue: one hook "true" (shell spawn in its own group,
//   payload, both notifications) / posix_spawn + waitpid of "sh -c true",
//   target <= 1.3.
// - OneTrueHookVsForkExecTrue and SpawnShTrueVsForkExecTrue: both sides
//   above against a fork + exec of "true" itself (what the shell costs).
// - FiveMiBPayloadVsBareLoop: a 5 MiB payload to "cat >/dev/null" through
//   execute_hook_command / the same bytes piped to the same command by a
//   bare write loop, target <= 1.5.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "compare.h"
#include "core/hooks/runner.h"

extern char** environ;

namespace hooks_bench {

using namespace tessaron::core::hooks;

void wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
}

void posix_spawn_sh(const char* script) {
  const char* argv[] = {"sh", "-c", script, nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    std::abort();
  }
  wait_for(pid);
}

void fork_exec_true() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("true", "true", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  wait_for(pid);
}

// The same bytes through a pipe to "sh -c 'cat >/dev/null'", written whole
// with blocking writes.
void bare_pipe_loop(const std::string& bytes) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  ::posix_spawn_file_actions_addclose(&actions, fds[0]);
  ::posix_spawn_file_actions_addclose(&actions, fds[1]);
  const char* argv[] = {"sh", "-c", "cat >/dev/null", nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "sh", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
    std::abort();
  }
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(fds[0]);
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fds[1], bytes.data() + written, bytes.size() - written);
    if (n <= 0) std::abort();
    written += static_cast<std::size_t>(n);
  }
  ::close(fds[1]);
  wait_for(pid);
}

struct OneHook {
  std::vector<HookDiscoveryEntry> entries;
  nlohmann::json payload = {{"hook_event_name", "PreToolUse"},
                            {"tool_input", {{"command", "ls"}}},
                            {"tool_name", "run_process"}};
  int notifications = 0;

  explicit OneHook(std::string command) {
    HookDiscoveryEntry entry;
    entry.handler.command = std::move(command);
    entry.metadata.key = "bench:pre-tool-use:0:0";
    entry.metadata.trust_status = HookTrustStatus::kTrusted;
    entries.push_back(std::move(entry));
  }
  void run() {
    const HookExecutionOutcome outcome =
        run_hooks_for_event(entries, HookEventName::kPreToolUse, "run_process", std::nullopt,
                            payload, [this](const HookRuntimeEvent&) { ++notifications; }, {});
    benchmark::DoNotOptimize(outcome.blocked);
  }
};

void OneTrueHookVsSpawnShTrue(benchmark::State& state) {
  OneHook hook("true");
  tessaron::bench::compare(
      state, [&] { hook.run(); }, [] { posix_spawn_sh("true"); });
  if (hook.notifications == 0) state.SkipWithError("the hook never ran");
}
BENCHMARK(OneTrueHookVsSpawnShTrue)->UseRealTime();

void OneTrueHookVsForkExecTrue(benchmark::State& state) {
  OneHook hook("true");
  tessaron::bench::compare(
      state, [&] { hook.run(); }, [] { fork_exec_true(); });
}
BENCHMARK(OneTrueHookVsForkExecTrue)->UseRealTime();

void SpawnShTrueVsForkExecTrue(benchmark::State& state) {
  tessaron::bench::compare(
      state, [] { posix_spawn_sh("true"); }, [] { fork_exec_true(); });
}
BENCHMARK(SpawnShTrueVsForkExecTrue)->UseRealTime();

void FiveMiBPayloadVsBareLoop(benchmark::State& state) {
  const nlohmann::json payload = {{"data", std::string(5 * 1024 * 1024, 'x')}};
  const std::string bytes = payload.dump();
  tessaron::bench::compare(
      state,
      [&] {
        const HookCommandResult result =
            execute_hook_command("cat >/dev/null", 60, std::nullopt, payload, {});
        if (!result) std::abort();
      },
      [&] { bare_pipe_loop(bytes); });
}
BENCHMARK(FiveMiBPayloadVsBareLoop)->UseRealTime();

}  // namespace hooks_bench

BENCHMARK_MAIN();
