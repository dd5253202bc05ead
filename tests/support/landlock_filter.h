#pragma once

// A process whose kernel answers some calls as another kernel or a
// container would: installed once, for every thread of the process, and
// never lifted (run it in a child of its own: a re-launched test binary or
// a forked child).

#include <optional>
#include <string>

namespace tessaron::test {

// Answers the Landlock calls as `how` says: "enosys" all three with ENOSYS
// (a kernel without it), "eperm" all three with EPERM (a container's
// default filter), "restrict" only landlock_restrict_self with EPERM.
// Where the filter cannot be installed here, why.
std::optional<std::string> refuse_landlock(const std::string& how);

// Answers every clone() that asks for a pidfd (CLONE_PIDFD) with `error`
// (an older kernel's EINVAL or ENOSYS, a filter's EPERM); every other clone
// and every clone3 (threads) is let through. Where it cannot be installed
// here, why.
std::optional<std::string> refuse_clone_with_pidfd(int error);

// Answers as a kernel before 5.2 under a filter does: pidfd_open,
// pidfd_send_signal, clone3 and close_range ENOSYS, a clone that asks for a
// pidfd EINVAL. Where it cannot be installed here, why.
std::optional<std::string> answer_without_process_descriptors();

}  // namespace tessaron::test
