/*
 * Two independent calls, neither checked: one installs a flagless default SIGCHLD action, the
 * other replaces the calling thread's whole mask.
 */
#include "base/inherited_signals.h"

#include <signal.h>

namespace tessaron::base {

void reset_inherited_signals() {
  struct sigaction child_default {};
  child_default.sa_handler = SIG_DFL;
  sigemptyset(&child_default.sa_mask);
  child_default.sa_flags = 0;
  ::sigaction(SIGCHLD, &child_default, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace tessaron::base
