#pragma once

// What a rollback does to each path, judged from the undone turns' manifests
// before anything changes, and where each file it puts back goes. Plain
// data shared by the phases of a rollback.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/descriptor_budget.h"
#include "base/unique_fd.h"
#include "tools/backup/manifest.h"

namespace tessaron::tools::backup {

// What a rollback does to one path: the last step back of it, of all the
// undone turns' changes (newest turn first, each turn's changes last first).
struct Planned {
  ChangeOp op = ChangeOp::kModify;
  std::filesystem::path target;
  std::filesystem::path copy;  // kModify: the saved copy to put back, as errors name it
  std::string copy_below;      // kModify: the same below the session directory
  // kModify: the copy as the plan looked at it (its owner, group and bits,
  // which a file made at its name is recorded to get).
  struct stat copy_looked {};
};

// A file to put back, where it goes.
struct Placed {
  const Planned* planned;
  // Shared by the files of one directory, held through the budget.
  std::shared_ptr<const base::HeldDescriptor> dir;
  dev_t dev;      // the directory's file system
  ino_t dir_ino;  // and the directory
  std::string name;
  std::string relative;  // below the workspace
};

}  // namespace tessaron::tools::backup
