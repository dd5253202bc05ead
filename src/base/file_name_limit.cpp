/*
 * Asks the system how long a name a folder takes, and builds names that fit. The remembering form
 * keeps its answers in a process-wide map under a mutex; the direct forms neither read nor fill
 * it. Cutting a name and making its digest are separate steps, which a caller combines.
 */
#include "base/file_name_limit.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>

namespace tessaron::base {
namespace {

// pathconf gives -1 both for an error and for "no limit", so both end in the default.
std::size_t limit_or_default(long limit) {
  return limit > 0 ? static_cast<std::size_t>(limit) : kDefaultNameLimit;
}

// What the process learnt of folders: the longest name each takes.
struct NameLimits {
  std::mutex mu;
  std::map<std::string, std::size_t, std::less<>> limits;
};

NameLimits& name_limits() {
  // Never deleted, so the map and its mutex stay usable while static objects are destroyed at
  // exit.
  static NameLimits* const instance = new NameLimits;
  return *instance;
}

}  // namespace

std::size_t known_file_name_limit(const std::filesystem::path& dir) {
  const std::string key = dir.empty() ? std::string(".") : dir.native();
  NameLimits& known = name_limits();
  {
    std::lock_guard lock(known.mu);
    if (auto it = known.limits.find(key); it != known.limits.end()) return it->second;
  }
  // Asked without the lock, so a slow file system holds up no other thread. Two threads may both
  // ask; emplace keeps the first answer.
  const long limit = ::pathconf(key.c_str(), _PC_NAME_MAX);
  if (limit <= 0) return kDefaultNameLimit;
  std::lock_guard lock(known.mu);
  known.limits.emplace(key, static_cast<std::size_t>(limit));
  return static_cast<std::size_t>(limit);
}

std::size_t file_name_limit(const std::filesystem::path& dir) {
  return limit_or_default(::pathconf(dir.c_str(), _PC_NAME_MAX));
}

std::size_t file_name_limit_at(int dir_fd) {
  return limit_or_default(::fpathconf(dir_fd, _PC_NAME_MAX));
}

std::string name_within(std::string_view name, std::string_view suffix, std::size_t limit) {
  if (suffix.size() >= limit) return std::string(suffix);
  std::size_t keep = std::min(name.size(), limit - suffix.size());
  // name[keep] is the first byte dropped. Cutting "aé" (3 bytes) to 2 would split the é, so keep
  // falls to 1 and "a" remains.
  if (keep < name.size()) {
    // Not inside a character: back to the start of the one cut through.
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  }
  std::string out(name.substr(0, keep));
  out += suffix;
  return out;
}

std::string name_digest(std::string_view name) {
  std::uint64_t digest = 0xcbf29ce484222325ULL;
  // Unsigned char keeps bytes above 0x7F from being sign-extended, and the product wraps modulo
  // 2^64.
  for (const unsigned char c : name) digest = (digest ^ c) * 0x100000001b3ULL;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(digest));
  return hex;
}

}  // namespace tessaron::base
