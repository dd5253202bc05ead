// The program as a host meets it: start-up of a one-shot command, and the
// stdio server against a small Python asyncio JSON Lines server (the same
// client drives both), with `jq -c --unbuffered .` as the floor of a line
// filter. Figures: wall_ratio (a = tessaron).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "compare.h"

extern char** environ;

namespace stdio_bench {

using tessaron::bench::compare;
using tessaron::bench::wall_seconds;

const std::string kTessaron = TESSARON_BINARY;

// A 30-line JSON Lines echo server in Python's asyncio: answers each request
// with {"id": id, "result": "pong"}.
constexpr const char* kPythonServer = R"PY(
import asyncio, json, sys

async def main():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=1 << 24)
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    transport, protocol = await loop.connect_write_pipe(
        asyncio.streams.FlowControlMixin, sys.stdout)
    writer = asyncio.StreamWriter(transport, protocol, reader, loop)
    while True:
        line = await reader.readline()
        if not line:
            break
        line = line.strip()
        if not line:
            continue
        request = json.loads(line)
        writer.write((json.dumps({"id": request.get("id"), "result": "pong"},
                                 separators=(",", ":")) + "\n").encode())
        await writer.drain()

asyncio.run(main())
)PY";

std::string python_server_path() {
  static const std::string path = [] {
    char dir[] = "/tmp/tessaron-bench-XXXXXX";
    std::string d = ::mkdtemp(dir);
    std::ofstream(d + "/echo.py") << kPythonServer;
    return d + "/echo.py";
  }();
  return path;
}

std::string lock_dir() {
  static const std::string d = [] {
    char dir[] = "/tmp/tessaron-bench-home-XXXXXX";
    return std::string(::mkdtemp(dir));
  }();
  return d;
}

// A child with its standard input and output on pipes.
struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  std::string pending;

  static Child start(const std::vector<std::string>& argv) {
    int in_pipe[2];
    int out_pipe[2];
    (void)::pipe2(in_pipe, O_CLOEXEC);
    (void)::pipe2(out_pipe, O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::string home = "HOME=" + lock_dir();
    std::string lock = "TESSARON_LOCK_FILE=" + lock_dir() + "/lock-" + std::to_string(counter()++);
    std::vector<char*> env = {home.data(), lock.data(), nullptr};
    std::string path = "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "");
    env.insert(env.begin(), path.data());
    Child c;
    posix_spawnp(&c.pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    c.in = in_pipe[1];
    c.out = out_pipe[0];
    return c;
  }
  static int& counter() {
    static int n = 0;
    return n;
  }

  void write_all(const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
      const ssize_t n = ::write(in, text.data() + at, text.size() - at);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }
  // Reads `count` lines.
  void read_lines(std::size_t count) {
    char buf[1 << 16];
    while (count > 0) {
      std::size_t nl;
      while (count > 0 && (nl = pending.find('\n')) != std::string::npos) {
        pending.erase(0, nl + 1);
        --count;
      }
      if (count == 0) return;
      const ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) return;
      pending.append(buf, static_cast<std::size_t>(n));
    }
  }
  long rss_kib() const {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = 0;
    while (status >> key) {
      if (key == "VmRSS:") {
        status >> value;
        return value;
      }
    }
    return 0;
  }
  // Closes the input and waits for the end.
  void finish() {
    ::close(in);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out);
  }
};

std::vector<std::string> tessaron_stdio() { return {kTessaron, "stdio"}; }
std::vector<std::string> python_stdio() { return {"python3", python_server_path()}; }

// Runs a command to its end, output discarded; returns its peak RSS in KiB.
long run(const std::vector<std::string>& argv) {
  Child c = Child::start(argv);
  ::close(c.in);
  char buf[4096];
  while (::read(c.out, buf, sizeof buf) > 0) {
  }
  int status = 0;
  rusage usage{};
  ::wait4(c.pid, &status, 0, &usage);
  ::close(c.out);
  return usage.ru_maxrss;
}

void BM_VersionVsPython(benchmark::State& state) {
  compare(
      state,
      [] {
        run({kTessaron, "version"});
      },
      [] {
        run({"python3", "-c", "pass"});
      });
  state.counters["peak_rss_kib"] = static_cast<double>(run({kTessaron, "version"}));
}
void BM_VersionVsNode(benchmark::State& state) {
  compare(
      state,
      [] {
        run({kTessaron, "version"});
      },
      [] {
        run({"node", "-e", "0"});
      });
}
void BM_VersionVsTrue(benchmark::State& state) {
  compare(
      state,
      [] {
        run({kTessaron, "version"});
      },
      [] { run({"true"}); });
}

const std::string kPing = "{\"id\":\"1\",\"method\":\"ping\"}\n";

void first_pong(const std::vector<std::string>& argv) {
  Child c = Child::start(argv);
  c.write_all(kPing);
  c.read_lines(1);
  c.finish();
}

void BM_FirstPongVsPython(benchmark::State& state) {
  compare(
      state, [] { first_pong(tessaron_stdio()); }, [] { first_pong(python_stdio()); });
}

// The `p` quantile of `seconds` (sorted in place), in microseconds.
double percentile_us(std::vector<double>& seconds, double p) {
  std::sort(seconds.begin(), seconds.end());
  return seconds[static_cast<std::size_t>(p * static_cast<double>(seconds.size() - 1))] * 1e6;
}

// One ping after another to `a` and then `b`, so a busy machine slows both
// alike; counts p50 and p99 per side and the ratio of the p50s.
void ping_in_turn(benchmark::State& state, Child& a, Child& b) {
  std::vector<double> as;
  std::vector<double> bs;
  for (auto _ : state) {
    const double t0 = wall_seconds();
    a.write_all(kPing);
    a.read_lines(1);
    const double t1 = wall_seconds();
    b.write_all(kPing);
    b.read_lines(1);
    const double t2 = wall_seconds();
    as.push_back(t1 - t0);
    bs.push_back(t2 - t1);
  }
  a.finish();
  b.finish();
  const double a50 = percentile_us(as, 0.5);
  const double b50 = percentile_us(bs, 0.5);
  state.counters["a_p50_us"] = a50;
  state.counters["b_p50_us"] = b50;
  state.counters["p50_ratio"] = a50 / b50;
  state.counters["a_p99_us"] = percentile_us(as, 0.99);
  state.counters["b_p99_us"] = percentile_us(bs, 0.99);
}

// One ping after another on running servers; p50 and p99 per side.
void BM_SequentialPingVsPython(benchmark::State& state) {
  Child a = Child::start(tessaron_stdio());
  Child b = Child::start(python_stdio());
  ping_in_turn(state, a, b);
}

// The same against another build of the program, named by the environment
// variable TESSARON_BASELINE_BINARY (skipped without it): the two servers
// answer in turn, so a busy machine slows both alike. Figure: p50_ratio.
void BM_SequentialPingVsBaseline(benchmark::State& state) {
  const char* baseline = std::getenv("TESSARON_BASELINE_BINARY");
  if (baseline == nullptr || *baseline == '\0') {
    state.SkipWithError("set TESSARON_BASELINE_BINARY to the build to compare with");
    return;
  }
  Child a = Child::start(tessaron_stdio());
  Child b = Child::start({baseline, "stdio"});
  ping_in_turn(state, a, b);
}

// 100,000 pings written by one thread while another reads the answers.
void pipelined(const std::vector<std::string>& argv) {
  constexpr std::size_t kCount = 100000;
  Child c = Child::start(argv);
  std::thread writer([&c] {
    std::string batch;
    for (std::size_t i = 0; i < kCount; ++i) batch += kPing;
    c.write_all(batch);
  });
  c.read_lines(kCount);
  writer.join();
  c.finish();
}

void BM_PipelinedPingsVsPython(benchmark::State& state) {
  compare(
      state, [] { pipelined(tessaron_stdio()); }, [] { pipelined(python_stdio()); });
  state.counters["a_lines_per_s"] = 100000.0 / (state.counters["a_wall_ms"] / 1e3);
  state.counters["b_lines_per_s"] = 100000.0 / (state.counters["b_wall_ms"] / 1e3);
}

void BM_PipelinedPingsVsJqFloor(benchmark::State& state) {
  compare(
      state, [] { pipelined(tessaron_stdio()); },
      [] {
        pipelined({"jq", "-c", "--unbuffered", "."});
      });
}

// Resident memory once serving, and the growth per pending permission prompt
// (a write without a workspace asks the host, which never answers).
void BM_IdleAndPromptMemory(benchmark::State& state) {
  constexpr int kPrompts = 1000;
  for (auto _ : state) {
    Child a = Child::start(tessaron_stdio());
    Child b = Child::start(python_stdio());
    a.write_all(kPing);
    a.read_lines(1);
    b.write_all(kPing);
    b.read_lines(1);
    const double idle_a = static_cast<double>(a.rss_kib());
    const double idle_b = static_cast<double>(b.rss_kib());
    std::string batch;
    for (int i = 0; i < kPrompts; ++i) {
      batch += "{\"id\":\"w" + std::to_string(i) +
               "\",\"method\":\"tool.execute\",\"params\":{\"name\":\"write\",\"cwd\":\"/tmp\","
               "\"params\":{\"path\":\"/tmp/tessaron-bench-never\",\"content\":\"x\"}}}\n";
    }
    a.write_all(batch);
    a.read_lines(kPrompts);  // one permission_request line each
    const double prompts = static_cast<double>(a.rss_kib());
    state.counters["idle_rss_kib"] = idle_a;
    state.counters["python_idle_rss_kib"] = idle_b;
    state.counters["idle_rss_ratio"] = idle_a / idle_b;
    state.counters["kib_per_prompt"] = (prompts - idle_a) / kPrompts;
    ::kill(a.pid, SIGKILL);
    a.finish();
    b.finish();
  }
}

// From the end of input to the exit of an idle server.
void BM_IdleExit(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    Child c = Child::start(tessaron_stdio());
    c.write_all(kPing);
    c.read_lines(1);
    const double t0 = wall_seconds();
    c.finish();
    total += wall_seconds() - t0;
  }
  state.counters["exit_ms"] = total / static_cast<double>(state.iterations()) * 1e3;
}

BENCHMARK(BM_VersionVsPython)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_VersionVsNode)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_VersionVsTrue)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_FirstPongVsPython)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_SequentialPingVsPython)->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(BM_SequentialPingVsBaseline)->Unit(benchmark::kMicrosecond)->Iterations(5000);
BENCHMARK(BM_PipelinedPingsVsPython)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PipelinedPingsVsJqFloor)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_IdleAndPromptMemory)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_IdleExit)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace stdio_bench

BENCHMARK_MAIN();
