#pragma once

// Running node, npm and pnpm calls with bun when a bun executable exists:
// a script run, a package script run, and adding packages.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tessaron::tools::process {

struct DetectedRuntimes;
class ProbeWait;
class RuntimesCache;

struct BunCommandRewrite {
  std::string program;  // path text of the bun found
  std::vector<std::string> args{};
  std::string note{};  // build_bun_normalization_note
  bool operator==(const BunCommandRewrite&) const = default;
};

// The rewrite against the given detection (the application's own bun first,
// else the system's): node SCRIPT ... -> bun run SCRIPT ...;
// npm|pnpm run NAME ... -> bun run NAME ...;
// npm|pnpm install|add [-D|-d|--dev|--save-dev] PKG... -> bun add [-d] PKG...
// Anything else, or no bun, gives none. Pure.
std::optional<BunCommandRewrite> rewrite_direct_command_to_bun(std::string_view program,
                                                               const std::vector<std::string>& args,
                                                               const DetectedRuntimes& runtimes);

inline constexpr std::string_view kBunAsking =
    "unable to decide whether to run the command with bun because the bun runtime has not "
    "answered yet";

// The same against `cache` (none: the process-wide detection) with
// infer_bin_dir(), which is consulted only for a command that bun has an
// equivalent for, within the call's `probes` wait (none: without bounds);
// any other command waits for no probe. Which program runs is decided only
// by an answer about bun (found, absent, or not answered within its limit):
// while the bun that would be chosen is not known (the call's wait ended
// first), the answer is kBunAsking, and the caller runs nothing.
base::Result<std::optional<BunCommandRewrite>, std::string> rewrite_direct_command_to_bun(
    std::string_view program, const std::vector<std::string>& args, RuntimesCache* cache = nullptr,
    ProbeWait* probes = nullptr);

// "Tessaron normalized `{program} {old...}` to `bun {new...}`." (arguments
// joined with single spaces; an empty old list leaves a trailing space).
std::string build_bun_normalization_note(std::string_view program,
                                         const std::vector<std::string>& old_args,
                                         const std::vector<std::string>& new_args);

}  // namespace tessaron::tools::process
