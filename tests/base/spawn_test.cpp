#include "base/spawn.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace tessaron::base {
namespace {

using namespace std::chrono_literals;

Collected run_sh(const std::string& script, SpawnOptions options = {},
                 CollectOptions collect = {}) {
  options.program = "sh";
  options.args = {"-c", script};
  auto result = run_and_collect(options, collect);
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().message());
  return result.ok() ? *result : Collected{};
}

TEST(Spawn, OutcomesOfSimpleRuns) {
  struct Case {
    const char* name;
    const char* script;
    std::optional<int> code;
    std::optional<int> signal;
    const char* out;
  };
  const Case cases[] = {
      {"exit 0 with output", "printf hi", 0, std::nullopt, "hi"},
      {"exit 3", "exit 3", 3, std::nullopt, ""},
      {"killed by signal 9", "kill -9 $$", std::nullopt, 9, ""},
      {"invalid byte kept", "printf '\\377'", 0, std::nullopt, "\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Collected r = run_sh(c.script);
    EXPECT_EQ(r.status.code(), c.code);
    EXPECT_EQ(r.status.signal(), c.signal);
    EXPECT_EQ(r.out, c.out);
    EXPECT_FALSE(r.timed_out);
  }
}

TEST(Spawn, FailuresAreOperatingSystemTexts) {
  test::TempDir dir("spawn");
  struct Case {
    const char* name;
    SpawnOptions options;
  };
  const Case cases[] = {
      {"missing program", {.program = "tessaron-no-such-program-xyz"}},
      {"missing absolute program", {.program = "/nonexistent/bin/tool"}},
      {"missing working directory", {.program = "true", .cwd = (dir / "absent").string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Child::spawn(c.options);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "No such file or directory");
  }
}

TEST(Spawn, EnvironmentPairsApplyInOrderAndPathLookupUsesThem) {
  test::TempDir dir("spawn");
  test::write_fake_executable(dir.path(), "tessaron-fake-tool", "printf 'fake:%s' \"$1\"");
  const Collected order =
      run_sh("printf '%s' \"$X\"", {.env = {{"X", "first"}, {"Y", "y"}, {"X", "second"}}});
  EXPECT_EQ(order.out, "second");

  auto r = run_and_collect({.program = "tessaron-fake-tool",
                            .args = {"a"},
                            .env = {{"PATH", dir.path().string() + ":/usr/bin:/bin"}}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->out, "fake:a");
}

TEST(Spawn, WorkingDirectoryAndStdinFeed) {
  test::TempDir dir("spawn");
  const Collected pwd = run_sh("pwd -P", {.cwd = dir.path().string()});
  char real[PATH_MAX];
  ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
  EXPECT_EQ(pwd.out, std::string(real) + "\n");

  std::string big(300 * 1024, 'x');
  auto r = run_and_collect({.program = "wc", .args = {"-c"}}, {.stdin_data = big});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::stoul(r->out), big.size());

  // A child that never reads its input still ends; the rest is dropped.
  auto ignored = run_and_collect({.program = "true"}, {.stdin_data = big});
  ASSERT_TRUE(ignored.ok());
  EXPECT_TRUE(ignored->status.success());
}

TEST(Spawn, ChildStartsWithDefaultSignalsAndOnlyStandardDescriptors) {
  // This process ignores SIGPIPE (as the front end does) and blocks SIGUSR1;
  // neither may reach the child.
  struct sigaction ignore {};
  struct sigaction old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  sigset_t block;
  sigset_t old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  // Another run's pipes are open meanwhile.
  auto other = Child::spawn({.program = "sleep", .args = {"5"}, .stdin_mode = StdinMode::kPipe});
  ASSERT_TRUE(other.ok());

  const Collected pipestatus = run_sh("bash -c 'yes | head -n1 >/dev/null; echo ${PIPESTATUS[0]}'");
  EXPECT_EQ(pipestatus.out, "141\n");
  // The C library keeps two real-time signals of its own (32, 33) out of
  // reach; the 31 standard ones must be neither blocked nor ignored.
  const Collected masks = run_sh("sed -n 's/^Sig\\(Blk\\|Ign\\):\t//p' /proc/self/status");
  std::istringstream lines(masks.out);
  for (std::string hex; std::getline(lines, hex);) {
    EXPECT_EQ(std::stoull(hex, nullptr, 16) & 0x7fffffffULL, 0u) << masks.out;
  }
  // ls itself opens one descriptor (3) to read the directory.
  EXPECT_EQ(run_sh("ls /proc/self/fd").out, "0\n1\n2\n3\n");

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old, nullptr);
}

TEST(Spawn, TimeOutEndsChildIgnoringTermAndItsBackgroundJob) {
  test::TempDir dir("spawn");
  const auto marker = dir / "job-alive";
  const Collected r =
      run_sh("trap '' TERM; (sleep 0.6; touch '" + marker.string() + "') & sleep 30",
             {.new_process_group = true}, {.timeout = 200ms});
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status.signal(), SIGKILL);
  std::this_thread::sleep_for(800ms);
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the background job survived";
}

TEST(Spawn, DescendantHoldingThePipesDoesNotHangTheRun) {
  const auto start = std::chrono::steady_clock::now();
  const Collected r = run_sh("setsid sleep 30 & echo done", {.new_process_group = true},
                             {.drain_after_exit = 300ms});
  EXPECT_EQ(r.out, "done\n");
  EXPECT_TRUE(r.status.success());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Spawn, CancellationEndsTheRunPromptly) {
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  const Collected r = run_sh("sleep 30", {.new_process_group = true}, {.stop = stop.get_token()});
  EXPECT_TRUE(r.cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // A token stopped before the spawn still spawns, then stops at once.
  std::stop_source early;
  early.request_stop();
  auto child = Child::spawn({.program = "sleep", .args = {"30"}, .new_process_group = true});
  ASSERT_TRUE(child.ok());
  ChildPump pump(*child, early.get_token());
  EXPECT_EQ(pump.next().kind, PumpEvent::Kind::kStopped);
  EXPECT_TRUE(child->terminate().signal().has_value());
}

TEST(Spawn, PumpReportsOutputThenExitThenDone) {
  auto child = Child::spawn({.program = "sh", .args = {"-c", "printf out; printf err >&2"}});
  ASSERT_TRUE(child.ok());
  ChildPump pump(*child, {});
  std::string out;
  std::string err;
  bool exited = false;
  for (int guard = 0; guard < 100; ++guard) {
    PumpEvent ev = pump.next(std::chrono::steady_clock::now() + 5s);
    if (ev.kind == PumpEvent::Kind::kStdout) out += ev.data;
    if (ev.kind == PumpEvent::Kind::kStderr) err += ev.data;
    if (ev.kind == PumpEvent::Kind::kExited) {
      EXPECT_FALSE(exited) << "exit reported twice";
      exited = true;
      EXPECT_FALSE(child->reaped());
    }
    if (ev.kind == PumpEvent::Kind::kDone || ev.kind == PumpEvent::Kind::kDeadline) break;
  }
  EXPECT_TRUE(exited);
  EXPECT_EQ(out, "out");
  EXPECT_EQ(err, "err");
  EXPECT_TRUE(child->wait().success());
  EXPECT_FALSE(child->signal_child(SIGTERM)) << "a reaped child is never signalled";
}

TEST(Spawn, PumpReportsAStdinWriteThatFailed) {
  struct Case {
    const char* name;
    const char* script;
    int error;
  };
  const Case cases[] = {
      {"reader", "cat >/dev/null", 0},
      {"exits without reading", "exit 0", EPIPE},
  };
  for (const Case& c : cases) {
    auto child =
        Child::spawn({.program = "sh", .args = {"-c", c.script}, .stdin_mode = StdinMode::kPipe});
    ASSERT_TRUE(child.ok()) << c.name;
    ChildPump pump(*child, {}, std::string(1 << 20, 'x'));
    for (int guard = 0; guard < 1000; ++guard) {
      const PumpEvent ev = pump.next(std::chrono::steady_clock::now() + 5s);
      if (ev.kind == PumpEvent::Kind::kDone || ev.kind == PumpEvent::Kind::kDeadline) break;
    }
    EXPECT_EQ(pump.stdin_error(), c.error) << c.name;
    EXPECT_TRUE(child->wait().success()) << c.name;
  }
}

TEST(Spawn, DroppedAndDetachedChildrenAreReaped) {
  pid_t dropped_pid = -1;
  {
    auto child = Child::spawn({.program = "sleep", .args = {"30"}, .new_process_group = true});
    ASSERT_TRUE(child.ok());
    dropped_pid = child->pid();
  }
  EXPECT_EQ(::kill(dropped_pid, 0), -1) << "a dropped child was neither killed nor reaped";

  auto child = Child::spawn({.program = "true"});
  ASSERT_TRUE(child.ok());
  const pid_t pid = child->pid();
  child->detach();
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ::kill(pid, 0) == -1;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the reaper did not reap a detached child";
}

}  // namespace
}  // namespace tessaron::base
