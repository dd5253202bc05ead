#include "tools/backup/workspace_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tools/backup/tracked_files.h"

namespace tessaron::tools::backup {
namespace {

enum class EntryType { kDirectory, kRegular, kOther };

struct DirEntry {
  std::string name;
  EntryType type;
};

// The type of a listed entry, from the listing itself when it says, else
// from the entry's own metadata (links are not followed).
EntryType type_of(const std::string& path, unsigned char d_type) {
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
  if (::lstat(path.c_str(), &st) != 0) return EntryType::kOther;
  if (S_ISDIR(st.st_mode)) return EntryType::kDirectory;
  if (S_ISREG(st.st_mode)) return EntryType::kRegular;
  return EntryType::kOther;
}

// Reads the entries of the directory at `path` without following a link at
// `path` itself unless `follow` is set. Fails (returns false) when the
// directory cannot be opened; a read error ends the listing early.
bool list_directory(const std::string& path, bool follow, std::vector<DirEntry>& out) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  std::string child = path;
  if (child.empty() || child.back() != '/') child.push_back('/');
  const std::size_t base_len = child.size();
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (entry->d_type == DT_UNKNOWN) {
      child.resize(base_len);
      child.append(name);
    }
    const EntryType type = type_of(child, entry->d_type);
    out.push_back(DirEntry{std::string(name), type});
  }
  ::closedir(dir);
  return true;
}

// The last component of `root` that names something, for the skip filter.
std::string_view root_name(std::string_view root) {
  while (true) {
    while (!root.empty() && root.back() == '/') root.remove_suffix(1);
    const std::size_t slash = root.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? root : root.substr(slash + 1);
    if (last == "." && slash != std::string_view::npos) {
      root = root.substr(0, slash);
      continue;
    }
    return last;
  }
}

struct Frame {
  std::string dir;       // full path of the directory
  std::string relative;  // its path below the root, "" for the root
  std::vector<DirEntry> entries;
  std::size_t next = 0;
};

}  // namespace

void walk_tracked_files(const std::filesystem::path& root,
                        const std::function<void(const WalkEntry&)>& visit,
                        WalkObserver* observer) {
  const std::string& root_text = root.native();
  struct stat st;
  if (::lstat(root_text.c_str(), &st) != 0) return;
  if (S_ISREG(st.st_mode)) {
    if (is_tracked_file_name(root_name(root_text))) visit(WalkEntry{root, std::string_view()});
    return;
  }
  if (S_ISLNK(st.st_mode) && ::stat(root_text.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode) || should_skip_dir(root_name(root_text))) return;

  std::vector<Frame> stack;
  auto enter = [&](std::string dir, std::string relative, bool follow) {
    if (observer != nullptr) observer->on_enter_directory(std::filesystem::path(dir));
    Frame frame{std::move(dir), std::move(relative), {}, 0};
    if (list_directory(frame.dir, follow, frame.entries)) stack.push_back(std::move(frame));
  };
  enter(root_text, std::string(), /*follow=*/true);

  std::filesystem::path file_path;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.entries.size()) {
      stack.pop_back();
      continue;
    }
    const DirEntry& entry = frame.entries[frame.next++];
    std::string full = frame.dir;
    if (full.empty() || full.back() != '/') full.push_back('/');
    full.append(entry.name);
    std::string relative = frame.relative;
    if (!relative.empty()) relative.push_back('/');
    relative.append(entry.name);
    if (entry.type == EntryType::kDirectory) {
      if (should_skip_dir(entry.name)) continue;
      // `frame` may dangle once the stack grows.
      enter(std::move(full), std::move(relative), /*follow=*/false);
    } else if (entry.type == EntryType::kRegular && is_tracked_file_name(entry.name)) {
      file_path = std::filesystem::path(std::move(full));
      visit(WalkEntry{file_path, relative});
    }
  }
}

std::filesystem::path canonical_walk_path(const std::filesystem::path& canonical_root,
                                          std::string_view relative) {
  if (relative.empty()) return canonical_root;
  std::string out = canonical_root.native();
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(relative);
  return std::filesystem::path(std::move(out));
}

}  // namespace tessaron::tools::backup
