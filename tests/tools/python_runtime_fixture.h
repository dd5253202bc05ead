#pragma once

// What the managed-runtime tests share: the machine's real base Python, a
// fake uv that logs every call and does just enough (lock writes uv.lock,
// venv makes a real venv with the base Python, pip install drops a module
// into the venv), a gate file that holds the fake uv running, and a
// ManagedPythonRuntime wired to them. HOME points into the test's own
// directory, so the per-user uv cache and tool directories stay there.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/python_oracle.h"
#include "support/temp_dir.h"
#include "tools/process/runtime_detect.h"
#include "tools/python_runtime/managed_runtime.h"

namespace tessaron::test {

namespace fs = std::filesystem;

// The real interpreter behind python3 (links resolved) and its version.
inline const std::optional<tools::process::RuntimeInfo>& base_python() {
  static const std::optional<tools::process::RuntimeInfo> info =
      []() -> std::optional<tools::process::RuntimeInfo> {
    auto out = python_output(
        "import os, sys, platform; print(os.path.realpath(sys.executable)); "
        "print(platform.python_version())");
    if (!out) return std::nullopt;
    const auto nl = out->find('\n');
    if (nl == std::string::npos) return std::nullopt;
    return tools::process::RuntimeInfo{out->substr(0, nl), out->substr(nl + 1), false};
  }();
  return info;
}

class ManagedRuntimeTest : public ::testing::Test {
 public:
  void SetUp() override {
    if (!base_python()) GTEST_SKIP() << "python3 is not available";
    python = *base_python();
    home = dir / "home";
    fs::create_directories(home);
    saved_home_ = getenv("HOME") ? std::optional<std::string>(getenv("HOME")) : std::nullopt;
    setenv("HOME", home.c_str(), 1);
    unsetenv("UV_CACHE_DIR");
    bin = dir / "bin";
    log = dir / "uv-log.jsonl";
    gate = dir / "uv-gate";
    fail = dir / "uv-fail";
    uv = write_fake_executable(bin, "uv", fake_uv_body());
    runtimes.python = python;
    runtimes.uv = tools::process::RuntimeInfo{uv.native(), "0.5.1", false};
  }

  void TearDown() override {
    runtime_.reset();
    if (saved_home_) {
      setenv("HOME", saved_home_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

  // The runtime under test, made on first use with the fixture's runtimes
  // (read at each detection, so a test may change them) and `bin` as the
  // executable's directory.
  // Made on first use; tests call it from several threads at once.
  tools::python_runtime::ManagedPythonRuntime& runtime() {
    std::lock_guard lock(runtime_mutex_);
    if (!runtime_) {
      tools::python_runtime::ManagedRuntimeOptions options;
      options.detect = [this](const std::optional<fs::path>&) { return runtimes; };
      options.bin_dir = [this]() -> std::optional<fs::path> { return bin; };
      runtime_ = std::make_shared<tools::python_runtime::ManagedPythonRuntime>(options);
    }
    return *runtime_;
  }
  // Drops the runtime, joining its preparation threads.
  void join_runtime() { runtime_.reset(); }
  std::shared_ptr<tools::python_runtime::ManagedPythonRuntime> shared_runtime() {
    runtime();
    return runtime_;
  }

  // The fake uv's calls, oldest first.
  std::vector<nlohmann::json> uv_calls() const {
    std::vector<nlohmann::json> calls;
    std::istringstream in(read_file(log));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) calls.push_back(nlohmann::json::parse(line));
    }
    return calls;
  }
  std::vector<std::string> uv_commands() const {
    std::vector<std::string> out;
    for (const auto& call : uv_calls()) out.push_back(call["argv"][0].get<std::string>());
    return out;
  }

  // Makes the fake's `command` ("lock", "venv", "pip") fail with `text` on
  // standard error, after leaving an empty "uv-partial.txt" in its directory.
  void fail_uv(const std::string& command, const std::string& text) {
    write_file(fs::path(fail.native() + "-" + command), text);
  }

  void close_gate() { write_file(gate, ""); }
  void open_gate() { fs::remove(gate); }

  // Polls (the fake uv runs for real) until `done` holds; false after 20 s.
  static bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 4000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }

  // A session scratch directory of the runtime's own scratch root
  // (<home>/.tessaron/scratch), created.
  fs::path make_scratch(const std::string& name) {
    const fs::path path = fs::canonical(home) / ".tessaron" / "scratch" / name;
    fs::create_directories(path);
    return path;
  }

  TempDir dir{"pyrt"};
  fs::path home, bin, log, gate, fail, uv;
  tools::process::RuntimeInfo python;
  tools::process::DetectedRuntimes runtimes;

 private:
  std::string fake_uv_body() const {
    const std::string py = python.path;
    return "LOG='" + log.native() + "'\nGATE='" + gate.native() + "'\nFAIL='" + fail.native() +
           "'\n'" + py + "' - \"$@\" >> \"$LOG\" <<'PY'\n" +
           "import json, os, sys\n"
           "env = {k: v for k, v in os.environ.items() if k.startswith('UV_') or k in "
           "('VIRTUAL_ENV', 'PATH')}\n"
           "print(json.dumps({'argv': sys.argv[1:], 'cwd': os.getcwd(), 'env': env}))\n"
           "PY\n"
           "while [ -e \"$GATE\" ]; do sleep 0.01; done\n"
           "if [ -e \"$FAIL-$1\" ]; then : > uv-partial.txt; cat \"$FAIL-$1\" >&2; exit 1; fi\n"
           "case \"$1\" in\n"
           "  lock) printf 'version = 1\\n' > \"$3/uv.lock\" ;;\n"
           "  venv) exec \"$4\" -m venv --without-pip \"$2\" ;;\n"
           "  pip)\n"
           "    exec '" +
           py +
           "' - \"$@\" <<'PY'\n"
           "import glob, os, sys\n"
           "args = sys.argv[1:]\n"
           "target = args[args.index('--python') + 1]\n"
           "site = glob.glob(os.path.join(target, 'lib', 'python3.*', 'site-packages'))[0]\n"
           "skip = False\n"
           "for a in args[2:]:\n"
           "    if skip: skip = False; continue\n"
           "    if a == '--python': skip = True; continue\n"
           "    if a.startswith('-'): continue\n"
           "    open(os.path.join(site, a + '.py'), 'w').write('NAME = %r\\n' % a)\n"
           "PY\n"
           "    ;;\n"
           "esac\n";
  }

  std::optional<std::string> saved_home_;
  std::mutex runtime_mutex_;
  std::shared_ptr<tools::python_runtime::ManagedPythonRuntime> runtime_;
};

}  // namespace tessaron::test
