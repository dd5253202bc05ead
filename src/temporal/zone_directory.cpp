#include "temporal/zone_directory.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <utility>

#include "base/capped_read.h"

namespace tessaron::temporal {
namespace {

namespace fs = std::filesystem;

// Entries at the top of the directory that are not zones: the copies with
// and without leap seconds, the tables and sources, and the links to the
// machine's own zone and to the default rules.
constexpr std::array<std::string_view, 11> kNotZones = {
    "posix",       "right",    "zone.tab",          "zone1970.tab", "iso3166.tab", "tzdata.zi",
    "leapseconds", "+VERSION", "leap-seconds.list", "posixrules",   "localtime",
};

// The largest zone file is a few KiB; the cap only keeps something else put
// in the directory from being read without end.
constexpr std::size_t kMaxZoneFileBytes = std::size_t{1} << 20;

// A regular file's content (a FIFO never holds the open), or none.
std::optional<std::string> read_zone_file(const fs::path& path) {
  auto content = base::read_regular_file_capped(path, kMaxZoneFileBytes);
  if (!content) return std::nullopt;
  return std::move(*content);
}

}  // namespace

ZoneDirectory::ZoneDirectory(fs::path root) : root_(std::move(root)) {}

base::Result<void> ZoneDirectory::ensure_listed() {
  if (listed_) return {};
  walks_.fetch_add(1, std::memory_order_relaxed);
  std::set<std::string, std::less<>> names;
  std::error_code error;
  for (fs::recursive_directory_iterator
           it(root_, fs::directory_options::skip_permission_denied, error),
       end;
       !error && it != end; it.increment(error)) {
    const std::string file = it->path().filename().string();
    const bool not_zone = it.depth() == 0 && std::ranges::find(kNotZones, file) != kNotZones.end();
    if (file.starts_with('.') || not_zone) {
      it.disable_recursion_pending();
      continue;
    }
    // Links to zone files are names of their own; links to directories are
    // not followed.
    std::error_code type_error;
    if (it->is_regular_file(type_error)) {
      names.insert(it->path().lexically_relative(root_).generic_string());
    }
  }
  if (error) {
    return base::Err("cannot read timezone database " + root_.string() + ": " + error.message());
  }
  names_ = std::move(names);
  listed_ = true;
  return {};
}

base::Result<const TzifZone*> ZoneDirectory::find(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (auto listed = ensure_listed(); !listed) return base::Err(std::move(listed).error());
  const auto not_found = [&] {
    return base::Err(std::string(name) + " not found in timezone database");
  };
  const auto listed_name = names_.find(name);
  if (listed_name == names_.end()) return not_found();
  if (const auto kept = zones_.find(name); kept != zones_.end()) return &kept->second;

  // The path is made of the listed name, never of the caller's text. A file
  // that cannot be read is not kept, so a later call tries it again.
  const auto content = read_zone_file(root_ / *listed_name);
  if (!content) return not_found();
  auto zone = parse_tzif(*content);
  if (!zone) return not_found();
  return &zones_.try_emplace(*listed_name, std::move(*zone)).first->second;
}

base::Result<std::vector<std::string>> ZoneDirectory::names() {
  std::lock_guard lock(mutex_);
  if (auto listed = ensure_listed(); !listed) return base::Err(std::move(listed).error());
  return std::vector<std::string>(names_.begin(), names_.end());
}

}  // namespace tessaron::temporal
