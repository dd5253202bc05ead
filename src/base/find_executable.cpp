/*
 * Turns a program's name into a path to start by testing candidates in PATH order, away from the
 * caller's thread so that its deadline and stop hold. The search is first built as a closure and
 * then handed to call_bounded; the same closure runs in place when no thread could be started. An
 * empty optional means nothing was found, while an error means the search did not finish.
 */
#include "base/find_executable.h"

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace tessaron::base {

namespace {

bool is_executable_file(const std::string& path) {
  struct stat st {};
  // The S_ISREG test matters because a searchable directory passes X_OK too. stat follows links,
  // so a link to a program counts.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

// With name "ls", cwd "/w" and the list "bin::/usr/bin" this gives "/w/bin/ls", "/w/./ls" and
// "/usr/bin/ls". An empty list still gives one candidate, in the current folder.
std::vector<std::string> path_candidates(const std::string& name, const std::string& path_list,
                                         const std::string& cwd) {
  std::vector<std::string> candidates;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path_list.find(':', start);
    std::string dir =
        path_list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    if (dir.front() != '/' && !cwd.empty()) dir = cwd + "/" + dir;
    candidates.push_back(dir + "/" + name);
    if (end == std::string::npos) return candidates;
    start = end + 1;
  }
}

Result<std::optional<std::string>, StepEnd> find_executable(const std::string& name,
                                                            const std::string& path_list,
                                                            const WaitBounds& bounds,
                                                            const std::string& cwd,
                                                            ProgramCheck is_program) {
  if (name.empty()) return std::optional<std::string>{};
  if (!is_program) is_program = &is_executable_file;
  std::function<std::optional<std::string>(std::stop_token)> search;
  if (name.find('/') != std::string::npos) {
    const std::string full = (name.front() == '/' || cwd.empty()) ? name : cwd + "/" + name;
    search = [name, full, is_program](std::stop_token) -> std::optional<std::string> {
      // The joined path is what gets checked, but the name goes back as given, so a relative name
      // stays relative to cwd.
      if (is_program(full)) return name;
      return std::nullopt;
    };
  } else {
    // Captured by value: a search stuck on a dead mount can outlast this call, so it must not
    // refer to the caller's arguments.
    search = [candidates = path_candidates(name, path_list, cwd),
              is_program](std::stop_token stop) -> std::optional<std::string> {
      for (const std::string& candidate : candidates) {
        if (stop.stop_requested()) return std::nullopt;  // nobody waits for the answer
        if (is_program(candidate)) return candidate;
      }
      return std::nullopt;
    };
  }
  auto found = call_bounded<std::optional<std::string>>(bounds, search);
  // No thread to be had (a process at its limit on processes): the search
  // runs here, as a start that needs no thread of its own does, rather than
  // failing a program that could start.
  if (!found && found.error() == StepEnd::NotStarted && !bounds.stop().stop_requested()) {
    return search(bounds.stop());
  }
  return found;
}

}  // namespace tessaron::base
