#pragma once

// How many descriptors a step may hold at once. A step that keeps a
// descriptor per folder or per file (a rollback's groups and held folders,
// a walk that holds each level) sizes what it holds from the descriptors
// free in this process when it starts, never from a fixed number or from
// the limit alone: a user's shell may give 1,024 descriptors or fewer, and
// the process holds some already (its log, locks, held folders, another
// request's pipes).
//
// The process may raise its own soft limit to the hard one at start
// (raise_descriptor_limit); the children it starts get back the limit it
// was started with (limit_for_children), as many runtimes do, since some
// programs cannot use descriptors numbered past 1,023 (select).

#include <sys/resource.h>

#include <cstddef>
#include <optional>

namespace tessaron::base {

// The descriptors this process may still open now: its soft limit
// (RLIMIT_NOFILE) less the descriptors open. Those are counted in the
// kernel's own table of them (open_descriptor_count, path_resolution.h);
// where that is not to be had (no /proc, or not the kernel's), each number
// below the limit is asked (poll, which answers POLLNVAL for a closed one),
// at most kNumbersAsked of them: above that every number is taken as open,
// so the answer is never more than is free. 0 where nothing is free or the
// count cannot be made. Thread-safe; another thread may open or close
// descriptors meanwhile, which is why a holder takes only a share of it
// (descriptors_to_hold).
std::size_t free_descriptors();

// How many numbers free_descriptors asks at most where the table cannot be
// listed.
inline constexpr std::size_t kNumbersAsked = 65536;

// How many descriptors one step may hold at once: half of those free now
// (free_descriptors), the rest left for the descriptors the step opens for
// a moment and for the process's other requests. At least 1: a step that
// holds one at a time still does its work, or fails with the system's
// reason where no descriptor is free at all.
std::size_t descriptors_to_hold();

// Raises the soft limit on descriptors to the hard one, once, first thing
// in main, and keeps the limit found for the children (limit_for_children).
// Nothing where the soft limit is already the hard one, or where it cannot
// be raised. Not thread-safe: before any other thread starts.
void raise_descriptor_limit();

// The limit on descriptors this process was started with, where
// raise_descriptor_limit changed it: a child gets it back before its
// program starts. Nullopt where the limit was not changed. Thread-safe.
std::optional<struct rlimit> limit_for_children();

}  // namespace tessaron::base
