/*
 * Decides whether a direct node, npm or pnpm call can run under bun, and builds the replacement
 * program, arguments and note. bun_args translates the argument list alone, and both public
 * overloads go through it. The overload with a cache first checks that a translation exists, then
 * asks for the runtimes, then hands over to the overload that works on a finished detection, so
 * the executable is picked in one place.
 */
#include "tools/process/bun_rewrite.h"

#include "tools/process/runtime_detect.h"
#include "tools/process/target.h"

namespace tessaron::tools::process {
namespace {

bool is_flag(const std::string& arg) { return !arg.empty() && arg.front() == '-'; }

// bun's arguments for a call named `name`, or none when bun has no direct
// equivalent.
std::optional<std::vector<std::string>> bun_args(const std::string& name,
                                                 const std::vector<std::string>& args) {
  if (name == "node") {
    // A leading flag is meant for node itself, as in `node -e CODE`, so the call is left alone.
    // Flags after the script pass through: {"a.js", "-x"} gives {"run", "a.js", "-x"}.
    if (args.empty() || is_flag(args[0])) return std::nullopt;
    std::vector<std::string> out{"run"};
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }
  if ((name != "npm" && name != "pnpm") || args.empty()) return std::nullopt;
  if (args[0] == "run") {
    if (args.size() < 2 || is_flag(args[1])) return std::nullopt;
    std::vector<std::string> out{"run"};
    out.insert(out.end(), args.begin() + 1, args.end());
    return out;
  }
  if (args[0] != "install" && args[0] != "add") return std::nullopt;
  bool dev = false;
  std::vector<std::string> packages;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-D" || arg == "-d" || arg == "--dev" || arg == "--save-dev") {
      dev = true;
    } else if (is_flag(arg)) {
      // One flag without a known counterpart gives up the whole rewrite, since dropping it would
      // change what the command does.
      return std::nullopt;
    } else {
      packages.push_back(arg);
    }
  }
  // A bare `npm install` installs what the manifest lists and names nothing to add, so it stays
  // with npm.
  if (packages.empty()) return std::nullopt;
  std::vector<std::string> out{"add"};
  // The flag comes out once and in front, wherever it stood: `npm install a -D b` gives {"add",
  // "-d", "a", "b"}.
  if (dev) out.emplace_back("-d");
  out.insert(out.end(), packages.begin(), packages.end());
  return out;
}

void append_joined(std::string& out, const std::vector<std::string>& words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
}

}  // namespace

std::optional<BunCommandRewrite> rewrite_direct_command_to_bun(std::string_view program,
                                                               const std::vector<std::string>& args,
                                                               const DetectedRuntimes& runtimes) {
  const auto name = normalize_program_name(program);
  if (!name) return std::nullopt;
  const std::optional<RuntimeInfo>& bun = runtimes.own_bun ? runtimes.own_bun : runtimes.bun;
  if (!bun) return std::nullopt;
  auto new_args = bun_args(*name, args);
  if (!new_args) return std::nullopt;
  // Uses the caller's spelling of the program, not the normalised name, and must be built before
  // new_args is moved from.
  std::string note = build_bun_normalization_note(program, args, *new_args);
  return BunCommandRewrite{bun->path, std::move(*new_args), std::move(note)};
}

base::Result<std::optional<BunCommandRewrite>, std::string> rewrite_direct_command_to_bun(
    std::string_view program, const std::vector<std::string>& args, RuntimesCache* cache,
    ProbeWait* probes) {
  const auto name = normalize_program_name(program);
  // An empty optional is a success that means "keep the command", unlike the error below, which
  // stops the call.
  if (!name || !bun_args(*name, args)) return std::optional<BunCommandRewrite>{};
  if (cache == nullptr) cache = &DetectedRuntimes::process_cache();
  const DetectedRuntimes runtimes = cache->get(infer_bin_dir(), kBunNeeds, probes);
  // The application's own bun goes first: while it is not known, neither
  // is which bun would run; the system's counts once the own one is known
  // to be missing.
  const bool own_unknown = runtimes.asking.contains(RuntimeEntry::kOwnBun);
  const bool system_unknown = runtimes.asking.contains(RuntimeEntry::kBun);
  // A known own bun settles the choice even while the system's is still being asked for. If both
  // are known to be missing, this passes and the call below gives no rewrite.
  if (!runtimes.own_bun && (own_unknown || (!runtimes.bun && system_unknown))) {
    return base::Err(std::string(kBunAsking));
  }
  return rewrite_direct_command_to_bun(program, args, runtimes);
}

std::string build_bun_normalization_note(std::string_view program,
                                         const std::vector<std::string>& old_args,
                                         const std::vector<std::string>& new_args) {
  std::string note = "Tessaron normalized `";
  note += program;
  note += ' ';
  append_joined(note, old_args);
  note += "` to `bun ";
  append_joined(note, new_args);
  note += "`.";
  return note;
}

}  // namespace tessaron::tools::process
