#pragma once

// A directory of compiled zone files (the system's is /usr/share/zoneinfo),
// looked up by zone name.
//
// The list of names is made by walking the directory, once, by the first call
// that needs it; a name is the file's path below the directory with '/'
// between the parts ("America/New_York", "UTC"; links count as their own
// names). Left out: the "posix" and "right" trees, anything hidden, and the
// data files that are not zones (zone.tab, zone1970.tab, iso3166.tab,
// tzdata.zi, leapseconds, leap-seconds.list, +VERSION, posixrules,
// localtime). A caller's text is only ever compared with the listed names,
// never opened as a path.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "temporal/tzif.h"

namespace tessaron::temporal {

class ZoneDirectory {
 public:
  // Reads nothing yet.
  explicit ZoneDirectory(std::filesystem::path root);
  ZoneDirectory(const ZoneDirectory&) = delete;
  ZoneDirectory& operator=(const ZoneDirectory&) = delete;

  // The zone named exactly `name` (case matters). Its file is read on first
  // use and kept for the life of this object (the list bounds how many), so
  // the pointer stays valid as long as the directory does. Errors (the
  // reason only):
  //   "{name} not found in timezone database": not listed, or the listed
  //     file cannot be read or is not a TZif file;
  //   "cannot read timezone database {root}: {system error}": the walk
  //     failed; the next call walks again.
  // Thread-safe; concurrent first callers wait for one walk.
  base::Result<const TzifZone*> find(std::string_view name);

  // Every listed name, sorted; walks the directory if that has not been done
  // yet. Errors as for find. Thread-safe.
  base::Result<std::vector<std::string>> names();

  // How many walks have started: 0 until the first call of find or names,
  // then 1 (more only after a failed walk).
  std::size_t walks() const { return walks_.load(std::memory_order_relaxed); }

 private:
  // Needs mutex_ held.
  base::Result<void> ensure_listed();

  const std::filesystem::path root_;
  std::atomic<std::size_t> walks_{0};
  std::mutex mutex_;
  bool listed_ = false;
  std::set<std::string, std::less<>> names_;
  std::map<std::string, TzifZone, std::less<>> zones_;
};

}  // namespace tessaron::temporal
