#include "tools/process/runtime_detect.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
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

// One probe's run: what it printed when it exited successfully, or the
// probe itself when it did not answer in time.
struct ProbeRun {
  std::optional<base::Collected> answered;
  std::optional<UnansweredProbe> unanswered;
};

// `limit`: what is left of the probe's limit (the whole of it, unless
// candidates share it); the unanswered probe is named with the whole.
ProbeRun run_probe(const std::string& program, const std::vector<std::string>& args,
                   const ProbeOptions& options, std::chrono::milliseconds limit) {
  // In a group of its own, so that the time limit, and the stop of the
  // process, end what a wrapper started too, not the wrapper alone; and
  // the group ends with the probe when it answers, so that nothing a
  // wrapper left running outlives it. Only what leaves the group (setsid)
  // escapes.
  base::SpawnOptions spawn{
      .program = program, .args = args, .env = options.env, .new_process_group = true};
  if (options.ops != nullptr) spawn.ops = options.ops;
  if (options.children != nullptr) spawn.children = options.children;
  auto collected = base::run_and_collect(
      spawn, {.timeout = std::max(limit, std::chrono::milliseconds(0)), .end_group_at_exit = true});
  if (collected && collected->timed_out) {
    return {std::nullopt, UnansweredProbe{program, options.timeout}};
  }
  if (!collected || !collected->status.success()) return {};
  return {std::move(*collected), std::nullopt};
}

// "10", "0.3", "2.25": the limit in seconds without trailing zeros.
std::string seconds_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  std::string text = std::to_string(ms / 1000);
  if (const auto rest = ms % 1000; rest != 0) {
    char decimals[8];
    std::snprintf(decimals, sizeof decimals, ".%03lld", static_cast<long long>(rest));
    std::string fraction(decimals);
    while (fraction.back() == '0') fraction.pop_back();
    text += fraction;
  }
  return text;
}

// The first candidate's run that did not answer, kept while the next
// candidates are tried.
void keep_first(std::optional<UnansweredProbe>& first, std::optional<UnansweredProbe> next) {
  if (!first && next) first = std::move(next);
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

std::string UnansweredProbe::message() const {
  return program + " did not answer within " + seconds_text(limit) + " s";
}

const UnansweredProbe* DetectedRuntimes::unanswered_probe(RuntimeEntry entry) const {
  const auto it = unanswered.find(entry);
  return it == unanswered.end() ? nullptr : &it->second;
}

std::chrono::milliseconds probe_limit_from(const char* value) {
  if (value == nullptr) return kDefaultProbeLimit;
  const std::string_view text(value);
  double seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // Up to a day: far beyond any probe, far from a duration's bounds.
  if (error != std::errc() || end != text.data() + text.size() || !(seconds > 0) ||
      seconds > 86400) {
    return kDefaultProbeLimit;
  }
  return std::max(std::chrono::milliseconds(1),
                  std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000)));
}

std::chrono::milliseconds probe_limit_from_environment() {
  return probe_limit_from(std::getenv(kProbeLimitVariable.data()));
}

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

RuntimeProbe RuntimeDetector::probe(const std::string& program,
                                    const std::vector<std::string>& args) const {
  return probe_within(program, args, options_.timeout);
}

RuntimeProbe RuntimeDetector::probe_within(const std::string& program,
                                           const std::vector<std::string>& args,
                                           std::chrono::milliseconds limit) const {
  ProbeRun run = run_probe(program, args, options_, limit);
  if (!run.answered) return {std::nullopt, std::move(run.unanswered)};
  const base::Collected& collected = *run.answered;
  std::string text(base::trim_unicode(base::decode_utf8_lossy(collected.out)));
  if (text.empty()) text = base::trim_unicode(base::decode_utf8_lossy(collected.err));
  if (text.empty()) return {};
  auto version = parse_version_text(text);
  if (!version) return {};
  return {RuntimeInfo{program, std::move(*version), false}, std::nullopt};
}

RuntimeProbe RuntimeDetector::detect_node() const { return probe("node", {"--version"}); }

RuntimeProbe RuntimeDetector::detect_uv() const { return probe("uv", {"--version"}); }

RuntimeProbe RuntimeDetector::detect_bun() const {
  auto got = probe("bun", {"--version"});
  if (got.found) got.found->version = with_v(std::move(got.found->version));
  return got;
}

RuntimeProbe RuntimeDetector::detect_python() const {
  std::vector<Candidate> candidates;
  for (const char* name : {"python3", "python"}) {
    candidates.push_back([this, name](std::chrono::milliseconds limit) -> RuntimeProbe {
      ProbeRun run = run_probe(name, {"-c", std::string(kPythonProbeCode)}, options_, limit);
      if (!run.answered) return {std::nullopt, std::move(run.unanswered)};
      auto line = last_probe_line(base::decode_utf8_lossy(run.answered->out));
      if (!line || !line->version.starts_with("3.")) return {};
      std::error_code ec;
      std::filesystem::path canonical = std::filesystem::canonical(line->executable, ec);
      if (ec) canonical = line->executable;
      if (!path_exists(canonical)) return {};
      std::string key = canonical.native();
      for (char& c : key) c = c == '/' ? '\\' : base::ascii_lower(c);
      if (key.find(kWindowsAppsAlias) != std::string::npos) return {};
      return {RuntimeInfo{path_text(canonical), line->version, false}, std::nullopt};
    });
  }
  return first_of(candidates);
}

RuntimeProbe RuntimeDetector::first_of(const std::vector<Candidate>& candidates) const {
  using SteadyClock = std::chrono::steady_clock;
  const auto deadline = SteadyClock::now() + options_.timeout;
  // A candidate that answers at all answers at once; one still running
  // after this long may be a wrapper that hangs, and the next one is asked
  // meanwhile.
  const auto head_start = options_.timeout / 10;
  struct Slot {
    bool done = false;
    RuntimeProbe got{};
  };
  std::vector<Slot> slots(candidates.size());
  std::mutex mu;
  std::condition_variable changed;
  auto run = [&](std::size_t i, std::chrono::milliseconds limit) {
    RuntimeProbe got;
    try {
      got = candidates[i](limit);
    } catch (...) {
      got = {};  // a candidate that fails unexpectedly is passed over
    }
    std::lock_guard lock(mu);
    slots[i] = {true, std::move(got)};
    changed.notify_all();
  };
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (i > 0) {
        std::unique_lock lock(mu);
        changed.wait_until(lock, std::min(deadline, SteadyClock::now() + head_start),
                           [&] { return slots[i - 1].done; });
        const bool earlier_found = std::any_of(slots.begin(), slots.begin() + i,
                                               [](const Slot& s) { return s.done && s.got.found; });
        if (earlier_found) break;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
      try {
        threads.emplace_back([&run, i, left] { run(i, left); });
      } catch (const std::system_error&) {
        run(i, left);  // no thread: asked here, the later ones after it
      }
    }
  }
  std::optional<UnansweredProbe> unanswered;
  for (Slot& slot : slots) {
    if (slot.got.found) return std::move(slot.got);
    keep_first(unanswered, std::move(slot.got.unanswered));
  }
  return {std::nullopt, std::move(unanswered)};
}

RuntimeProbe RuntimeDetector::detect_own_uv(const std::filesystem::path& dir) const {
  const std::filesystem::path uv = dir / "uv";
  if (!path_exists(uv)) return {};
  auto got = probe(path_text(uv), {"--version"});
  if (got.found) got.found->app_local = true;
  return got;
}

RuntimeProbe RuntimeDetector::detect_own_bun(const std::filesystem::path& dir) const {
  const std::filesystem::path bun = dir / "bun";
  if (!path_exists(bun)) return {};
  auto got = probe(path_text(bun), {"--version"});
  if (got.found) {
    got.found->version = with_v(std::move(got.found->version));
    got.found->app_local = true;
  }
  return got;
}

RuntimeProbe RuntimeDetector::detect_own_python(const std::filesystem::path& dir) const {
  const auto parent = path_parent(dir.native());
  const std::filesystem::path base = parent ? std::filesystem::path(*parent) : dir;
  const std::filesystem::path bin = base / "runtime" / "python" / "bin";
  std::vector<Candidate> candidates;
  for (const char* name : {"python3", "python"}) {
    const std::filesystem::path candidate = bin / name;
    if (!path_exists(candidate)) continue;
    candidates.push_back([this, candidate](std::chrono::milliseconds limit) {
      auto got = probe_within(path_text(candidate), {"--version"}, limit);
      if (got.found) got.found->app_local = true;
      return got;
    });
  }
  return first_of(candidates);
}

std::optional<RuntimeInfo>& DetectedRuntimes::entry(RuntimeEntry which) {
  switch (which) {
    case RuntimeEntry::kNode:
      return node;
    case RuntimeEntry::kBun:
      return bun;
    case RuntimeEntry::kPython:
      return python;
    case RuntimeEntry::kUv:
      return uv;
    case RuntimeEntry::kOwnBun:
      return own_bun;
    case RuntimeEntry::kOwnPython:
      return own_python;
    case RuntimeEntry::kOwnUv:
      break;
  }
  return own_uv;
}

DetectedRuntimes RuntimeDetector::detect_all(
    const std::optional<std::filesystem::path>& bin_dir) const {
  return detect_entries(bin_dir, kAllRuntimeEntries);
}

DetectedRuntimes RuntimeDetector::detect_entries(
    const std::optional<std::filesystem::path>& bin_dir,
    const std::vector<RuntimeEntry>& entries) const {
  using Probe = std::function<RuntimeProbe()>;
  auto own = [&](auto member) -> Probe {
    return [this, member, &bin_dir]() -> RuntimeProbe {
      if (!bin_dir) return {};
      return (this->*member)(*bin_dir);
    };
  };
  auto probe_of = [&](RuntimeEntry entry) -> Probe {
    switch (entry) {
      case RuntimeEntry::kOwnBun:
        return own(&RuntimeDetector::detect_own_bun);
      case RuntimeEntry::kOwnPython:
        return own(&RuntimeDetector::detect_own_python);
      case RuntimeEntry::kOwnUv:
        return own(&RuntimeDetector::detect_own_uv);
      case RuntimeEntry::kNode:
        return [this] { return detect_node(); };
      case RuntimeEntry::kBun:
        return [this] { return detect_bun(); };
      case RuntimeEntry::kPython:
        return [this] { return detect_python(); };
      case RuntimeEntry::kUv:
        break;
    }
    return [this] { return detect_uv(); };
  };
  // In the order the threads start; each with the entry it fills.
  std::vector<std::pair<RuntimeEntry, Probe>> probes;
  for (const RuntimeEntry entry : kAllRuntimeEntries) {
    if (std::find(entries.begin(), entries.end(), entry) != entries.end()) {
      probes.emplace_back(entry, probe_of(entry));
    }
  }
  std::vector<RuntimeProbe> found(probes.size());
  {
    std::vector<std::jthread> threads(probes.size());
    for (std::size_t i = 0; i < probes.size(); ++i) {
      try {
        threads[i] = std::jthread([&, i] {
          try {
            found[i] = probes[i].second();
          } catch (...) {
            found[i] = {};  // a probe that fails unexpectedly counts as absent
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
  for (std::size_t i = 0; i < probes.size(); ++i) {
    const RuntimeEntry entry = probes[i].first;
    std::optional<RuntimeInfo>& slot = out.entry(entry);
    slot = std::move(found[i].found);
    if (!slot && found[i].unanswered) {
      out.unanswered.emplace(entry, std::move(*found[i].unanswered));
    }
  }
  return out;
}

RuntimesCache::RuntimesCache(RuntimeDetector detector)
    : ask_([detector = std::move(detector)](const std::optional<std::filesystem::path>& bin_dir,
                                            const std::vector<RuntimeEntry>& entries) {
        return detector.detect_entries(bin_dir, entries);
      }) {}

std::optional<base::WaitStatus> ProbeWait::cut() const {
  std::lock_guard lock(mu_);
  return cut_;
}

std::uint64_t RuntimesCache::rounds_started() const {
  std::lock_guard lock(mu_);
  return started_;
}

DetectedRuntimes RuntimesCache::known_locked() const {
  DetectedRuntimes known = value_;
  if (probing_) {
    for (const RuntimeEntry entry : in_round_) {
      if (!known.entry(entry)) known.asking.insert(entry);
    }
  }
  return known;
}

void RuntimesCache::run_round(std::vector<RuntimeEntry> entries) {
  std::optional<DetectedRuntimes> fresh;
  try {
    fresh = ask_(bin_dir_, entries);
  } catch (...) {
    // Nothing learned: the entries stay to be asked by a later need.
  }
  std::lock_guard lock(mu_);
  if (fresh) {
    for (const RuntimeEntry entry : entries) {
      value_.entry(entry) = std::move(fresh->entry(entry));
      value_.unanswered.erase(entry);
      if (const auto it = fresh->unanswered.find(entry); it != fresh->unanswered.end()) {
        value_.unanswered.emplace(entry, std::move(it->second));
      } else {
        std::erase(to_ask_, entry);
      }
    }
  }
  in_round_.clear();
  probing_ = false;
  ++ended_;
  settled_.notify_all();
}

DetectedRuntimes RuntimesCache::get(const std::optional<std::filesystem::path>& bin_dir,
                                    std::span<const RuntimeEntry> needed, ProbeWait* wait) {
  const auto needs = [&](const std::vector<RuntimeEntry>& entries) {
    return std::any_of(needed.begin(), needed.end(), [&](RuntimeEntry entry) {
      return std::find(entries.begin(), entries.end(), entry) != entries.end();
    });
  };
  std::optional<ProbeWait> unbounded;
  if (wait == nullptr) wait = &unbounded.emplace(base::real_clock(), base::kNoDeadline);
  // Lock order: the cache's, then the wait's.
  bool spent = false;
  {
    std::lock_guard lock(wait->mu_);
    spent = wait->spent_;
  }
  if (spent) {
    // A call that has had its wait takes what is known: it asks nothing.
    std::lock_guard lock(mu_);
    return known_locked();
  }

  std::unique_lock lock(mu_);
  if (started_ == 0) bin_dir_ = bin_dir;
  const bool first = started_ == 0;
  if (!probing_ && (first || needs(to_ask_))) {
    // A new round: every entry not known yet, together.
    in_round_ = to_ask_;
    probing_ = true;
    ++started_;
    bool started = false;
    try {
      started = rounds_.start([this, entries = in_round_] { run_round(entries); });
    } catch (const std::system_error&) {
      // No thread: the round runs here, and this caller waits it out.
    }
    if (!started) {
      const std::vector<RuntimeEntry> entries = in_round_;
      lock.unlock();
      run_round(entries);
      lock.lock();
    }
  }
  // Wait while the first round runs, or while a round asks what this step
  // needs; otherwise what is known now serves.
  if (!probing_ || (ended_ > 0 && !needs(in_round_))) return known_locked();

  const std::uint64_t round = ended_;
  {
    std::lock_guard mark(wait->mu_);
    if (wait->spent_) return known_locked();  // another step of the call took it meanwhile
    wait->spent_ = true;
  }
  const bool ended = wait->clock_.wait_until(settled_, lock, wait->deadline_, wait->stop_,
                                             [&] { return ended_ != round; });
  if (!ended) {
    const base::WaitStatus why =
        wait->stop_.stop_requested() ? base::WaitStatus::Cancelled : base::WaitStatus::TimedOut;
    std::lock_guard cut(wait->mu_);
    wait->cut_ = why;
  }
  return known_locked();
}

RuntimesCache& DetectedRuntimes::process_cache() {
  // Never destroyed: a round may still run when the process ends.
  static auto* const cache =
      new RuntimesCache(RuntimeDetector(ProbeOptions{.timeout = probe_limit_from_environment()}));
  return *cache;
}

DetectedRuntimes DetectedRuntimes::detect(const std::optional<std::filesystem::path>& bin_dir,
                                          std::span<const RuntimeEntry> needed, ProbeWait* wait) {
  return process_cache().get(bin_dir, needed, wait);
}

}  // namespace tessaron::tools::process
