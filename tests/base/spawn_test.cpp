#include "base/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/descriptor_budget.h"
#include "support/child_limit.h"
#include "support/dead_mount.h"
#include "support/eventually.h"
#include "support/failing_child_ops.h"
#include "support/process_gone.h"
#include "support/temp_dir.h"

namespace tessaron::base {
namespace spawn_test {

using namespace std::chrono_literals;

Collected run_sh(const std::string& script, SpawnOptions options = {}, CollectOptions collect = {},
                 ChildWait bounds = test::helper_limit()) {
  options.program = "sh";
  options.args = {"-c", script};
  auto result = run_and_collect(options, bounds, collect);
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
    auto r = Child::spawn(c.options, test::helper_limit());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "No such file or directory");
  }
}

TEST(Spawn, TextsWithANulByteAreRefusedAndNothingRuns) {
  // Each case would run "sh -c 'touch MARKER'" if the text were cut at its
  // NUL byte, as the system calls would cut it.
  test::TempDir dir("spawn");
  const std::string marker = (dir / "ran").string();
  const std::string touch = "touch '" + marker + "'";
  using Env = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    SpawnOptions options;
  };
  const std::string nul("\0", 1);
  const Case cases[] = {
      {"program", {.program = "sh" + nul + "x", .args = {"-c", touch}}},
      {"absolute program", {.program = "/bin/sh" + nul, .args = {"-c", touch}}},
      {"argument", {.program = "sh", .args = {"-c", touch + nul + "; exit 1"}}},
      {"working directory",
       {.program = "sh", .args = {"-c", touch}, .cwd = dir.path().string() + nul + "/absent"}},
      {"environment name", {.program = "sh", .args = {"-c", touch}, .env = Env{{"A" + nul, "1"}}}},
      {"environment value",
       {.program = "sh", .args = {"-c", touch}, .env = Env{{"A", "1" + nul + "2"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto spawned = Child::spawn(c.options, test::helper_limit());
    ASSERT_FALSE(spawned.ok());
    EXPECT_EQ(spawned.error().code, EINVAL);
    EXPECT_EQ(spawned.error().message(), "Invalid argument");
    auto collected = run_and_collect(c.options, test::helper_limit());
    ASSERT_FALSE(collected.ok());
    EXPECT_EQ(collected.error().code, EINVAL);
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  // The same command without the NUL byte does run.
  ASSERT_TRUE(run_and_collect({.program = "sh", .args = {"-c", touch}}, test::helper_limit()).ok());
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST(Spawn, EnvironmentPairsApplyInOrderAndPathLookupUsesThem) {
  test::TempDir dir("spawn");
  test::write_fake_executable(dir.path(), "tessaron-fake-tool", "printf 'fake:%s' \"$1\"");
  const Collected order =
      run_sh("printf '%s' \"$X\"", {.env = {{"X", "first"}, {"Y", "y"}, {"X", "second"}}});
  EXPECT_EQ(order.out, "second");

  auto r = run_and_collect({.program = "tessaron-fake-tool",
                            .args = {"a"},
                            .env = {{"PATH", dir.path().string() + ":/usr/bin:/bin"}}},
                           test::helper_limit());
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
  auto r =
      run_and_collect({.program = "wc", .args = {"-c"}}, test::helper_limit(), {.stdin_data = big});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::stoul(r->out), big.size());

  // A child that never reads its input still ends; the rest is dropped.
  auto ignored = run_and_collect({.program = "true"}, test::helper_limit(), {.stdin_data = big});
  ASSERT_TRUE(ignored.ok());
  EXPECT_TRUE(ignored->status.success());
}

// A file held open is handed on as the child's standard input, and another
// as its descriptor 3, every other one still closed: by posix_spawn, and by
// the start that gives a child back the descriptor limit this process was
// started with (a forked copy of this process that raised its own).
TEST(Spawn, DescriptorsHandedOnAreTheChildsStdinAndItsThird) {
  test::TempDir dir("spawn");
  const auto input = dir.path() / "input";
  const auto third = dir.path() / "third";
  std::ofstream(input) << "read as stdin\n";
  std::ofstream(third) << "read from 3\n";
  const auto run = [&]() -> std::string {
    UniqueFd in(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd passed(::open(third.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid() || !passed.valid()) return "open failed";
    SpawnOptions options;
    options.program = "sh";
    options.args = {"-c", "cat; cat <&3; ls /proc/self/fd | tr '\\n' ' '"};
    options.stdin_mode = StdinMode::kDescriptor;
    options.stdin_fd = in.get();
    options.passed_fd = passed.get();
    auto ran = run_and_collect(options, test::helper_limit());
    return ran ? ran->out : ran.error().message();
  };
  // ls opens one descriptor of its own (4) to read the folder.
  const std::string expected = "read as stdin\nread from 3\n0 1 2 3 4 ";
  EXPECT_EQ(run(), expected);

  struct rlimit limit;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 128) {
    GTEST_SKIP() << "the hard limit on descriptors is below 128";
  }
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    ::alarm(60);
    limit.rlim_cur = 64;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(1);
    raise_descriptor_limit();
    if (!limit_for_children()) ::_exit(2);
    const std::string out = run();
    const bool written =
        ::write(pipe_fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
    ::_exit(written ? 0 : 3);
  }
  ::close(pipe_fds[1]);
  std::string out;
  char buffer[256];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(out, expected);
}

// A "null" input is at its end and a "null" output takes everything, with
// /dev/null and, where it cannot be opened, with its stand-ins: a child
// writing far more than a pipe holds to one still ends, and writes what it
// was told on the other stream.
TEST(Spawn, NullStreamsBehaveAsTheNullDeviceWithOrWithoutIt) {
  const std::string script =
      "if read line; then echo read >&$1; fi; yes | head -c 1000000 >&$2; echo done >&$1";
  test::TempDir dir("null-streams");
  const std::string file_at_dev_null = (dir / "null").string();
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  struct Case {
    const char* name;
    int null_device_error;
    std::string null_device_file;
    // The FIFO is held open at both ends, with a line in it, by the test.
    bool held = false;
  };
  // A FIFO swapped in for the device between the look at the name and its
  // open: waited on by nobody (an open that blocked would hang the run),
  // and neither read nor written once held at both ends.
  const Case cases[] = {
      {"with /dev/null", 0, ""},          {"no /dev/null", ENOENT, ""},
      {"/dev mounted nodev", EACCES, ""}, {"a regular file at /dev/null", 0, file_at_dev_null},
      {"a FIFO at /dev/null", 0, fifo},   {"a FIFO held open at /dev/null", 0, fifo, true}};
  for (const Case& c : cases) {
    for (const bool stdout_null : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (stdout_null ? ", stdout null" : ", stderr null"));
      test::write_file(file_at_dev_null, "stale\n");
      UniqueFd holder;
      const std::string line = "from the fifo\n";
      if (c.held) {
        holder.reset(::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(holder.valid()) << std::strerror(errno);
        ASSERT_EQ(::write(holder.get(), line.data(), line.size()),
                  static_cast<ssize_t>(line.size()));
      }
      test::FailingChildOps ops;
      ops.null_device_error = c.null_device_error;
      ops.null_device_file = c.null_device_file;
      const SpawnOptions options{
          .program = "sh",
          .args = {"-c", script, "sh", stdout_null ? "2" : "1", stdout_null ? "1" : "2"},
          .stdin_mode = StdinMode::kNull,
          .stdout_mode = stdout_null ? OutputMode::kNull : OutputMode::kPipe,
          .stderr_mode = stdout_null ? OutputMode::kPipe : OutputMode::kNull,
          .ops = &ops};
      // The limit only catches a child left blocked on a full pipe.
      auto r = run_and_collect(options, test::helper_limit(120s));
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_FALSE(r->timed_out);
      EXPECT_TRUE(r->status.success()) << r->status.raw;
      EXPECT_EQ(stdout_null ? r->err : r->out, "done\n");
      EXPECT_EQ(stdout_null ? r->out : r->err, "");
      EXPECT_EQ(test::read_file(file_at_dev_null), "stale\n");
      if (c.held) {
        char left[64];
        const ssize_t n = ::read(holder.get(), left, sizeof left);
        EXPECT_EQ(std::string(left, n > 0 ? static_cast<std::size_t>(n) : 0), line);
      }
    }
  }
}

// A child that writes to its output's stand-in without ever pausing holds
// up neither the start of other children nor their stand-ins.
TEST(Spawn, AWriterThatNeverPausesHoldsUpNoOtherNullOutput) {
  test::FailingChildOps ops;
  ops.null_device_error = ENOENT;
  auto flood = Child::spawn({.program = "yes",
                             .stdout_mode = OutputMode::kNull,
                             .stderr_mode = OutputMode::kNull,
                             .ops = &ops},
                            test::helper_limit());
  ASSERT_TRUE(flood.ok()) << flood.error().message();
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    // The limit only catches a child left blocked on a full pipe.
    auto r = run_and_collect({.program = "sh",
                              .args = {"-c", "yes | head -c 300000; echo done >&2"},
                              .stdout_mode = OutputMode::kNull,
                              .ops = &ops},
                             test::helper_limit(120s));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->err, "done\n");
  }
  static_cast<void>(flood->end());
}

// Where neither /dev/null opens nor a pipe can stand in for it, the spawn
// fails naming /dev/null and both reasons, and nothing starts.
TEST(Spawn, NoStandInForTheNullDeviceIsAnErrorNamingIt) {
  struct Case {
    const char* name;
    StdinMode in;
    OutputMode out;
  };
  const Case cases[] = {{"null input", StdinMode::kNull, OutputMode::kInherit},
                        {"null output", StdinMode::kInherit, OutputMode::kNull}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FailingChildOps ops;
    ops.null_device_error = ENOENT;
    ops.pipe_error = EMFILE;
    ChildTable table;
    auto r = Child::spawn({.program = "true",
                           .stdin_mode = c.in,
                           .stdout_mode = c.out,
                           .stderr_mode = OutputMode::kInherit,
                           .ops = &ops,
                           .children = &table},
                          // No descriptor comes free: it waits for room
                          // until its bounds, then names both failures.
                          WaitBounds::within(std::chrono::milliseconds(200), {}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, EMFILE);
    EXPECT_EQ(r.error().message(),
              "cannot open /dev/null (No such file or directory), nor make a stand-in for it: "
              "Too many open files");
    EXPECT_EQ(table.size(), 0u);
  }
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
  auto other = Child::spawn({.program = "sleep", .args = {"5"}, .stdin_mode = StdinMode::kPipe},
                            test::helper_limit());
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

// Ignored signals are inherited: the job and the foreground sleep ignore
// SIGTERM too, so only the kill of the whole group ends them; each would
// sleep ten minutes without it. The job's id is printed once the trap is
// set and the job started; a machine too busy to get that far before the
// time-out runs again with a longer one.
TEST(Spawn, TimeOutEndsChildIgnoringTermAndItsBackgroundJob) {
  for (const std::chrono::milliseconds timeout : {200ms, 2000ms, 20000ms}) {
    SCOPED_TRACE(timeout.count());
    const Collected r = run_sh("trap '' TERM; sleep 600 & echo $!; sleep 600",
                               {.new_process_group = true}, {}, ChildWait::within(timeout, {}));
    EXPECT_TRUE(r.timed_out);
    if (r.out.empty()) continue;
    EXPECT_EQ(r.status.signal(), SIGKILL);
    const pid_t job = std::stoi(r.out);
    if (!test::eventually([job] { return test::process_gone(job); })) {
      ADD_FAILURE() << "the background job survived";
      ::kill(job, SIGKILL);
    }
    return;
  }
  ADD_FAILURE() << "the child printed nothing before any time-out";
}

// The descendant holds the pipes for ten minutes; the run ends well before,
// by a margin no loaded machine crosses. The descendant, out of the run's
// process group, is ended here.
TEST(Spawn, DescendantHoldingThePipesDoesNotHangTheRun) {
  const auto start = std::chrono::steady_clock::now();
  const Collected r = run_sh("setsid sleep 600 & echo \"$!\"; echo done",
                             {.new_process_group = true}, {.drain_after_exit = 300ms});
  const auto took = std::chrono::steady_clock::now() - start;
  const auto lines = r.out.find('\n');
  ASSERT_NE(lines, std::string::npos) << r.out;
  const pid_t descendant = std::stoi(r.out.substr(0, lines));
  ::kill(descendant, SIGKILL);
  EXPECT_EQ(r.out.substr(lines + 1), "done\n");
  EXPECT_TRUE(r.status.success());
  EXPECT_LT(took, 30s);
}

// A child, or a child of its own left behind, that writes without end: the
// limit holds on every chunk read, what is kept stays within its cap (the
// rest is read and dropped), and an answer reader is told each chunk once.
// The writer's id comes first on standard error, so that a test that fails
// still ends it.
TEST(Spawn, ALimitHoldsWhateverTheChildWrites) {
  constexpr std::size_t kKeep = 64 * 1024;
  struct Case {
    const char* name;
    const char* script;
    std::chrono::milliseconds limit;
    CollectOptions collect;
    bool timed_out;
  };
  const Case cases[] = {
      {"the child writes without end",
       "echo $$ >&2; exec yes x",
       500ms,
       {.keep_at_most = kKeep},
       true},
      {"it exited; its child writes on",
       "yes x & echo $! >&2; exit 0",
       600s,
       {.drain_after_exit = 300ms, .keep_at_most = kKeep},
       false},
      {"a probe exited; its child writes on, never answering",
       "yes x & echo $! >&2; exit 0",
       500ms,
       {.keep_at_most = kKeep, .end_group_at_exit = true},
       true},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t told = 0;
    c.collect.answered = [&told](bool, std::string_view chunk) {
      told += chunk.size();
      return false;
    };
    const auto start = std::chrono::steady_clock::now();
    const Collected r =
        run_sh(c.script, {.new_process_group = true}, c.collect, ChildWait::within(c.limit, {}));
    // Without end, by a margin no loaded machine crosses.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    const pid_t writer = std::atoi(r.err.c_str());
    ASSERT_GT(writer, 0) << r.err;
    EXPECT_EQ(r.timed_out, c.timed_out);
    EXPECT_LE(r.out.size(), kKeep);
    EXPECT_LE(r.err.size(), kKeep);
    EXPECT_GT(r.dropped, 0u);
    if (c.collect.end_group_at_exit) {
      EXPECT_EQ(told, r.out.size() + r.err.size() + r.dropped);
    }
    // The group ended with the run: nothing it left behind writes on.
    EXPECT_TRUE(test::eventually([&] { return test::process_gone(writer); }));
    ::kill(writer, SIGKILL);
  }
}

TEST(Spawn, CancellationEndsTheRunPromptly) {
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  const Collected r = run_sh("sleep 600", {.new_process_group = true}, {},
                             test::helper_limit(600s, stop.get_token()));
  EXPECT_TRUE(r.cancelled);
  // Ten minutes without the cancel; a bound no loaded machine reaches.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

  // A token stopped before the spawn still spawns, then stops at once.
  std::stop_source early;
  early.request_stop();
  auto child = Child::spawn({.program = "sleep", .args = {"30"}, .new_process_group = true},
                            test::helper_limit());
  ASSERT_TRUE(child.ok());
  ChildPump pump(*child, early.get_token());
  EXPECT_EQ(pump.next(kNoDeadline).kind, PumpEvent::Kind::kStopped);
  const Child::Ended ended = child->end();
  ASSERT_TRUE(ended.status.has_value());
  EXPECT_TRUE(ended.status->signal().has_value());
}

// Kills that never land: a child stuck in the kernel, as its owner sees it.
class SwallowedKills : public ChildOps {
 public:
  int kill(pid_t, int) override { return 0; }
};

// A start whose exec never answers (its program, its folder or a PATH entry
// on a mount that stops answering) ends at its deadline or at its stop,
// the child ended and reaped; it never holds the child table, whose stop
// ends the child at once.
TEST(Spawn, AStartWhoseExecNeverAnswersEndsAtItsBounds) {
  test::FailingChildOps ops;
  ops.exec_never_answers = true;
  // kStopBefore: the stop had fired before the start began (it still
  // waits kCancelledStartGrace for the exec, then ends it as cancelled).
  enum class Cut { kDeadline, kStop, kTableStop, kStopBefore };
  for (const Cut cut : {Cut::kDeadline, Cut::kStop, Cut::kTableStop, Cut::kStopBefore}) {
    SCOPED_TRACE(static_cast<int>(cut));
    ChildTable table;
    std::stop_source stop;
    if (cut == Cut::kStopBefore) stop.request_stop();
    const auto begun = std::chrono::steady_clock::now();
    std::jthread cutter([&] {
      // Once the child is in the table: its start is under way.
      if (!test::eventually([&] { return table.size() == 1; })) return;
      if (cut == Cut::kStop) stop.request_stop();
      if (cut == Cut::kTableStop) {
        EXPECT_EQ(table.end_all(30s), 0u);
      }
    });
    const WaitBounds bounds = cut == Cut::kDeadline ? WaitBounds::within(500ms, stop.get_token())
                                                    : WaitBounds(kNoDeadline, stop.get_token());
    auto started = Child::spawn(
        {.program = "sh", .args = {"-c", "exit 0"}, .ops = &ops, .children = &table}, bounds);
    // Without a bound: never. A margin no loaded machine crosses.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 60s);
    cutter.join();
    if (cut == Cut::kTableStop) {
      // Killed by the table's stop before its exec: what it was sent.
      if (started.ok()) {
        auto status = started->wait(test::helper_limit());
        ASSERT_TRUE(status.ok());
        EXPECT_EQ(status->signal(), SIGKILL);
      }
    } else {
      ASSERT_FALSE(started.ok());
      EXPECT_EQ(started.error().code, cut == Cut::kDeadline ? ETIMEDOUT : ECANCELED);
    }
    if (cut == Cut::kStopBefore) {
      EXPECT_GE(std::chrono::steady_clock::now() - begun, kCancelledStartGrace);
    }
    EXPECT_TRUE(test::eventually([&] { return table.size() == 0; }));
  }
}

// A child held before its exec until the test lets it go, whose kills never
// land: its start is cut at its bound and its caller returns while it is
// still there. Once let go it checks, in the child, every word it was given
// (ASan finds any freed), then execs.
class HeldBeforeExec : public ChildOps {
 public:
  int kill(pid_t, int) override { return 0; }
  int execve(const char* path, char* const argv[], char* const envp[]) override {
    // Only calls that succeed: the child may share this process's memory,
    // and the errno of the thread that started it.
    const timespec pause{0, 10'000'000};
    for (int i = 0; !released.load(); ++i) {
      if (i == 6000) ::_exit(126);  // never let go: gives up after a minute
      ::nanosleep(&pause, nullptr);
    }
    std::size_t words = 0;
    for (char* const* word = argv; *word != nullptr; ++word) words += std::strlen(*word) + 1;
    if (words == 0) ::_exit(125);
    return ChildOps::execve(path, argv, envp);
  }

  std::atomic<bool> released{false};
};

// What a child reads before its exec outlives a caller that returned at its
// bound: let go later, it execs the program asked for with the words asked
// for, whatever this process has since done with its memory.
TEST(Spawn, AChildLeftBeforeItsExecStartsWhatItWasAskedWhenLetGo) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "under the thread sanitizer every child is forked: one held before its exec "
                  "has its own copy of what would let it go";
#endif
  test::TempDir dir;
  const std::string out = (dir.path() / "out").string();
  static HeldBeforeExec* const ops = new HeldBeforeExec();  // outlives the child
  std::weak_ptr<LiveChild> left;
  {
    const std::vector<std::string> words = {"first word", std::string(300, 'w'), "", "last"};
    SpawnOptions options{.program = "sh"};
    options.args = {"-c", "printf '%s\\n' \"$@\" > \"$0.part\" && /bin/mv \"$0.part\" \"$0\"", out};
    options.args.insert(options.args.end(), words.begin(), words.end());
    options.ops = ops;
    options.left_at_failed_start = &left;
    auto started = Child::spawn(options, WaitBounds::within(300ms, {}));
    EXPECT_EQ(started.ok() ? 0 : started.error().code, ETIMEDOUT);
  }
  EXPECT_FALSE(left.expired());  // not ended: handed to the reaper
  // The memory the start freed is taken again and written over.
  std::vector<std::vector<char*>> churn;
  std::vector<std::string> text;
  for (int i = 0; i < 2000; ++i) {
    churn.emplace_back(static_cast<std::size_t>(i % 16 + 1), reinterpret_cast<char*>(0x10));
    text.emplace_back(static_cast<std::size_t>(i % 400 + 1), 'x');
  }
  ops->released.store(true);
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(out); }));
  std::ifstream in(out);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "first word\n" + std::string(300, 'w') + "\n\nlast\n");
  EXPECT_TRUE(test::eventually([&] { return left.expired(); }));  // reaped once it ended
}

// The same on a mount that never answers: the program on it, and a PATH
// entry on it reached before the name is found (or never found), end the
// start and the search at their bounds.
TEST(Spawn, AStartAndASearchOnADeadMountEndAtTheirBounds) {
  test::TempDir dir;
  test::DeadMount dead(dir.path() / "dead");
  if (!dead.mounted()) GTEST_SKIP() << dead.why_not();
  const std::string at = dead.path().string();
  struct Case {
    const char* name;
    SpawnOptions options;
  };
  const Case cases[] = {
      {"a program on it", {.program = at + "/p"}},
      {"a name not found before it",
       {.program = "tessaron-no-such-program-q7", .env = {{"PATH", "/bin:/usr/bin:" + at}}}},
      {"a folder on it", {.program = "/bin/true", .cwd = at}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildTable table;
    SpawnOptions options = c.options;
    options.children = &table;
    const auto begun = std::chrono::steady_clock::now();
    auto started = Child::spawn(options, WaitBounds::within(500ms, {}));
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 60s);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().code, ETIMEDOUT);
    EXPECT_TRUE(test::eventually([&] { return table.size() == 0; }));
  }
  const auto begun = std::chrono::steady_clock::now();
  auto found =
      find_executable("tessaron-no-such-program-q7", "/bin:" + at, WaitBounds::within(300ms, {}));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 60s);
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error(), StepEnd::TimedOut);
  dead.release();
}

// A name is looked up on PATH by the child, within the start's bounds: a
// file found nowhere is ENOENT, as before the start; what is no program
// (a folder, a file without the x bit) is passed over.
TEST(Spawn, APathSearchFindsTheFirstProgramOrNone) {
  test::TempDir dir;
  const auto bin = dir.path() / "bin";
  std::filesystem::create_directories(bin / "prog");  // a folder of that name first
  const auto plain = dir.path() / "plain";
  std::filesystem::create_directories(plain);
  std::ofstream(plain / "prog") << "#!/bin/sh\necho plain\n";  // no x bit
  const auto real = dir.path() / "real";
  std::filesystem::create_directories(real);
  std::ofstream(real / "prog") << "#!/bin/sh\necho real\n";
  ::chmod((real / "prog").c_str(), 0755);
  const std::string path = bin.string() + ":" + plain.string() + ":" + real.string();
  Collected found = run_sh("exec prog", {.env = {{"PATH", path + ":/bin:/usr/bin"}}});
  EXPECT_EQ(found.out, "real\n");
  auto direct = run_and_collect({.program = "prog", .env = {{"PATH", path}}}, test::helper_limit());
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(direct->out, "real\n");
  auto none = Child::spawn({.program = "tessaron-no-such-program-q7", .env = {{"PATH", path}}},
                           test::helper_limit());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().code, ENOENT);
  // With a descriptor handed on as 3 (what the report of the start must
  // never be replaced by), and with 3 free for a pipe to take.
  const int three_was_free = ::fcntl(3, F_GETFD) < 0;
  const int opened = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(opened, 0);
  const int passed = ::fcntl(opened, F_DUPFD_CLOEXEC, 50);
  ::close(opened);
  ASSERT_GE(passed, 0);
  auto missing = Child::spawn({.program = "/nonexistent/tessaron-q7", .passed_fd = passed},
                              test::helper_limit());
  ::close(passed);
  ASSERT_FALSE(missing.ok()) << "3 free before: " << three_was_free;
  EXPECT_EQ(missing.error().code, ENOENT);
}

// find_executable answers as it did on ordinary PATHs, and at its bounds
// when a file's check never answers (a PATH entry on a dead mount).
TEST(Spawn, FindExecutableAnswersWithinItsBounds) {
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/bin:/usr/bin";
  auto sh = find_executable("sh", path, test::helper_limit());
  ASSERT_TRUE(sh.ok());
  ASSERT_TRUE(sh->has_value());
  EXPECT_EQ(std::filesystem::path(**sh).filename(), "sh");
  auto none = find_executable("tessaron-no-such-program-q7", path, test::helper_limit());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto slash = find_executable("/bin/sh", "", test::helper_limit());
  ASSERT_TRUE(slash.ok());
  EXPECT_EQ(slash->value_or(""), "/bin/sh");

  // The check of the dead entry blocks until the test lets it go.
  auto released = std::make_shared<std::promise<void>>();
  std::shared_future<void> release = released->get_future().share();
  const ProgramCheck dead = [release](const std::string& file) {
    if (file.starts_with("/dead/")) release.wait();
    return ::access(file.c_str(), X_OK) == 0;
  };
  struct Case {
    const char* name;
    const char* program;
    bool stop;
    StepEnd end;
  };
  for (const Case& c : {Case{"deadline", "tessaron-no-such-program-q7", false, StepEnd::TimedOut},
                        Case{"stop", "sh", true, StepEnd::Cancelled}}) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    std::jthread canceller([&] {
      if (c.stop) {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
      }
    });
    const auto begun = std::chrono::steady_clock::now();
    auto found = find_executable(
        c.program, "/dead/bin:" + path,
        c.stop ? WaitBounds(kNoDeadline, stop.get_token()) : WaitBounds::within(300ms, {}), {},
        dead);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 60s);
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error(), c.end);
  }
  released->set_value();
}

// A wait ends at its deadline or its stop with the child still owned; the
// end of a child waits its grace after the kill, no longer, and hands one
// that did not die to the reaper, named; so does the destructor.
TEST(Spawn, AWaitEndsAtItsBoundsAndAnEndAtItsGrace) {
  {
    SCOPED_TRACE("deadline, then stop");
    auto child = Child::spawn({.program = "sleep", .args = {"600"}, .new_process_group = true},
                              test::helper_limit());
    ASSERT_TRUE(child.ok());
    auto late = child->wait(ChildWait::within(50ms, {}));
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().code, ETIMEDOUT);
    std::stop_source stop;
    stop.request_stop();
    auto stopped = child->wait(ChildWait(kNoDeadline, stop.get_token()));
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().code, ECANCELED);
    EXPECT_FALSE(child->reaped());
    const Child::Ended ended = child->end();
    ASSERT_TRUE(ended.status.has_value());
    EXPECT_TRUE(ended.status->signal().has_value());
  }
  for (const bool dropped : {false, true}) {
    SCOPED_TRACE(dropped ? "dropped" : "ended");
    SwallowedKills ops;
    std::optional<Child> child;
    {
      auto spawned =
          Child::spawn({.program = "sleep", .args = {"600"}, .ops = &ops}, test::helper_limit());
      ASSERT_TRUE(spawned.ok());
      child.emplace(std::move(*spawned));
    }
    const pid_t pid = child->pid();
    const std::weak_ptr<LiveChild> record = child->record();
    const auto start = std::chrono::steady_clock::now();
    if (dropped) {
      child.reset();
    } else {
      const Child::Ended ended = child->end(100ms);
      EXPECT_TRUE(ended.unreaped());
      EXPECT_TRUE(still_unreaped(ended.left));
    }
    // Ten minutes without the grace; a margin no loaded machine crosses.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_TRUE(still_unreaped(record));
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(test::eventually([pid] { return test::process_reaped(pid); }));
    EXPECT_FALSE(still_unreaped(record));
  }
}

TEST(Spawn, PumpReportsOutputThenExitThenDone) {
  auto child = Child::spawn({.program = "sh", .args = {"-c", "printf out; printf err >&2"}},
                            test::helper_limit());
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
  auto status = child->wait(test::helper_limit());
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status->success());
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
        Child::spawn({.program = "sh", .args = {"-c", c.script}, .stdin_mode = StdinMode::kPipe},
                     test::helper_limit());
    ASSERT_TRUE(child.ok()) << c.name;
    ChildPump pump(*child, {}, std::string(1 << 20, 'x'));
    for (int guard = 0; guard < 1000; ++guard) {
      const PumpEvent ev = pump.next(std::chrono::steady_clock::now() + 5s);
      if (ev.kind == PumpEvent::Kind::kDone || ev.kind == PumpEvent::Kind::kDeadline) break;
    }
    EXPECT_EQ(pump.stdin_error(), c.error) << c.name;
    auto status = child->wait(test::helper_limit());
    ASSERT_TRUE(status.ok()) << c.name;
    EXPECT_TRUE(status->success()) << c.name;
  }
}

TEST(Spawn, DroppedAndDetachedChildrenAreReaped) {
  pid_t dropped_pid = -1;
  {
    auto child = Child::spawn({.program = "sleep", .args = {"30"}, .new_process_group = true},
                              test::helper_limit());
    ASSERT_TRUE(child.ok());
    dropped_pid = child->pid();
  }
  EXPECT_EQ(::kill(dropped_pid, 0), -1) << "a dropped child was neither killed nor reaped";

  auto child = Child::spawn({.program = "true"}, test::helper_limit());
  ASSERT_TRUE(child.ok());
  const pid_t pid = child->pid();
  child->detach();
  EXPECT_TRUE(test::eventually([pid] { return test::process_reaped(pid); }))
      << "the reaper did not reap a detached child";
}

// The pump's events of one child up to kDone, or up to the first
// kWaitFailed (checked to repeat), with a deadline far beyond any need.
struct PumpRecord {
  std::string out;
  std::string err;
  std::vector<PumpEvent::Kind> failures;  // the failed kinds, in order
  std::vector<int> errors;
  bool exited = false;
  bool done = false;
};

PumpRecord pump_all(Child& child) {
  using Kind = PumpEvent::Kind;
  PumpRecord record;
  ChildPump pump(child, {});
  const auto deadline = std::chrono::steady_clock::now() + 600s;
  for (int guard = 0; guard < 10000; ++guard) {
    const PumpEvent ev = pump.next(deadline);
    if (ev.kind == Kind::kStdout) record.out += ev.data;
    if (ev.kind == Kind::kStderr) record.err += ev.data;
    if (ev.kind == Kind::kExited) record.exited = true;
    if (ev.kind == Kind::kStdoutFailed || ev.kind == Kind::kStderrFailed ||
        ev.kind == Kind::kWaitFailed) {
      record.failures.push_back(ev.kind);
      record.errors.push_back(ev.error.code);
    }
    if (ev.kind == Kind::kWaitFailed) {
      const PumpEvent again = pump.next(deadline);
      EXPECT_EQ(again.kind, Kind::kWaitFailed);
      EXPECT_EQ(again.error.code, ev.error.code);
      break;
    }
    if (ev.kind == Kind::kDone) {
      record.done = true;
      break;
    }
    if (ev.kind == Kind::kDeadline) break;
  }
  return record;
}

Result<Child, SpawnError> spawn_sh(const std::string& script, ChildOps& ops) {
  return Child::spawn({.program = "sh", .args = {"-c", script}, .ops = &ops}, test::helper_limit());
}

TEST(Spawn, PumpReportsFailedReadsAndGoesOnWithTheRest) {
  using Kind = PumpEvent::Kind;
  const std::string marker(test::FailingChildOps::kFailMarker);
  struct Case {
    const char* name;
    std::string script;
    std::vector<Kind> failures;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {"standard output",
       "printf '" + marker + "'; sleep 0.1; printf err >&2",
       {Kind::kStdoutFailed},
       "",
       "err"},
      {"standard error",
       "printf '" + marker + "' >&2; sleep 0.1; printf out",
       {Kind::kStderrFailed},
       "out",
       ""},
      {"both",
       "printf '" + marker + "'; printf '" + marker + "' >&2",
       {Kind::kStdoutFailed, Kind::kStderrFailed},
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FailingChildOps ops;
    ops.read_error = EIO;
    auto child = spawn_sh(c.script, ops);
    ASSERT_TRUE(child.ok());
    PumpRecord r = pump_all(*child);
    std::sort(r.failures.begin(), r.failures.end());
    EXPECT_EQ(r.failures, c.failures);
    for (int error : r.errors) EXPECT_EQ(error, EIO);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.exited);
    EXPECT_TRUE(r.done);
  }

  // A run that collects fails with the read's error.
  test::FailingChildOps ops;
  ops.read_error = EIO;
  auto collected = run_and_collect(
      {.program = "sh", .args = {"-c", "echo partial; printf '" + marker + "'"}, .ops = &ops},
      test::helper_limit());
  ASSERT_FALSE(collected.ok());
  EXPECT_EQ(collected.error().message(), "Input/output error");
}

TEST(Spawn, InterruptedReadsAndPollsAreRetried) {
  for (int error : {EINTR, EAGAIN}) {
    SCOPED_TRACE(error);
    test::FailingChildOps ops;
    ops.interrupted_reads = 3;
    ops.interrupt_error = error;
    ops.poll_failures = 3;
    ops.poll_error = error;
    auto child = spawn_sh("printf out; printf err >&2", ops);
    ASSERT_TRUE(child.ok());
    const PumpRecord r = pump_all(*child);
    EXPECT_TRUE(r.failures.empty());
    EXPECT_EQ(r.out, "out");
    EXPECT_EQ(r.err, "err");
    EXPECT_TRUE(r.done);
  }
}

TEST(Spawn, WaitFailuresAreReportedNotTimedOut) {
  using Kinds = std::vector<PumpEvent::Kind>;
  {
    SCOPED_TRACE("poll fails");
    test::FailingChildOps ops;
    ops.poll_failures = -1;
    ops.poll_error = EINVAL;
    auto child = spawn_sh("sleep 30", ops);
    ASSERT_TRUE(child.ok());
    const PumpRecord r = pump_all(*child);
    EXPECT_EQ(r.failures, Kinds{PumpEvent::Kind::kWaitFailed});
    EXPECT_EQ(r.errors, std::vector<int>{EINVAL});
    // Still ours: ended and reaped (the exit is seen, not polled for).
    ops.poll_failures = 0;
    const Child::Ended ended = child->end();
    ASSERT_TRUE(ended.status.has_value());
    EXPECT_EQ(ended.status->signal(), SIGKILL);
  }
  {
    SCOPED_TRACE("the exit check fails");
    test::FailingChildOps ops;
    ops.waitid_error = ECHILD;
    auto child = spawn_sh("exit 0", ops);
    ASSERT_TRUE(child.ok());
    const PumpRecord r = pump_all(*child);
    EXPECT_EQ(r.failures, Kinds{PumpEvent::Kind::kWaitFailed});
    EXPECT_EQ(r.errors, std::vector<int>{ECHILD});
    // Not a loop of polls until the deadline: the failure ends it at once.
    EXPECT_LT(ops.polls.load(), 10);
    // Given up: never signalled, and every wait gives the same error.
    EXPECT_FALSE(child->signal_child(SIGKILL));
    for (int i = 0; i < 2; ++i) {
      auto status = child->wait(test::helper_limit());
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().message(), "No child processes");
    }
  }
}

TEST(Spawn, AFailedWaitIsAnErrorNeverASuccess) {
  test::FailingChildOps ops;
  ops.waitpid_error = ECHILD;
  auto child =
      Child::spawn({.program = "sh", .args = {"-c", "exit 3"}, .ops = &ops}, test::helper_limit());
  ASSERT_TRUE(child.ok());
  for (int i = 0; i < 2; ++i) {
    auto status = child->wait(test::helper_limit());
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().code, ECHILD);
  }
  EXPECT_FALSE(child->signal_child(SIGKILL));
  EXPECT_FALSE(child->end().status.has_value());

  auto collected = run_and_collect({.program = "true", .ops = &ops}, test::helper_limit());
  ASSERT_FALSE(collected.ok());
  EXPECT_EQ(collected.error().message(), "No child processes");
}

}  // namespace spawn_test
}  // namespace tessaron::base
