// Package indexes and owner runtimes:
// - a concurrent probe pass over four loopback indexes whose pages answer
//   after 100, 200, 300 and 400 ms, against the slowest one probed alone
//   (wall ratio; the sequential pass, about the sum, for reference);
// - a second materialisation of an unchanged owner runtime against reading
//   its manifest and link targets directly (CPU ratio).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/wait_bounds.h"
#include "compare.h"
#include "tools/python_runtime/environment.h"
#include "tools/python_runtime/owner_materialize.h"

namespace py = tessaron::tools::python_runtime;

namespace package_index_bench {

// Answers every request with a small index page after `delay`; one thread
// per connection, so concurrent probes are not serialised here.
class SlowIndex {
 public:
  // The address leaves the port at zero, so the kernel picks a free one and `getsockname` reads it
  // back for `url()`. The socket is listening before the thread starts, so a client that connects
  // early waits in the backlog instead of being refused.
  explicit SlowIndex(std::chrono::milliseconds delay) : delay_(delay) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread captures `this`, so the object must stay at its address; the benchmark holds each
    // server through a unique_ptr, which lets its vector grow without moving them.
    acceptor_ = std::jthread([this](std::stop_token stop) { accept_loop(stop); });
  }
  ~SlowIndex() {
    // The order matters: the loop has to end before the descriptor is closed, or it could poll a
    // number the system has already given to something else.
    acceptor_.request_stop();
    acceptor_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/simple"; }

 private:
  void accept_loop(std::stop_token stop) {
    // Destroying this vector joins each connection thread, so no `serve` call still uses the
    // object once the acceptor has been joined.
    std::vector<std::jthread> connections;
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit is how a stop request gets noticed when nobody connects; a timeout and a
      // failed poll both go back to the loop's test.
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      connections.emplace_back([this, client] { serve(client); });
    }
  }
  void serve(int client) {
    std::string request;
    char buffer[4096];
    // The headers may arrive in several reads. Searching the whole text gathered so far finds the
    // blank line even when it is split between two of them.
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(client, buffer, sizeof buffer);
      // A closed or failed connection ends the reading only; the delay and the reply still follow.
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    std::this_thread::sleep_for(delay_);
    const std::string body = "<html>no distributions</html>";
    // The length is taken from the body itself, 29 bytes here, and the connection is announced as
    // closing because `serve` answers one request and then closes it.
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
    (void)!::write(client, reply.data(), reply.size());
    ::close(client);
  }

  std::chrono::milliseconds delay_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::jthread acceptor_;
};

void BM_ConcurrentPassAgainstSlowestAlone(benchmark::State& state) {
  std::vector<std::unique_ptr<SlowIndex>> servers;
  std::vector<py::PackageIndexCandidate> candidates;
  // The delays rise with i, so the last candidate is the slowest; the second side of the
  // comparison relies on that when it takes `candidates.back()`.
  for (int i = 1; i <= 4; ++i) {
    servers.push_back(std::make_unique<SlowIndex>(std::chrono::milliseconds(100 * i)));
    candidates.push_back({.id = "c" + std::to_string(i), .index_url = servers.back()->url()});
  }
  const py::ProbeSettings settings;
  const auto client = py::make_probe_client(settings);
  // With 1 the pass should last about as long as the slowest index, 400 ms, for a ratio near 1.
  // With 0 the delays add up to 1,000 ms, for a ratio of about 2.5.
  const bool concurrent = state.range(0) != 0;
  tessaron::bench::compare(
      state,
      [&] {
        py::probe_candidates(client, candidates, settings, tessaron::base::real_clock(), concurrent,
                             {});
      },
      [&] {
        py::probe_single_index(client, candidates.back(), settings, tessaron::base::real_clock(),
                               {});
      });
}
// Almost all of the time is spent waiting on the servers' sleeps, so real time is what is
// reported, and three iterations keep the run short.
BENCHMARK(BM_ConcurrentPassAgainstSlowestAlone)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("concurrent")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A bound no materialisation here comes near: the fake uv answers at once,
// and a repeated one runs no uv at all.
tessaron::base::WaitBounds generous() {
  return tessaron::base::WaitBounds::within(std::chrono::minutes(1), {});
}

// A file that cannot be opened gives an empty string, not an error.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void BM_RepeatedMaterialize(benchmark::State& state) {
  // The process id keeps runs that overlap from sharing a directory. Everything the benchmark
  // writes goes below it, and HOME is pointed there too.
  const auto home = std::filesystem::temp_directory_path() /
                    ("tessaron-bench-owner-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home / "source");
  std::filesystem::create_directories(home / "bin");
  ::setenv("HOME", home.c_str(), 1);
  std::ofstream(home / "source/runner.py") << "print(1)\n";
  std::ofstream(home / "bin/tessaron-python-shim") << "";
  const auto uv = home / "bin/uv";
  // For `venv DIR` the script creates DIR/bin/python; any other command does nothing. It exits
  // with 0 in every case, so each step that calls it appears to succeed.
  std::ofstream(uv) << "#!/bin/sh\n[ \"$1\" = venv ] && mkdir -p \"$2/bin\" && touch "
                       "\"$2/bin/python\"\nexit 0\n";
  std::filesystem::permissions(uv, std::filesystem::perms::owner_all);

  py::OwnerMaterializeOptions options;
  // Replaces the detection of installed tools with fixed answers, so the result does not depend on
  // the machine and uv is the script written above.
  options.detect = [&](const auto&) {
    tessaron::tools::process::DetectedRuntimes runtimes;
    runtimes.python =
        tessaron::tools::process::RuntimeInfo{.path = "/usr/bin/python3", .version = "3"};
    runtimes.uv = tessaron::tools::process::RuntimeInfo{.path = uv.string(), .version = "0"};
    return runtimes;
  };
  options.bin_dir = [&] { return std::optional(home / "bin"); };
  options.index.candidates = {{.id = "a", .index_url = "https://a.example/simple"}};
  options.index.health_path = home / "health.json";
  options.index.fingerprint = "fp";
  // The health record is written in advance with the same candidates and the same fingerprint as
  // the options. Its probe time lies 100,000 seconds ahead, nearly 28 hours, so its age stays
  // below zero throughout the run.
  auto health = py::fresh_global_index_health_state(options.index.candidates, "fp");
  health.probed_at = py::now_unix_secs() + 100000;
  (void)py::write_health_state_file(home / "health.json", health);

  const py::PythonRuntimeOwnerHint owner{
      .id = "bench-owner",
      .label = "Bench",
      .source = "agent",
      .source_root = (home / "source").string(),
      .tools = {},
      .scripts = {{.name = "runner", .target = "runner.py", .requirements = {"a==1", "b==2"}}}};
  // The first materialisation does the real work and is left out of the figures. It also creates
  // the manifest and the link that the direct side reads, so a failure here skips the comparison.
  auto env = py::materialize_python_runtime_owner(owner, generous(), options);
  if (!env) {
    state.SkipWithError(env.error().c_str());
    return;
  }
  tessaron::bench::compare(
      state,
      [&] {
        // Owner and options are the same objects as in the first call, so nothing has changed for
        // this one to redo.
        benchmark::DoNotOptimize(py::materialize_python_runtime_owner(owner, generous(), options));
      },
      [&] {
        benchmark::DoNotOptimize(slurp(env->manifest));
        // Reads where the link points without opening the target. The link's name is that of the
        // script declared in `owner`.
        benchmark::DoNotOptimize(std::filesystem::read_symlink(env->bin / "runner"));
      });
  std::filesystem::remove_all(home);
}
BENCHMARK(BM_RepeatedMaterialize)->Unit(benchmark::kMicrosecond);

}  // namespace package_index_bench

BENCHMARK_MAIN();
