#include "tools/process/runtime_detect.h"

#include <array>
#include <functional>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "base/spawn.h"
#include "base/text.h"
#include "tools/process/path_parts.h"

namespace tessaron::tools::process {
namespace {

// Prints the interpreter's own path and version as one JSON line.
constexpr std::string_view kPythonProbeCode =
    "import json, sys; print(json.dumps({\"executable\": sys.executable, \"version\": "
    "sys.version.split()[0]}))";

constexpr std::string_view kWindowsAppsAlias = "\\appdata\\local\\microsoft\\windowsapps\\";

std::optional<base::Collected> run_probe(const std::string& program,
                                         const std::vector<std::string>& args,
                                         const ProbeOptions& options) {
  base::SpawnOptions spawn{.program = program, .args = args, .env = options.env};
  auto collected = base::run_and_collect(spawn, {.timeout = options.timeout});
  if (!collected || collected->timed_out || !collected->status.success()) return std::nullopt;
  return std::move(*collected);
}

std::string with_v(std::string version) {
  if (!version.starts_with('v')) version.insert(0, "v");
  return version;
}

struct PythonProbeLine {
  std::string executable;
  std::string version;
};

// The last line of `out` that is a JSON object with string members
// "executable" and "version".
std::optional<PythonProbeLine> last_probe_line(const std::string& out) {
  std::size_t end = out.size();
  for (;;) {
    const std::size_t nl = end == 0 ? std::string::npos : out.rfind('\n', end - 1);
    const std::size_t start = nl == std::string::npos ? 0 : nl + 1;
    std::string_view line(out.data() + start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = base::trim_unicode(line);
    auto json = nlohmann::json::parse(line, nullptr, false);
    if (json.is_object()) {
      auto executable = json.find("executable");
      auto version = json.find("version");
      if (executable != json.end() && executable->is_string() && version != json.end() &&
          version->is_string()) {
        return PythonProbeLine{executable->get<std::string>(), version->get<std::string>()};
      }
    }
    if (nl == std::string::npos) return std::nullopt;
    end = nl;
  }
}

}  // namespace

std::optional<std::string> parse_version_text(std::string_view text) {
  for (std::string_view piece : base::split_unicode_white_space(text)) {
    constexpr std::string_view kStrip = "(),;";
    const std::size_t first = piece.find_first_not_of(kStrip);
    if (first == std::string_view::npos) continue;
    piece = piece.substr(first, piece.find_last_not_of(kStrip) - first + 1);
    const char lead = piece.front();
    if ((lead == 'v' || (lead >= '0' && lead <= '9')) &&
        piece.find('.') != std::string_view::npos) {
      return std::string(piece);
    }
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> infer_bin_dir() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  auto parent = path_parent(exe.native());
  if (!parent || parent->empty()) return std::nullopt;
  return std::filesystem::path(*parent);
}

std::optional<RuntimeInfo> RuntimeDetector::probe(const std::string& program,
                                                  const std::vector<std::string>& args) const {
  auto collected = run_probe(program, args, options_);
  if (!collected) return std::nullopt;
  std::string text(base::trim_unicode(base::decode_utf8_lossy(collected->out)));
  if (text.empty()) text = base::trim_unicode(base::decode_utf8_lossy(collected->err));
  if (text.empty()) return std::nullopt;
  auto version = parse_version_text(text);
  if (!version) return std::nullopt;
  return RuntimeInfo{program, std::move(*version), false};
}

std::optional<RuntimeInfo> RuntimeDetector::detect_node() const {
  return probe("node", {"--version"});
}

std::optional<RuntimeInfo> RuntimeDetector::detect_uv() const { return probe("uv", {"--version"}); }

std::optional<RuntimeInfo> RuntimeDetector::detect_bun() const {
  auto info = probe("bun", {"--version"});
  if (info) info->version = with_v(std::move(info->version));
  return info;
}

std::optional<RuntimeInfo> RuntimeDetector::detect_python() const {
  for (const char* candidate : {"python3", "python"}) {
    auto collected = run_probe(candidate, {"-c", std::string(kPythonProbeCode)}, options_);
    if (!collected) continue;
    auto line = last_probe_line(base::decode_utf8_lossy(collected->out));
    if (!line || !line->version.starts_with("3.")) continue;
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(line->executable, ec);
    if (ec) canonical = line->executable;
    if (!path_exists(canonical)) continue;
    std::string key = canonical.native();
    for (char& c : key) c = c == '/' ? '\\' : base::ascii_lower(c);
    if (key.find(kWindowsAppsAlias) != std::string::npos) continue;
    return RuntimeInfo{path_text(canonical), line->version, false};
  }
  return std::nullopt;
}

std::optional<RuntimeInfo> RuntimeDetector::detect_own_uv(const std::filesystem::path& dir) const {
  const std::filesystem::path uv = dir / "uv";
  if (!path_exists(uv)) return std::nullopt;
  auto info = probe(path_text(uv), {"--version"});
  if (info) info->app_local = true;
  return info;
}

std::optional<RuntimeInfo> RuntimeDetector::detect_own_bun(const std::filesystem::path& dir) const {
  const std::filesystem::path bun = dir / "bun";
  if (!path_exists(bun)) return std::nullopt;
  auto info = probe(path_text(bun), {"--version"});
  if (!info) return std::nullopt;
  info->version = with_v(std::move(info->version));
  info->app_local = true;
  return info;
}

std::optional<RuntimeInfo> RuntimeDetector::detect_own_python(
    const std::filesystem::path& dir) const {
  const auto parent = path_parent(dir.native());
  const std::filesystem::path base = parent ? std::filesystem::path(*parent) : dir;
  const std::filesystem::path bin = base / "runtime" / "python" / "bin";
  for (const char* name : {"python3", "python"}) {
    const std::filesystem::path candidate = bin / name;
    if (!path_exists(candidate)) continue;
    if (auto info = probe(path_text(candidate), {"--version"})) {
      info->app_local = true;
      return info;
    }
  }
  return std::nullopt;
}

DetectedRuntimes RuntimeDetector::detect_all(
    const std::optional<std::filesystem::path>& bin_dir) const {
  using Probe = std::function<std::optional<RuntimeInfo>()>;
  auto own = [&](auto member) -> Probe {
    return [this, member, &bin_dir]() -> std::optional<RuntimeInfo> {
      if (!bin_dir) return std::nullopt;
      return (this->*member)(*bin_dir);
    };
  };
  const std::array<Probe, 7> probes = {
      own(&RuntimeDetector::detect_own_bun), own(&RuntimeDetector::detect_own_python),
      own(&RuntimeDetector::detect_own_uv),  [this] { return detect_node(); },
      [this] { return detect_bun(); },       [this] { return detect_python(); },
      [this] { return detect_uv(); },
  };
  std::array<std::optional<RuntimeInfo>, 7> found;
  {
    std::array<std::jthread, 7> threads;
    for (std::size_t i = 0; i < probes.size(); ++i) {
      try {
        threads[i] = std::jthread([&, i] {
          try {
            found[i] = probes[i]();
          } catch (...) {
            found[i].reset();  // a probe that fails unexpectedly counts as absent
          }
        });
      } catch (const std::system_error&) {
        // No thread for this probe: its entry stays absent.
      }
    }
    for (auto& thread : threads) {
      if (thread.joinable()) thread.join();
    }
  }
  DetectedRuntimes out;
  out.own_bun = std::move(found[0]);
  out.own_python = std::move(found[1]);
  out.own_uv = std::move(found[2]);
  out.node = std::move(found[3]);
  out.bun = std::move(found[4]);
  out.python = std::move(found[5]);
  out.uv = std::move(found[6]);
  return out;
}

DetectedRuntimes RuntimesCache::get(const std::optional<std::filesystem::path>& bin_dir) {
  std::call_once(once_, [&] { value_ = detector_.detect_all(bin_dir); });
  return value_;
}

DetectedRuntimes DetectedRuntimes::detect(const std::optional<std::filesystem::path>& bin_dir) {
  static RuntimesCache cache;
  return cache.get(bin_dir);
}

}  // namespace tessaron::tools::process
