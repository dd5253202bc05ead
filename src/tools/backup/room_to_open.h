#pragma once

// A step of a rollback that needs descriptors for a moment (listing the
// turns, reading a manifest, judging a path, opening a copy, writing a
// temporary), tried again within the process's descriptor budget where it
// fails for want of one (base::RoomToOpen): a rollback running beside
// another, or beside requests that hold many descriptors, answers whole at
// its limit instead of failing with "Too many open files".

#include <functional>
#include <utility>

#include "base/descriptor_budget.h"
#include "tools/backup/backup_error.h"

namespace tessaron::tools::backup {

// The errno value a step failed with, where a system call failed (0
// otherwise).
inline int os_error_of(const BackupError& error) {
  return error.kind == BackupErrorKind::kOs ? error.os_error : 0;
}

// Calls `step` (giving a base::Result whose error is a BackupError) again
// while it fails for want of a descriptor, room made first (`let_go` lets
// go of one of the caller's own; base::RoomToOpen). Only for a step that
// changes nothing where it fails, or whose second try finishes what the
// first began. Gives the last try's result.
template <class Step>
auto with_room(Step&& step, const std::function<bool()>& let_go = nullptr) {
  base::RoomToOpen room;
  for (;;) {
    auto result = step();
    if (result || !room.again(os_error_of(result.error()), let_go)) return result;
  }
}

}  // namespace tessaron::tools::backup
