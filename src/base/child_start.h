#pragma once

// Inside the spawner (base/spawn.h): what a child reads from its making to
// its exec, and its side of the start, which makes only system calls.

#include <sys/resource.h>

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/child.h"
#include "base/child_ops.h"
#include "base/unique_fd.h"

namespace tessaron::base {

// The child's side of a start runs in this process's memory until its exec
// (it is made sharing it), beside this process's other threads: it makes
// only system calls, through syscall(2), so that no sanitizer's wrapper and
// no library lock is entered there, and nothing of it is instrumented.
#define TESSARON_CHILD_SIDE __attribute__((no_sanitize_address, no_sanitize_thread, noinline))

// What a child gets before its program starts.
struct ChildSetup {
  int stdin_fd = -1;  // dup2'd to 0, 1 and 2 where set
  int stdout_fd = -1;
  int stderr_fd = -1;
  int passed_fd = -1;  // dup2'd to kPassedDescriptor where set
  int cwd_fd = -1;     // else cwd, where not empty
  const char* cwd = nullptr;
  bool new_process_group = false;
  // The limit on descriptors the program gets, where it differs from ours.
  const struct rlimit* limit = nullptr;
  // Where the errno of the step that failed (its exec, or one before it)
  // goes: a word of this process's memory for a child that shares it, else
  // a pipe (report_fd, closed by a successful exec: O_CLOEXEC).
  std::atomic<int>* failed = nullptr;
  int report_fd = -1;
  // The files tried in order, the first regular, executable one started:
  // the program's name as given, or each entry of PATH joined with it.
  const char* const* candidates = nullptr;
  bool searched = false;  // `candidates` come from PATH: skip what is no program
};

// The stack a child that shares this process's memory runs on until its
// exec: mapped for it, below it a page that faults, and never reused while
// the child may still be on it.
class ChildStack {
 public:
  static constexpr std::size_t kSize = 128 * 1024;

  ChildStack() = default;
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;
  ~ChildStack();

  // Maps it: false where the address space has no room left (the caller
  // then forks instead).
  bool make();

  void* top() const { return static_cast<char*>(base_) + kSize; }

 private:
  void* base_ = nullptr;
};

// The word a child that shares this process's memory is made with
// (CLONE_CHILD_CLEARTID): the kernel writes kLeft and wakes its waiters
// once the child no longer shares it (its exec, or its end). kStopAsked is
// the start's stop, written by its callback to wake the wait.
constexpr int kInMemory = 1;
constexpr int kStopAsked = 2;
constexpr int kLeft = 0;

// What a child reads until its exec, and the word it leaves. Its caller may
// leave at its bounds while the child is still before its exec; the child
// then keeps all of this (its record holds it) until it is reaped.
struct ChildStart {
  std::vector<std::string> words;  // the program's name, then its arguments
  std::vector<std::string> env;
  std::vector<std::string> candidates;
  std::string cwd;
  std::optional<struct rlimit> limit;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::vector<const char*> tried;
  ChildSetup setup;
  ChildOps* ops = nullptr;
  ChildStack stack;
  std::atomic<int> in_memory{kInMemory};
  std::atomic<int> failed{0};
  // The child's ends, closed once it has its own copies.
  UniqueFd report_write;
  UniqueFd stdin_read;
  UniqueFd stdout_write;
  UniqueFd stderr_write;
  UniqueFd passed_copy;

  void close_child_ends() {
    report_write.reset();
    stdin_read.reset();
    stdout_write.reset();
    stderr_write.reset();
    passed_copy.reset();
  }
};
static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);

// The child's side of a start, between its making and its exec. Never
// returns: the program runs, or the errno of the step that failed is told
// (ChildSetup::failed or report_fd) and the child exits with 127.
[[noreturn]] void run_child(const ChildSetup& setup, char* const argv[], char* const envp[],
                            ChildOps& ops);

// The entry of a child made sharing this process's memory: `arg` is its
// ChildStart.
int child_entry(void* arg);

}  // namespace tessaron::base
