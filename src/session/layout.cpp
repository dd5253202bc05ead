/*
 * Supplies what the stores have in common: names made from ids, default roots, record ids and time
 * stamps, the test for roots that are too dangerous to delete below, and thin wrappers for making
 * directories and for reading and replacing files. Opening, creating and writing go through the
 * caller's base::FileOps, while path checks ask the system directly. Failures come back as values,
 * and nothing is remembered between calls.
 */
#include "session/layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "base/capped_read.h"
#include "base/fd_write.h"
#include "base/home.h"
#include "base/path_key.h"
#include "base/path_resolution.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/uuid.h"

namespace tessaron::session {

// Each step appends one character and consumes at least one byte, so the stem is never longer than
// the id. Different ids may share a stem: "a.b" and "a/b" both give "a_b".
std::string file_stem(std::string_view id) {
  std::string stem;
  stem.reserve(id.size());
  for (std::size_t pos = 0; pos < id.size();) {
    const unsigned char c = static_cast<unsigned char>(id[pos]);
    if (c < 0x80) {
      const bool keep =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      stem.push_back(keep ? static_cast<char>(c) : '_');
      ++pos;
      continue;
    }
    stem.push_back('_');
    // Skips the whole sequence, so a two-byte letter such as "é" becomes one "_" and not two.
    pos += base::code_point_at(id, pos).length;
  }
  return stem;
}

std::string new_record_id() { return base::new_uuid_v4(); }

std::string now_iso(const base::Clock& clock) {
  using namespace std::chrono;
  const auto since_epoch = clock.system_now().time_since_epoch();
  auto millis = duration_cast<milliseconds>(since_epoch).count();
  std::int64_t seconds = millis / 1000;
  std::int64_t fraction = millis % 1000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. For -1500
  // ms it gives -1 and -500, corrected to -2 and 500, which prints as 23:59:58.500.
  if (fraction < 0) {
    fraction += 1000;
    seconds -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(fraction));
  return buffer;
}

std::filesystem::path sessions_root_or_default(const std::optional<std::filesystem::path>& given) {
  if (given) return *given;
  return base::tessaron_dir_or_tmp("sessions");
}

// A given path wins even when it is empty; the environment is not looked at then.
std::filesystem::path images_root_or_default(const std::optional<std::filesystem::path>& given) {
  if (given) return *given;
  if (const char* env = std::getenv("TESSARON_IMAGES_DIR"); env != nullptr) {
    const std::string_view value(env);
    if (base::is_valid_utf8(value) && !base::trim_unicode(value).empty()) {
      return std::filesystem::path(std::string(value));
    }
  }
  return base::tessaron_dir_or_tmp("images");
}

bool is_unsafe_removal_root(const std::filesystem::path& root) {
  if (root.empty()) return true;
  const auto resolved = base::resolve_physical(root.native());
  // A root that cannot be resolved counts as unsafe, because nothing can be said about where a
  // removal would land.
  if (!resolved || *resolved == "/") return true;
  const auto home = base::home_directory();
  // Without a known home only the tests above apply.
  if (!home) return false;
  const base::PathKey root_key{std::filesystem::path(*resolved)};
  // The home directory as written and where it really is.
  std::vector<std::string> homes;
  // Both forms matter when the home is a link: with "/home/u" leading to "/data/u", the written
  // form catches the root "/home" and the resolved one "/data".
  if (auto absolute = base::make_absolute(home->native())) {
    homes.push_back(base::lexically_normal_absolute(*absolute));
  }
  if (auto physical = base::resolve_physical(home->native())) homes.push_back(*physical);
  for (const std::string& form : homes) {
    // The question is whether the home lies within the root, not the reverse: "/home" is refused
    // for the home "/home/u", while "/home/u/pics" is accepted.
    if (base::PathKey(std::filesystem::path(form)).is_within(root_key)) return true;
  }
  return false;
}

base::Result<void, int> make_directories(const std::filesystem::path& dir, base::FileOps& ops,
                                         std::vector<std::filesystem::path>* made) {
  if (dir.empty()) return {};
  struct stat st {};
  // Most calls find the directory there already.
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // The root needs no mkdir, and a trailing slash yields an empty last part.
    if (part == partial.root_path() || part.empty()) continue;
    // Creating first and asking afterwards means a directory that another process makes in between
    // is accepted, and `made` lists only what this call created.
    if (ops.mkdir(partial.c_str(), 0777) == 0) {
      if (made != nullptr) made->push_back(partial);
      continue;
    }
    // Saved before stat, which may overwrite errno.
    const int error = errno;
    if (error == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // EEXIST at this point means the name is taken by something that is not a directory, or by a
    // link that leads nowhere.
    return base::Err(error == EEXIST ? ENOTDIR : error);
  }
  return {};
}

base::Result<std::string, base::CappedReadError> read_whole_file(const std::filesystem::path& path,
                                                                 base::FileOps& ops,
                                                                 std::size_t cap) {
  return base::read_regular_file_capped(
      path, cap, [&ops](const char* p, int flags) { return ops.open(p, flags, 0); });
}

base::Result<base::UniqueFd, base::CappedReadError> open_stored_file(
    const std::filesystem::path& path, base::FileOps& ops, struct stat* st) {
  auto open = [&ops](const char* p, int flags) { return ops.open(p, flags, 0); };
  if (st == nullptr) return base::open_regular_file(path, 0, open);
  return base::open_regular_file(
      path, 0, open, [&ops](int fd, struct stat* out) { return ops.fstat(fd, out); }, st);
}

base::Result<void, base::AtomicWriteError> replace_whole_file(const std::filesystem::path& path,
                                                              std::string_view contents,
                                                              base::FileOps& ops,
                                                              base::UniqueFd* written,
                                                              std::string temporary) {
  base::AtomicWriteOptions options;
  options.temporary_name = std::move(temporary);
  options.keep_existing_mode = true;
  options.flush = false;
  if (written == nullptr) return base::write_file_atomically(path, contents, 0666, options, ops);
  base::UniqueFd made;
  auto replaced = base::replace_file_atomically(
      path, 0666,
      [&](int fd) {
        if (const int error = base::write_all(fd, contents, ops); error != 0) return error;
        // The duplicate shares the open file with `fd`, so it stays usable whenever the helper
        // closes its own descriptor, and it is taken before the replacement so that a failure here
        // can still call it off.
        made.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        return made.valid() ? 0 : errno;
      },
      options, ops);
  // On failure the caller's descriptor is left untouched and `made` closes the duplicate.
  if (replaced) *written = std::move(made);
  return replaced;
}

// Meant for display: once bytes have been replaced, the text no longer opens the same file.
std::string path_display(const std::filesystem::path& path) {
  return base::decode_utf8_lossy(path.native());
}

}  // namespace tessaron::session
