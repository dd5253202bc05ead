/*
 * Resolves paths to where they physically lead and tests whether one lies within another.
 * resolve_within resolves the root and then the path through resolve_physical, which makes the
 * text absolute and gives it to PhysicalWalk::walk. The walk asks the file system through
 * PathLookupOps and keeps its resolved prefix, unresolved depth and link count between calls. When
 * it gives up, lexically_normal_absolute supplies the error text without touching a file.
 */
#include "base/physical_path.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <utility>

#include "base/path_key.h"

namespace tessaron::base {

ssize_t PathLookupOps::readlink(const char* path, char* buffer, std::size_t size) {
  return ::readlink(path, buffer, size);
}

char* PathLookupOps::getcwd(char* buffer, std::size_t size) { return ::getcwd(buffer, size); }

PathLookupOps& posix_path_lookup_ops() {
  static PathLookupOps ops;
  return ops;
}

std::string_view next_path_component(std::string_view& rest) {
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  const std::size_t end = rest.find('/');
  const std::string_view component = rest.substr(0, end);
  // remove_prefix must not be given more than the size, so npos becomes the size. "//a/b" yields
  // "a" and leaves "/b".
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  return component;
}

namespace {

// "/a/b" becomes "/a", and "/a" becomes "", the root. On "" nothing changes, which keeps ".." from
// climbing above "/".
void drop_last_component(std::string& path) {
  const std::size_t slash = path.rfind('/');
  path.resize(slash == std::string::npos ? 0 : slash);
}

enum class Lookup { kNotLink, kMissing, kLink, kTooLong };

// Looks `path` up with one readlink; on kLink `target` holds the link's
// target. kMissing covers every failure other than "not a link" (the name
// does not exist, a component above is a file, no permission): nothing below
// it can be resolved either.
Lookup look_up(const std::string& path, PathLookupOps& ops, std::string& target) {
  std::array<char, PATH_MAX> buffer;
  const ssize_t n = ops.readlink(path.c_str(), buffer.data(), buffer.size());
  // readlink sets EINVAL for an existing name that is not a link, so errno must be read before
  // another call can change it.
  if (n < 0) return errno == EINVAL ? Lookup::kNotLink : Lookup::kMissing;
  // A target that fills the buffer may have been cut short.
  if (static_cast<std::size_t>(n) >= buffer.size()) return Lookup::kTooLong;
  target.assign(buffer.data(), static_cast<std::size_t>(n));
  return Lookup::kLink;
}

}  // namespace

bool PhysicalWalk::walk(std::string_view path, PathLookupOps& ops) {
  std::string pending;  // holds the rest of the path once a link was spliced in
  std::string target;
  std::string_view rest = path;
  for (;;) {
    const std::string_view component = next_path_component(rest);
    if (component.empty()) return true;
    if (component == ".") continue;
    if (component == "..") {
      // The drop acts on the resolved path, so after a link it climbs from the target: with /l
      // leading to /a/b, "/l/../c" gives "/a/c", while the lexical form is "/c".
      drop_last_component(resolved_);
      if (unresolved_depth_ > 0) --unresolved_depth_;
      continue;
    }
    // No file has a NUL in its name, and the system calls would see only the
    // text before it.
    if (component.find('\0') != std::string_view::npos) return false;
    resolved_ += '/';
    resolved_ += component;
    // Below a missing name only the depth changes. For "/a/missing/x/../../b" it goes 1, 2, 1, 0,
    // and then b is looked up again.
    if (unresolved_depth_ > 0) {
      ++unresolved_depth_;
      continue;
    }
    const Lookup lookup = look_up(resolved_, ops, target);
    if (lookup == Lookup::kNotLink) continue;
    if (lookup == Lookup::kMissing) {
      unresolved_depth_ = 1;
      continue;
    }
    // The count is raised before the comparison, so 40 links pass and the 41st fails.
    if (lookup == Lookup::kTooLong || ++links_followed_ > kMaxSymlinkFollows) return false;
    drop_last_component(resolved_);
    if (!target.empty() && target.front() == '/') resolved_.clear();
    // The unread rest goes behind the target: at /a/l with target "../b" and rest "/c" this gives
    // "../b//c", read on from /a. Append before the swap, because rest may view the buffer of
    // pending.
    target += '/';
    target += rest;
    pending.swap(target);
    rest = pending;
  }
}

Result<std::string, std::string> make_absolute(std::string_view path, PathLookupOps& ops) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  std::array<char, PATH_MAX> buffer;
  if (ops.getcwd(buffer.data(), buffer.size()) == nullptr) {
    return Err(std::string(path));
  }
  std::string absolute(buffer.data());
  absolute += '/';
  absolute += path;
  return absolute;
}

std::string lexically_normal_absolute(std::string_view absolute) {
  std::string normal;
  std::string_view rest = absolute;
  for (;;) {
    const std::string_view component = next_path_component(rest);
    if (component.empty()) break;
    if (component == ".") continue;
    if (component == "..") {
      drop_last_component(normal);
      continue;
    }
    normal += '/';
    normal += component;
  }
  return normal.empty() ? std::string("/") : normal;
}

Result<std::string, std::string> resolve_physical(std::string_view path, PathLookupOps& ops) {
  auto absolute = make_absolute(path, ops);
  if (!absolute) return Err(std::move(absolute).error());
  PhysicalWalk walk;
  if (!walk.walk(*absolute, ops)) return Err(lexically_normal_absolute(*absolute));
  return walk.path();
}

std::optional<std::string> resolve_within(std::string_view path, std::string_view root,
                                          PathLookupOps& ops) {
  // The root is resolved too, so a link in its own path does not matter: if /l leads to /data,
  // "/l/x" is compared as "/data/x" against "/data".
  const auto resolved_root = resolve_physical(root, ops);
  if (!resolved_root) return std::nullopt;
  auto resolved = resolve_physical(path, ops);
  if (!resolved) return std::nullopt;
  if (!PathKey(std::filesystem::path(*resolved))
           .is_within(PathKey(std::filesystem::path(*resolved_root)))) {
    return std::nullopt;
  }
  return std::move(*resolved);
}

bool resolves_within(std::string_view path, std::string_view root, PathLookupOps& ops) {
  return resolve_within(path, root, ops).has_value();
}

}  // namespace tessaron::base
