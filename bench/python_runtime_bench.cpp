// The managed Python runtime's repeated work against the file work it
// stands for. A session scratch directory is prepared once (a fake uv that
// locks by writing uv.lock and makes a real venv with the machine's python3),
// then:
//
//   CachedContextResolution: 10,000 resolutions of the cached, valid
//     context / the validity check's own file work done directly (a stat of
//     the interpreter and a read of pyvenv.cfg)          target <= 2 (cpu)
//   SecondEnsure: ensure_python_environment on the intact environment /
//     reading the files it compares plus its existence checks
//                                                        target <= 2 (cpu)
//
// HOME points into the benchmark's own temporary directory.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "base/spawn.h"
#include "compare.h"
#include "tools/python_runtime/environment.h"
#include "tools/python_runtime/managed_runtime.h"
#include "tools/python_runtime/path_checks.h"
#include "tools/python_runtime/uv_runner.h"

namespace python_runtime_bench {

namespace fs = std::filesystem;
using tessaron::tools::process::DetectedRuntimes;
using tessaron::tools::process::PythonRuntimeMode;
using tessaron::tools::process::RuntimeInfo;
namespace pyrt = tessaron::tools::python_runtime;

std::string read_all(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  ::close(fd);
  return out;
}

struct Prepared {
  fs::path root;
  fs::path host;
  DetectedRuntimes runtimes;
  std::unique_ptr<pyrt::ManagedPythonRuntime> runtime;
  bool ok = false;

  Prepared() {
    char templ[] = "/tmp/tessaron-pyrt-bench-XXXXXX";
    if (!::mkdtemp(templ)) return;
    root = templ;
    setenv("HOME", (root / "home").c_str(), 1);
    unsetenv("UV_CACHE_DIR");
    auto probe = tessaron::base::run_and_collect(
        {.program = "python3",
         .args = {"-c",
                  "import os, sys, platform; print(os.path.realpath(sys.executable)); "
                  "print(platform.python_version())"}},
        tessaron::base::ChildWait::within(std::chrono::seconds(120), {}));
    if (!probe || !probe->status.success()) return;
    const std::string out = probe->out;
    const auto nl = out.find('\n');
    RuntimeInfo python{out.substr(0, nl), out.substr(nl + 1, out.find('\n', nl + 1) - nl - 1)};
    const fs::path uv = root / "uv";
    {
      std::ofstream script(uv);
      script << "#!/bin/sh\ncase \"$1\" in\n  lock) : > \"$3/uv.lock\" ;;\n"
                "  venv) exec \"$4\" -m venv --without-pip \"$2\" ;;\nesac\n";
    }
    fs::permissions(uv, fs::perms::owner_all);
    runtimes.python = python;
    runtimes.uv = RuntimeInfo{uv.native(), "0.5.1"};
    host = root / "scratch" / "s1";
    fs::create_directories(host);
    host = fs::canonical(host);
    pyrt::ManagedRuntimeOptions options;
    options.detect = [this](const std::optional<fs::path>&) { return runtimes; };
    options.bin_dir = [this]() -> std::optional<fs::path> { return root; };
    runtime = std::make_unique<pyrt::ManagedPythonRuntime>(options);
    ok = static_cast<bool>(runtime->resolve_python_execution_context_with_runtime_cwd(
        host.native(), std::nullopt, std::nullopt, PythonRuntimeMode::kAuto, {}));
  }
  ~Prepared() {
    runtime.reset();
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
};

Prepared& prepared() {
  static Prepared instance;
  return instance;
}

void CachedContextResolution(benchmark::State& state) {
  Prepared& p = prepared();
  if (!p.ok) {
    state.SkipWithError("python3 is not available");
    return;
  }
  const fs::path interpreter = p.host / ".venv" / "bin" / "python";
  const fs::path cfg = p.host / ".venv" / "pyvenv.cfg";
  tessaron::bench::compare(
      state,
      [&] {
        for (int i = 0; i < 10000; ++i) {
          auto context = p.runtime->resolve_python_execution_context_with_runtime_cwd(
              p.host.native(), std::nullopt, std::nullopt, PythonRuntimeMode::kAuto, {});
          benchmark::DoNotOptimize(context);
        }
      },
      [&] {
        for (int i = 0; i < 10000; ++i) {
          struct stat st {};
          benchmark::DoNotOptimize(::stat(interpreter.c_str(), &st));
          auto text = read_all(cfg);
          benchmark::DoNotOptimize(text);
        }
      });
}
BENCHMARK(CachedContextResolution)->Unit(benchmark::kMillisecond)->UseRealTime();

void SecondEnsure(benchmark::State& state) {
  Prepared& p = prepared();
  if (!p.ok) {
    state.SkipWithError("python3 is not available");
    return;
  }
  const fs::path& h = p.host;
  tessaron::bench::compare(
      state,
      [&] {
        auto context = pyrt::ensure_python_environment(
            h, *p.runtimes.python, p.runtimes, p.root, false,
            tessaron::base::ChildWait::within(pyrt::kUvRunLimit, {}));
        benchmark::DoNotOptimize(context);
      },
      [&] {
        // What it compares and checks: the exclude lookup up the tree, the
        // three generated files, pyvenv.cfg, the lock, the venv.
        for (fs::path d = h; d != d.parent_path(); d = d.parent_path()) {
          benchmark::DoNotOptimize(pyrt::path_exists(d / ".git" / "info" / "exclude"));
        }
        for (const char* name :
             {".tessaron/.gitignore", "pyproject.toml", ".python-version", ".venv/pyvenv.cfg"}) {
          auto text = read_all(h / name);
          benchmark::DoNotOptimize(text);
        }
        for (const char* name : {".venv", ".venv/bin/python", "uv.lock", ".venv/bin/python"}) {
          benchmark::DoNotOptimize(pyrt::path_exists(h / name));
        }
      });
}
BENCHMARK(SecondEnsure)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace python_runtime_bench

BENCHMARK_MAIN();
