// The command groups as a user runs them, whole processes:
//  - start-up of `config path`, `skills discover`, `session list` and
//    `--help` against `tessaron version` (figures: wall_ratio, and
//    child_cpu_ratio from the children's own CPU time);
//  - one agent turn of `agent chat` against a loopback model server that
//    replays one Anthropic text reply, and a 20-turn run whose first 19
//    replies each call `read` on a small file (figures: the children's CPU
//    time and peak RSS, min/median/max of 10 runs, and the CPU of each turn
//    beyond the first);
//  - one `agent chat` turn whose reply is a 10 MB text (1 KiB deltas), and
//    one whose first reply calls `read` 64 times (the same figures).
// Instruction counts: bench/cli_callgrind.sh.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "compare.h"

extern char** environ;

namespace cli_bench {

using tessaron::bench::compare;

const std::string kTessaron = TESSARON_BINARY;

// A directory for the runs' homes and stores, removed when the program ends
// (kept alive until then, so the exit handler still has its name).
const std::string& scratch_dir() {
  static const std::string* dir = [] {
    char name[] = "/tmp/tessaron-cli-bench-XXXXXX";
    auto* made = new std::string(::mkdtemp(name));
    std::atexit([] { std::filesystem::remove_all(scratch_dir()); });
    return made;
  }();
  return *dir;
}

struct Usage {
  int status = -1;
  double cpu_ms = 0;
  double max_rss_mib = 0;
};

// Runs `args` with HOME replaced, output to /dev/null, and reads the child's
// own resource use.
Usage run(const std::vector<std::string>& args, const std::string& home) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("HOME=")) continue;
    env_text.emplace_back(*e);
  }
  env_text.push_back("HOME=" + home);
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<char*> argv;
  std::vector<std::string> args_copy = args;
  for (std::string& a : args_copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return {};
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ms(usage.ru_utime) + ms(usage.ru_stime),
          static_cast<double>(usage.ru_maxrss) / 1024.0};
}

std::string make_dir(const std::string& name) {
  const std::string dir = scratch_dir() + "/" + name;
  std::filesystem::create_directories(dir);
  return dir;
}

void startup(benchmark::State& state, const std::vector<std::string>& args) {
  const std::string home = make_dir("home");
  const std::string empty = make_dir("empty");
  std::vector<std::string> command{kTessaron};
  for (const std::string& a : args) command.push_back(a == "EMPTY" ? empty : a);
  double a_cpu = 0;
  double b_cpu = 0;
  int failures = 0;
  compare(
      state,
      [&] {
        const Usage u = run(command, home);
        a_cpu += u.cpu_ms;
        failures += u.status != 0;
      },
      [&] {
        const Usage u = run({kTessaron, "version"}, home);
        b_cpu += u.cpu_ms;
        failures += u.status != 0;
      },
      tessaron::bench::NothingUntimed{});
  const auto n = static_cast<double>(state.iterations());
  state.counters["a_child_cpu_ms"] = a_cpu / n;
  state.counters["b_child_cpu_ms"] = b_cpu / n;
  state.counters["child_cpu_ratio"] = b_cpu > 0 ? a_cpu / b_cpu : 0;
  if (failures != 0) state.SkipWithError("a command failed");
}

void BM_StartupConfigPath(benchmark::State& state) {
  startup(state, {"config", "path", "--config-path", "X"});
}
void BM_StartupSkillsDiscover(benchmark::State& state) {
  startup(state, {"skills", "discover", "--user-dir", "EMPTY", "--project-dir", "EMPTY"});
}
void BM_StartupSessionList(benchmark::State& state) {
  startup(state, {"session", "list", "--sessions-dir", "EMPTY"});
}
void BM_StartupHelp(benchmark::State& state) { startup(state, {"--help"}); }
BENCHMARK(BM_StartupConfigPath)->UseRealTime();
BENCHMARK(BM_StartupSkillsDiscover)->UseRealTime();
BENCHMARK(BM_StartupSessionList)->UseRealTime();
BENCHMARK(BM_StartupHelp)->UseRealTime();

// The model server (bench/model_server.py: Anthropic stream replies, the
// first `tool_turns` of them `calls` `read` calls on `read_path`, then
// "pong", or a text of `text_bytes`), started once per scenario and killed
// with it.
class ModelServer {
 public:
  ModelServer(int tool_turns, const std::string& read_path, int calls = 1, int text_bytes = 0) {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string turns = std::to_string(tool_turns);
    std::vector<std::string> args{"python3", TESSARON_MODEL_SERVER, turns,
                                  read_path, std::to_string(calls), std::to_string(text_bytes)};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string port;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') port += c;
    ::close(out[0]);
    url_ = "http://127.0.0.1:" + port;
  }
  ~ModelServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& url() const { return url_; }

 private:
  pid_t pid_ = -1;
  std::string url_;
};

struct Spread {
  double min = 0;
  double median = 0;
  double max = 0;
};

Spread spread(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values.front(), values[values.size() / 2], values.back()};
}

// One `agent chat` run with a fresh HOME and sessions directory, removed after.
Usage chat_once(const ModelServer& server, const std::string& name) {
  const Usage u = run({kTessaron, "agent", "chat", "--message", "say pong", "--provider-type",
                       "anthropic", "--api-key", "k", "--model", "m", "--base-url", server.url(),
                       "--sessions-dir", make_dir(name + "/sessions")},
                      make_dir(name + "/home"));
  std::filesystem::remove_all(scratch_dir() + "/" + name);
  return u;
}

std::string small_file() {
  const std::string file = scratch_dir() + "/small.txt";
  std::ofstream(file) << "line one\nline two\nline three\n";
  return file;
}

void report(benchmark::State& state, const std::string& name, const Spread& s) {
  state.counters[name + "_min"] = s.min;
  state.counters[name + "_median"] = s.median;
  state.counters[name + "_max"] = s.max;
}

// 10 runs of `agent chat` against `server`, their CPU time and peak resident
// size reported; gives the CPU times.
std::vector<double> chat_runs(benchmark::State& state, const ModelServer& server,
                              const std::string& name) {
  std::vector<double> cpu;
  std::vector<double> rss;
  int run_id = 0;
  for (auto _ : state) {
    for (int i = 0; i < 10; ++i) {
      const Usage u = chat_once(server, "chat-" + name + "-" + std::to_string(run_id++));
      if (u.status != 0) state.SkipWithError("agent chat failed");
      cpu.push_back(u.cpu_ms);
      rss.push_back(u.max_rss_mib);
    }
  }
  report(state, "cpu_ms", spread(cpu));
  report(state, "rss_mib", spread(rss));
  return cpu;
}

void BM_AgentOneTurn(benchmark::State& state) {
  chat_runs(state, ModelServer(0, small_file()), "one");
}
BENCHMARK(BM_AgentOneTurn)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_AgentTwentyTurns(benchmark::State& state) {
  const std::vector<double> cpu = chat_runs(state, ModelServer(19, small_file()), "twenty");
  // The per-turn cost against one-turn runs made beside it.
  std::vector<double> one_cpu;
  const ModelServer single(0, small_file());
  for (int i = 0; i < 10; ++i) one_cpu.push_back(chat_once(single, "single").cpu_ms);
  state.counters["cpu_ms_per_extra_turn"] = (spread(cpu).median - spread(one_cpu).median) / 19.0;
}
BENCHMARK(BM_AgentTwentyTurns)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// What the one-shot command does with a long reply and a wide turn: every
// line is printed once the run has ended.
void BM_AgentTenMegabyteReply(benchmark::State& state) {
  chat_runs(state, ModelServer(0, small_file(), 1, 10 << 20), "text");
}
BENCHMARK(BM_AgentTenMegabyteReply)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_AgentSixtyFourReadCalls(benchmark::State& state) {
  chat_runs(state, ModelServer(1, small_file(), 64), "calls");
}
BENCHMARK(BM_AgentSixtyFourReadCalls)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace cli_bench

BENCHMARK_MAIN();
