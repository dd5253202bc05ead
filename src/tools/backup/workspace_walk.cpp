#include "tools/backup/workspace_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "base/beneath.h"
#include "base/descriptor_budget.h"
#include "base/unique_fd.h"
#include "tools/backup/tracked_files.h"

namespace tessaron::tools::backup {
namespace {

// Directories nearer the root than this stay open while the walk is below
// them; deeper ones are opened again from there when the walk comes back,
// so a tree of any depth needs no more descriptors than this. Fewer where
// the process has fewer free (held_depth).
constexpr std::size_t kHeldDepth = 32;

// How many levels a walk holds open: kHeldDepth, or as many as the
// process may hold of the descriptors free when it starts
// (base::descriptors_to_hold) where that is fewer, and at least the root
// and one level below it (a walk that holds only those opens each deeper
// folder again from there).
std::size_t held_depth() {
  return std::clamp<std::size_t>(base::descriptors_to_hold(), 2, kHeldDepth);
}

// Passing through needs only search permission; reading the entries opens
// the directory again (list_directory).
constexpr int kDirectoryFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

enum class EntryType { kDirectory, kRegular, kOther };

struct DirEntry {
  std::string name;
  EntryType type;
};

// The type of a listed entry, from the listing itself when it says, else
// from the entry's own metadata (links are not followed).
EntryType type_of(int dir_fd, const char* name, unsigned char d_type) {
  switch (d_type) {
    case DT_DIR:
      return EntryType::kDirectory;
    case DT_REG:
      return EntryType::kRegular;
    case DT_UNKNOWN:
      break;
    default:
      return EntryType::kOther;
  }
  struct stat st;
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryType::kOther;
  if (S_ISDIR(st.st_mode)) return EntryType::kDirectory;
  if (S_ISREG(st.st_mode)) return EntryType::kRegular;
  return EntryType::kOther;
}

// Reads the entries of the directory open at `fd`; a read error ends the
// listing early. Returns 0, or the errno value of opening it for reading.
int list_directory(int fd, std::vector<DirEntry>& out) {
  const int own = base::open_at(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return errno;
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    const int error = errno;
    ::close(own);
    return error;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    out.push_back(DirEntry{std::string(name), type_of(fd, entry->d_name, entry->d_type)});
  }
  ::closedir(dir);
  return 0;
}

struct Frame {
  base::UniqueFd fd;     // closed while the walk is deeper than held_depth() below it
  FileId id;             // what it was when entered; a reopened one must match
  std::string name;      // its name in its parent
  std::string relative;  // its path below the root, "" for the root
  std::vector<DirEntry> entries;
  std::size_t next = 0;
};

// Opens the top frame's directory again from the nearest frame that is
// still open; false when it is no longer the directory that was entered.
bool reopen(std::vector<Frame>& stack) {
  std::size_t open = stack.size() - 1;
  while (!stack[open].fd.valid()) --open;
  std::vector<std::string> names;
  for (std::size_t i = open + 1; i < stack.size(); ++i) names.push_back(stack[i].name);
  auto dir = base::open_directory_beneath(stack[open].fd.get(), names);
  if (!dir) return false;
  struct stat st;
  if (::fstat(dir->get(), &st) != 0 || file_id(st) != stack.back().id) return false;
  stack.back().fd = std::move(*dir);
  return true;
}

}  // namespace

int walk_tracked_files(int root_fd, std::string_view root_name, const FileIdSet& skip,
                       const std::function<void(const WalkEntry&)>& visit, WalkObserver* observer,
                       const std::function<void(const WalkDirectory&)>& visit_directory,
                       const std::function<void(std::string_view, int)>& unlisted) {
  if (should_skip_dir(root_name)) return 0;
  const std::size_t held = held_depth();
  std::vector<Frame> stack;
  // The errno value of listing the directory, 0 when it was listed.
  auto enter = [&](base::UniqueFd fd, std::string name, std::string relative) {
    struct stat st;
    if (!fd.valid()) return errno;
    if (::fstat(fd.get(), &st) != 0) return errno;
    if (skip.contains(file_id(st))) return 0;
    if (observer != nullptr) observer->on_enter_directory(relative);
    if (visit_directory && !relative.empty()) visit_directory(WalkDirectory{relative, st});
    Frame frame{std::move(fd), file_id(st), std::move(name), std::move(relative), {}, 0};
    const int listed = list_directory(frame.fd.get(), frame.entries);
    if (stack.size() >= held) stack.back().fd.reset();
    stack.push_back(std::move(frame));
    return listed;
  };
  if (const int error =
          enter(base::UniqueFd(base::open_at(root_fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC)),
                std::string(), std::string())) {
    return error;
  }

  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.entries.size() || (!frame.fd.valid() && !reopen(stack))) {
      stack.pop_back();
      continue;
    }
    const DirEntry& entry = frame.entries[frame.next++];
    std::string relative = frame.relative;
    if (!relative.empty()) relative.push_back('/');
    relative.append(entry.name);
    if (entry.type == EntryType::kDirectory) {
      if (should_skip_dir(entry.name)) continue;
      base::UniqueFd child(base::open_at(frame.fd.get(), entry.name.c_str(), kDirectoryFlags));
      // `frame` may dangle once the stack grows.
      if (!child.valid()) {
        // Gone since it was listed, or swapped for something else: nothing
        // of it was ever known, nor is there anything to know now.
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;
        if (unlisted) unlisted(relative, errno);
        continue;
      }
      const std::string at = relative;
      if (const int error = enter(std::move(child), entry.name, std::move(relative));
          error != 0 && unlisted) {
        unlisted(at, error);
      }
    } else if (entry.type == EntryType::kRegular && is_tracked_file_name(entry.name)) {
      visit(WalkEntry{frame.fd.get(), entry.name, relative});
    }
  }
  return 0;
}

std::filesystem::path canonical_walk_path(const std::filesystem::path& canonical_root,
                                          std::string_view relative) {
  std::string out = canonical_root.native();
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(relative);
  return std::filesystem::path(std::move(out));
}

}  // namespace tessaron::tools::backup
