// The `tessaron` executable.

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <optional>
#include <span>

#include "base/background_threads.h"
#include "base/descriptor_budget.h"
#include "base/inherited_signals.h"
#include "base/standard_descriptors.h"
#include "base/termination_signals.h"
#include "cli/agent_commands.h"
#include "cli/app.h"
#include "cli/config_commands.h"
#include "cli/console.h"
#include "cli/oneshot.h"
#include "cli/session_commands.h"
#include "cli/skills_commands.h"
#include "core/dispatch.h"
#include "core/stdio/runtime.h"
#include "tools/process/runtime_detect.h"

namespace {

using namespace tessaron;

// The command groups, in the order the root's help lists them.
constexpr std::array<cli::CommandGroup, 4> kGroups{{{"config", &cli::add_config_commands},
                                                    {"session", &cli::add_session_commands},
                                                    {"skills", &cli::add_skills_commands},
                                                    {"agent", &cli::add_agent_commands}}};

// From here on an interrupt, termination or hang-up signal waits for the
// watch thread, which ends the children first and then the process by that
// signal (under stdio a SIGTERM takes the orderly stop). Called before the
// work that may start threads or children does, so every thread inherits
// the blocked signals.
void take_termination_signals() {
  base::block_termination_signals();
  base::start_termination_watch();
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// The sanitized build only: the tests start this program well over a
// thousand times, and registering its globals with AddressSanitizer was
// three quarters of each start (0.26 s of CPU against 0.07 s). The same
// code is checked for overflows of globals where the test programs run it
// in their own processes; ASAN_OPTIONS=report_globals=1 turns the check on
// here too.
extern "C" const char* __asan_default_options() { return "report_globals=0"; }
#endif

int main(int argc, char** argv) {
  // First of all: a descriptor 0, 1 or 2 the program was started without is
  // taken by /dev/null, so no file opened later gets its number and has
  // standard output or error written into it.
  base::open_standard_descriptors();
  // Whatever the parent left: SIGCHLD at its default (an ignored one makes
  // the kernel reap every child before any wait finds it) and no signal
  // blocked.
  base::reset_inherited_signals();
  // A reader that went away turns writes into EPIPE errors, which the
  // commands report; child processes get the default back from the spawner.
  ::signal(SIGPIPE, SIG_IGN);
  // A write past the file-size limit (`ulimit -f`) fails with EFBIG, which
  // the writer answers, instead of ending the whole server; child processes
  // get the default back from the spawner.
  ::signal(SIGXFSZ, SIG_IGN);
  // As many descriptors as the hard limit allows: a rollback or a walk holds
  // more at once where more are free. The programs it starts get back the
  // limit it was started with.
  base::raise_descriptor_limit();

  cli::Console& console = cli::process_console();
  cli::OneShot oneshot(&core::handle, core::stdio::process_agent_handler(), console);
  // What only some commands need is set up for those alone: the signal
  // watch and the WARNs about the user's own files (the only log lines a
  // one-shot command shows) for a request that may start children or reach
  // those files. `version`, `ping`, help and usage errors start nothing and
  // keep the default dispositions: a signal ends them at once.
  oneshot.prepare_requests_with([] {
    take_termination_signals();
    cli::show_user_file_warnings();
  });
  // Threads that outlive the server (the checkpoint clean-up) stay with the
  // process until _exit.
  std::optional<core::stdio::StdioLeftovers> leftovers;
  const cli::CommandLineSetup setup{&oneshot,
                                    [&leftovers] {
                                      take_termination_signals();
                                      try {
                                        leftovers.emplace(core::stdio::run_stdio());
                                      } catch (...) {
                                        // The server took its stop on the
                                        // way out; it could not go on.
                                        return cli::kExitFailure;
                                      }
                                      return leftovers->status;
                                    },
                                    kGroups, /*leave_tree_at_exit=*/true};
  const int status = cli::run_command_line(
      std::span<const char* const>(argv, static_cast<std::size_t>(argc)), setup, console);
  // Request threads that were abandoned may still run: end the process here
  // instead of returning into static destructors under them. The deletion
  // passes stop at their next tombstone, and a deletion's processor after
  // its first advance, whose wait for a lock a peer holds the stop cuts
  // short (the deletions are crash-safe and any later pass resumes them);
  // both are joined, so a one-shot `session delete` has carried its deletion
  // as far as it goes without waiting and leaves no temporary of its
  // writes; other background work that has finished is joined too, and
  // none is left behind unjoined.
  core::end_store_passes();
  // A one-shot command's runtime probes still running end here, and their
  // rounds' threads are joined (the server's stop has done so already).
  tools::process::DetectedRuntimes::end_rounds();
  base::BackgroundThreads::join_finished_everywhere();
  std::fflush(nullptr);
  // A stop that a SIGTERM asked for ends by that signal.
  base::end_if_signalled();
  ::_exit(status);
}
