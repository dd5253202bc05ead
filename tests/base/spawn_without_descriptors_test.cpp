// Starts where the kernel gives no process descriptor: a clone asked for one
// refused (a kernel or a filter: EINVAL, ENOSYS, EPERM) or made without
// writing one (a kernel before 5.2 ignores CLONE_PIDFD), and pidfd_open
// refused (before 5.3: ENOSYS; a filter: EPERM). The child's end is then
// watched by its id, and every answer, bound and stop holds as with a
// descriptor.

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <stop_token>
#include <string>

#include "base/spawn.h"
#include "support/child_limit.h"
#include "support/eventually.h"
#include "support/process_gone.h"

namespace tessaron::base {
namespace {

using namespace std::chrono_literals;

// The start's seam as such a kernel answers it.
class NoProcessDescriptors : public ChildOps {
 public:
  // `refused`: what a clone asked for a descriptor answers; 0: it makes
  // the child and writes no descriptor. `open_error`: pidfd_open's answer.
  // `sharing_refused`: every clone is refused so (the start forks).
  NoProcessDescriptors(int refused, int open_error, bool sharing_refused = false)
      : refused_(refused), open_error_(open_error), sharing_refused_(sharing_refused) {}

  pid_t clone(int (*entry)(void*), void* stack, int flags, void* arg, int* pidfd,
              pid_t* child_tid) override {
    if (((flags & CLONE_PIDFD) != 0 || sharing_refused_) && refused_ != 0) {
      errno = refused_;
      return -1;
    }
    return ChildOps::clone(entry, stack, flags & ~CLONE_PIDFD, arg, pidfd, child_tid);
  }
  int pidfd_open(pid_t) override {
    ++asked;
    errno = open_error_;
    return -1;
  }
  int poll(pollfd* fds, nfds_t count, int timeout_ms) override {
    if (std::stop_source* stop = stop_at_poll.exchange(nullptr)) stop->request_stop();
    return ChildOps::poll(fds, count, timeout_ms);
  }

  std::atomic<int> asked{0};
  // Requested at the next poll: a cancel at the moment the run waits.
  std::atomic<std::stop_source*> stop_at_poll{nullptr};

 private:
  const int refused_;
  const int open_error_;
  const bool sharing_refused_;
};

struct Kernel {
  const char* name;
  int refused;
  int open_error;
  bool sharing_refused = false;
};

constexpr Kernel kKernels[] = {
    {"clone refused EINVAL, pidfd_open ENOSYS (a kernel before 5.2 under a filter)", EINVAL,
     ENOSYS},
    {"clone refused ENOSYS, pidfd_open ENOSYS", ENOSYS, ENOSYS},
    {"clone refused EPERM, pidfd_open EPERM (a container's filter)", EPERM, EPERM},
    {"no descriptor written, pidfd_open ENOSYS (a kernel before 5.2)", 0, ENOSYS},
    {"no descriptor written, pidfd_open EPERM", 0, EPERM},
    {"every clone refused EPERM, so forked; pidfd_open ENOSYS", EPERM, ENOSYS, true},
};

Result<Collected, SpawnError> run_sh(ChildOps& ops, const std::string& script,
                                     const ChildWait& bounds, ChildTable* table = nullptr) {
  SpawnOptions options{.program = "sh", .args = {"-c", script}, .new_process_group = true};
  options.ops = &ops;
  if (table != nullptr) options.children = table;
  return run_and_collect(options, bounds);
}

TEST(SpawnWithoutDescriptors, AnswersAsWithADescriptor) {
  for (const Kernel& kernel : kKernels) {
    SCOPED_TRACE(kernel.name);
    NoProcessDescriptors ops(kernel.refused, kernel.open_error, kernel.sharing_refused);
    auto ran = run_sh(ops, "echo hi; echo err >&2; exit 3", test::helper_limit());
    ASSERT_TRUE(ran.ok()) << ran.error().message();
    EXPECT_EQ(ran->out, "hi\n");
    EXPECT_EQ(ran->err, "err\n");
    EXPECT_EQ(ran->status.code(), 3);
    EXPECT_GT(ops.asked.load(), 0) << "the start had a descriptor after all";

    // A wait alone, with no pipe to wake it: the exit is seen by the id.
    SpawnOptions quiet{.program = "sh",
                       .args = {"-c", "exit 5"},
                       .stdout_mode = OutputMode::kNull,
                       .stderr_mode = OutputMode::kNull};
    quiet.ops = &ops;
    auto child = Child::spawn(quiet, test::helper_limit());
    ASSERT_TRUE(child.ok()) << child.error().message();
    auto status = child->wait(test::helper_limit());
    ASSERT_TRUE(status.ok()) << status.error().message();
    EXPECT_EQ(status->code(), 5);

    // An exit already there wins over a deadline already passed, as a
    // readable descriptor does.
    quiet.args = {"-c", "exit 6"};
    auto ended = Child::spawn(quiet, test::helper_limit());
    ASSERT_TRUE(ended.ok()) << ended.error().message();
    const pid_t pid = ended->pid();
    ASSERT_TRUE(test::eventually([pid] { return test::process_gone(pid); }));
    auto late = ended->wait(ChildWait(std::chrono::steady_clock::now(), {}));
    ASSERT_TRUE(late.ok()) << late.error().message();
    EXPECT_EQ(late->code(), 6);
  }
}

TEST(SpawnWithoutDescriptors, TimeOutAndCancelEndTheChildWithItsGroup) {
  for (const Kernel& kernel : kKernels) {
    SCOPED_TRACE(kernel.name);
    NoProcessDescriptors ops(kernel.refused, kernel.open_error, kernel.sharing_refused);
    // Its background job in its group, and TERM ignored: only the kill of
    // the group ends both.
    auto timed =
        run_sh(ops, "trap '' TERM; sleep 600 & echo $!; sleep 600", ChildWait::within(300ms, {}));
    ASSERT_TRUE(timed.ok()) << timed.error().message();
    EXPECT_TRUE(timed->timed_out);
    EXPECT_FALSE(timed->unreaped);
    EXPECT_EQ(timed->status.signal(), SIGKILL);
    if (!timed->out.empty()) {
      const pid_t job = std::stoi(timed->out);
      EXPECT_TRUE(test::eventually([job] { return test::process_gone(job); }));
    }

    std::stop_source stop;
    ops.stop_at_poll = &stop;
    auto cancelled = run_sh(ops, "sleep 600", test::helper_limit(600s, stop.get_token()));
    ASSERT_TRUE(cancelled.ok()) << cancelled.error().message();
    EXPECT_TRUE(cancelled->cancelled);
    EXPECT_FALSE(cancelled->unreaped);
    EXPECT_TRUE(cancelled->status.signal().has_value());  // TERM to the group, then KILL
  }
}

TEST(SpawnWithoutDescriptors, TheStopAndTheReaperLeaveNoChild) {
  for (const Kernel& kernel : kKernels) {
    SCOPED_TRACE(kernel.name);
    NoProcessDescriptors ops(kernel.refused, kernel.open_error, kernel.sharing_refused);
    ChildTable table;
    SpawnOptions held{.program = "sh",
                      .args = {"-c", "sleep 600 & sleep 600"},
                      .new_process_group = true,
                      .stdout_mode = OutputMode::kNull,
                      .stderr_mode = OutputMode::kNull};
    held.ops = &ops;
    held.children = &table;
    auto child = Child::spawn(held, test::helper_limit());
    ASSERT_TRUE(child.ok()) << child.error().message();

    // Handed to the reaper, which sees its end by its id: `cat` ends once
    // its input closes with the detach.
    SpawnOptions reading{.program = "cat",
                         .stdin_mode = StdinMode::kPipe,
                         .stdout_mode = OutputMode::kNull,
                         .stderr_mode = OutputMode::kNull};
    reading.ops = &ops;
    reading.children = &table;
    auto detached = Child::spawn(reading, test::helper_limit());
    ASSERT_TRUE(detached.ok()) << detached.error().message();
    const std::weak_ptr<LiveChild> record = detached->record();
    detached->detach();
    EXPECT_TRUE(test::eventually([&] { return !still_unreaped(record); }));

    EXPECT_EQ(table.end_all(10s), 0u);
    EXPECT_EQ(table.size(), 0u);
    auto status = child->wait(test::helper_limit());
    ASSERT_TRUE(status.ok()) << status.error().message();
    EXPECT_TRUE(status->signal().has_value());  // the stop's TERM or KILL
    EXPECT_FALSE(table.admit().has_value());
  }
}

}  // namespace
}  // namespace tessaron::base
