#include "tools/process/runtime_detect.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "base/background_threads.h"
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

// The process cache, once made (DetectedRuntimes::end_rounds).
std::atomic<RuntimesCache*> made_process_cache{nullptr};

// How much of each of a probe's outputs is kept, and the longest line read
// as an answer: a version answer is one short line. Whatever a probe writes
// beyond is read and dropped.
constexpr std::size_t kProbeKeep = 64 * 1024;

// One probe's run: what it printed when it exited successfully, or the
// probe itself when it did not answer in time (with its process when the
// kernel could not end it), or nothing known when its stop ended it.
struct ProbeRun {
  std::optional<base::Collected> answered;
  std::optional<UnansweredProbe> unanswered;
  bool stopped = false;
  std::weak_ptr<base::LiveChild> left{};
};

// Told each chunk a probe writes as it is read (run_and_collect's
// `answered`): whether the answer has come whole.
using AnswerReader = std::function<bool(bool from_stderr, std::string_view chunk)>;

// `limit`: what is left of the probe's limit (the whole of it, unless
// candidates share it); the unanswered probe is named with the whole.
ProbeRun run_probe(const std::string& program, const std::vector<std::string>& args,
                   const ProbeOptions& options, std::chrono::milliseconds limit,
                   AnswerReader reader) {
  // In a group of its own, so that the time limit, and the stop of the
  // process, end what a wrapper started too, not the wrapper alone; and
  // the group ends with the probe once its answer is read, so that nothing
  // a wrapper left running outlives it. Only what leaves the group
  // (setsid) escapes.
  base::SpawnOptions spawn{
      .program = program, .args = args, .env = options.env, .new_process_group = true};
  if (options.ops != nullptr) spawn.ops = options.ops;
  if (options.children != nullptr) spawn.children = options.children;
  auto collected = base::run_and_collect(
      spawn, base::ChildWait::within(std::max(limit, std::chrono::milliseconds(0)), options.stop),
      {.keep_at_most = kProbeKeep,
       .end_group_at_exit = true,
       .answered = std::move(reader),
       .end_grace = kProbeEndGrace});
  // Not started because the process is stopping: nothing is known.
  if (!collected && collected.error().code == ECANCELED) return {std::nullopt, std::nullopt, true};
  if (collected && collected->cancelled) {
    return {std::nullopt, std::nullopt, true, collected->left};
  }
  if (collected && collected->timed_out) {
    return {std::nullopt, UnansweredProbe{program, options.timeout}, false, collected->left};
  }
  if (!collected || !collected->status.success()) return {};
  return {std::move(*collected), std::nullopt};
}

// The probe a run did not answer: named, with its process when it lives on.
RuntimeProbe not_answered(ProbeRun& run) {
  RuntimeProbe probe{std::nullopt, std::move(run.unanswered)};
  if (probe.unanswered && !run.left.expired()) probe.unended.records.push_back(run.left);
  return probe;
}

// One output of a probe cut into lines as it comes. Only the line not
// ended yet is kept, and at most kProbeKeep bytes of it: a longer line is
// no answer.
class LineSplitter {
 public:
  // Hands each line `chunk` ends to `line` (without its line feed).
  template <class Line>
  void take(std::string_view chunk, Line&& line) {
    while (!chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, nl);
      if (!overlong_ && partial_.size() + piece.size() > kProbeKeep) {
        overlong_ = true;
        partial_.clear();
      }
      if (!overlong_) partial_.append(piece);
      if (nl == std::string_view::npos) return;
      if (!overlong_) line(std::string_view(partial_));
      partial_.clear();
      overlong_ = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  // Whether a line was begun and not ended.
  bool pending() const { return overlong_ || !partial_.empty(); }
  // The line begun and not ended, when one was and it is not too long.
  std::optional<std::string_view> rest() const {
    if (overlong_ || partial_.empty()) return std::nullopt;
    return std::string_view(partial_);
  }

 private:
  std::string partial_;
  bool overlong_ = false;
};

// A version answer read as it comes: the first version piece of a line of
// standard output, or of standard error when standard output holds nothing
// but white space. Whole once such a line has ended.
class VersionAnswer {
 public:
  bool take(bool from_stderr, std::string_view chunk) {
    Stream& stream = streams_[from_stderr ? 1 : 0];
    if (stream.blank) stream.blank = base::trim_unicode(base::decode_utf8_lossy(chunk)).empty();
    stream.lines.take(chunk, [&](std::string_view line) { read_line(stream, line); });
    return answering().version.has_value();
  }
  // At the end: a last line without its line feed counts too.
  std::optional<std::string> finish() {
    for (Stream& stream : streams_) {
      if (const auto rest = stream.lines.rest()) read_line(stream, *rest);
    }
    return answering().version;
  }

 private:
  struct Stream {
    LineSplitter lines;
    bool blank = true;
    std::optional<std::string> version;
  };
  static void read_line(Stream& stream, std::string_view line) {
    if (stream.version) return;
    stream.version = parse_version_text(base::trim_unicode(base::decode_utf8_lossy(line)));
  }
  const Stream& answering() const { return streams_[0].blank ? streams_[1] : streams_[0]; }

  Stream streams_[2];
};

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

// The record of one line of the Python probe: a JSON object with string
// members "executable" and "version".
std::optional<PythonProbeLine> probe_line(std::string_view bytes) {
  if (bytes.ends_with('\r')) bytes.remove_suffix(1);
  const std::string decoded = base::decode_utf8_lossy(bytes);
  const std::string_view line = base::trim_unicode(decoded);
  if (!line.starts_with('{')) return std::nullopt;
  auto json = nlohmann::json::parse(line, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  auto executable = json.find("executable");
  auto version = json.find("version");
  if (executable == json.end() || !executable->is_string() || version == json.end() ||
      !version->is_string()) {
    return std::nullopt;
  }
  return PythonProbeLine{executable->get<std::string>(), version->get<std::string>()};
}

// The Python probe's answer read as it comes: the last record line of its
// standard output. Whole once a record has come and no line is begun after
// it.
class PythonAnswer {
 public:
  bool take(bool from_stderr, std::string_view chunk) {
    if (!from_stderr) {
      lines_.take(chunk, [&](std::string_view line) {
        if (auto record = probe_line(line)) last_ = std::move(record);
      });
    }
    return last_.has_value() && !lines_.pending();
  }
  // At the end: a last line without its line feed counts too.
  std::optional<PythonProbeLine> finish() {
    if (const auto rest = lines_.rest()) {
      if (auto record = probe_line(*rest)) last_ = std::move(record);
    }
    return last_;
  }

 private:
  LineSplitter lines_;
  std::optional<PythonProbeLine> last_;
};

}  // namespace

std::string UnansweredProbe::message() const {
  return program + " did not answer within " + seconds_text(limit) + " s";
}

bool UnendedProbes::any_lives() const {
  return std::any_of(records.begin(), records.end(),
                     [](const auto& record) { return base::still_unreaped(record); });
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
  VersionAnswer answer;
  ProbeRun run = run_probe(program, args, options_, limit,
                           [&answer](bool from_stderr, std::string_view chunk) {
                             return answer.take(from_stderr, chunk);
                           });
  if (run.stopped) return {std::nullopt, std::nullopt, true};
  if (!run.answered) return not_answered(run);
  auto version = answer.finish();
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
      // The record is one line: once it has come, the answer is complete.
      PythonAnswer answer;
      ProbeRun run = run_probe(name, {"-c", std::string(kPythonProbeCode)}, options_, limit,
                               [&answer](bool from_stderr, std::string_view chunk) {
                                 return answer.take(from_stderr, chunk);
                               });
      if (run.stopped) return {std::nullopt, std::nullopt, true};
      if (!run.answered) return not_answered(run);
      auto line = answer.finish();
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
  UnendedProbes unended;
  bool stopped = false;
  for (Slot& slot : slots) {
    if (slot.got.found) return std::move(slot.got);
    keep_first(unanswered, std::move(slot.got.unanswered));
    for (auto& record : slot.got.unended.records) unended.records.push_back(std::move(record));
    stopped = stopped || slot.got.stopped;
  }
  // A candidate its stop ended might have been the one.
  if (stopped) return {std::nullopt, std::nullopt, true};
  if (!unanswered) return {};
  return {std::nullopt, std::move(unanswered), false, std::move(unended)};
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
  DetectedRuntimes out;
  std::mutex mu;
  ask_entries(bin_dir, entries, {}, [&](RuntimeEntry entry, RuntimeProbe got) {
    std::lock_guard lock(mu);
    out.entry(entry) = std::move(got.found);
    if (!out.entry(entry) && got.unanswered) {
      out.unanswered.emplace(entry, std::move(*got.unanswered));
    }
  });
  return out;
}

void RuntimeDetector::ask_entries(
    const std::optional<std::filesystem::path>& bin_dir, const std::vector<RuntimeEntry>& entries,
    std::stop_token stop, const std::function<void(RuntimeEntry, RuntimeProbe)>& answer) const {
  RuntimeDetector detector = *this;
  detector.options_.stop = std::move(stop);
  using Probe = std::function<RuntimeProbe()>;
  auto own = [&](auto member) -> Probe {
    return [&detector, member, &bin_dir]() -> RuntimeProbe {
      if (!bin_dir) return {};
      return (detector.*member)(*bin_dir);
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
        return [&detector] { return detector.detect_node(); };
      case RuntimeEntry::kBun:
        return [&detector] { return detector.detect_bun(); };
      case RuntimeEntry::kPython:
        return [&detector] { return detector.detect_python(); };
      case RuntimeEntry::kUv:
        break;
    }
    return [&detector] { return detector.detect_uv(); };
  };
  // In the order the threads start; each with the entry it fills.
  std::vector<std::pair<RuntimeEntry, Probe>> probes;
  for (const RuntimeEntry entry : kAllRuntimeEntries) {
    if (std::find(entries.begin(), entries.end(), entry) != entries.end()) {
      probes.emplace_back(entry, probe_of(entry));
    }
  }
  auto run = [&](std::size_t i) {
    RuntimeProbe got;
    try {
      got = probes[i].second();
    } catch (...) {
      got = {};  // a probe that fails unexpectedly counts as absent
    }
    if (detector.options_.stop.stop_requested()) got = {std::nullopt, std::nullopt, true};
    if (!got.stopped) answer(probes[i].first, std::move(got));
  };
  std::vector<std::jthread> threads;
  for (std::size_t i = 0; i + 1 < probes.size(); ++i) {
    try {
      threads.emplace_back([&run, i] { run(i); });
    } catch (const std::system_error&) {
      run(i);  // no thread: asked here, the later ones after it
    }
  }
  if (!probes.empty()) run(probes.size() - 1);
}

RuntimesCache::RuntimesCache(RuntimeDetector detector)
    : ask_([detector = std::move(detector)](const std::optional<std::filesystem::path>& bin_dir,
                                            const std::vector<RuntimeEntry>& entries,
                                            std::stop_token stop, const Answer& answer) {
        detector.ask_entries(bin_dir, entries, std::move(stop), answer);
      }) {}

RuntimesCache::RuntimesCache(AskAll ask)
    : ask_([ask = std::move(ask)](const std::optional<std::filesystem::path>& bin_dir,
                                  const std::vector<RuntimeEntry>& entries, std::stop_token,
                                  const Answer& answer) {
        DetectedRuntimes got = ask(bin_dir, entries);
        for (const RuntimeEntry entry : entries) {
          RuntimeProbe probe{std::move(got.entry(entry))};
          if (const auto it = got.unanswered.find(entry); it != got.unanswered.end()) {
            probe.unanswered = it->second;
          }
          answer(entry, std::move(probe));
        }
      }) {}

RuntimesCache::~RuntimesCache() {
  // Every round's thread uses the cache until it lets itself go.
  static_cast<void>(close(base::WaitBounds(base::kNoDeadline, {})));
}

std::optional<base::WaitStatus> ProbeWait::cut() const {
  std::lock_guard lock(mu_);
  return cut_;
}

base::ChildWait ProbeWait::child_wait() const {
  if (deadline_ == base::kNoDeadline) return base::ChildWait(base::kNoDeadline, stop_);
  return base::ChildWait::within(deadline_ - clock_.now(), stop_);
}

bool ProbeWait::wait_within(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                            const std::function<bool()>& ready) {
  if (clock_.wait_until(cv, lock, deadline_, stop_, ready)) return true;
  mark_cut();
  return false;
}

void ProbeWait::note(std::string text) {
  std::lock_guard lock(mu_);
  if (!note_) note_ = std::move(text);
}

std::optional<std::string> ProbeWait::noted() const {
  std::lock_guard lock(mu_);
  return note_;
}

void ProbeWait::mark_cut() {
  std::lock_guard lock(mu_);
  if (cut_) return;
  cut_ = stop_.stop_requested() ? base::WaitStatus::Cancelled : base::WaitStatus::TimedOut;
}

std::uint64_t RuntimesCache::rounds_started() const {
  std::lock_guard lock(mu_);
  return started_;
}

std::size_t RuntimesCache::rounds_running() const {
  std::lock_guard lock(mu_);
  return rounds_.size();
}

bool RuntimesCache::settled_locked(RuntimeEntry entry) {
  return slot(entry).answered && !value_.unanswered.contains(entry);
}

void RuntimesCache::answer_within(std::chrono::milliseconds limit, const base::Clock& clock) {
  std::lock_guard lock(mu_);
  answer_limit_ = limit;
  clock_ = &clock;
}

bool RuntimesCache::past_answer_limit_locked(const Slot& s) const {
  return answer_limit_ && s.asking() && clock_->now() >= s.asked_at + *answer_limit_;
}

namespace {

// What the probe of `entry` starts first, as its unanswered probe names it.
std::string first_program(RuntimeEntry entry, const std::optional<std::filesystem::path>& bin_dir) {
  const std::filesystem::path dir = bin_dir.value_or(std::filesystem::path());
  switch (entry) {
    case RuntimeEntry::kNode:
      return "node";
    case RuntimeEntry::kBun:
      return "bun";
    case RuntimeEntry::kPython:
      return "python3";
    case RuntimeEntry::kUv:
      return "uv";
    case RuntimeEntry::kOwnBun:
      return path_text(dir / "bun");
    case RuntimeEntry::kOwnUv:
      return path_text(dir / "uv");
    case RuntimeEntry::kOwnPython:
      break;
  }
  const auto parent = path_parent(dir.native());
  const std::filesystem::path base = parent ? std::filesystem::path(*parent) : dir;
  return path_text(base / "runtime" / "python" / "bin" / "python3");
}

}  // namespace

DetectedRuntimes RuntimesCache::known_locked() {
  DetectedRuntimes known = value_;
  for (const RuntimeEntry entry : kAllRuntimeEntries) {
    const Slot& s = slot(entry);
    if (known.entry(entry)) continue;
    // Its ask goes on in the background: for the callers it did not answer.
    if (past_answer_limit_locked(s)) {
      known.unanswered.insert_or_assign(
          entry, UnansweredProbe{first_program(entry, bin_dir_), *answer_limit_});
      continue;
    }
    if (s.asking() || !s.answered) known.asking.insert(entry);
  }
  return known;
}

void RuntimesCache::run_round(const std::vector<RuntimeEntry>& entries, std::stop_token stop) {
  std::set<RuntimeEntry> taken;  // under mu_
  try {
    ask_(bin_dir_, entries, std::move(stop), [&](RuntimeEntry entry, RuntimeProbe got) {
      std::lock_guard lock(mu_);
      if (got.stopped || !taken.insert(entry).second ||
          std::find(entries.begin(), entries.end(), entry) == entries.end()) {
        return;
      }
      value_.entry(entry) = std::move(got.found);
      value_.unanswered.erase(entry);
      if (!value_.entry(entry) && got.unanswered) {
        value_.unanswered.emplace(entry, std::move(*got.unanswered));
      }
      Slot& s = slot(entry);
      s.answered = true;
      s.unended = std::move(got.unended);
      ++s.asks_ended;
      changed_.notify_all();
    });
  } catch (...) {
    // What did not answer stays to be asked by a later need.
  }
  std::lock_guard lock(mu_);
  for (const RuntimeEntry entry : entries) {
    if (!taken.contains(entry)) ++slot(entry).asks_ended;
  }
  changed_.notify_all();
}

void RuntimesCache::start_round(std::unique_lock<std::mutex>& lock,
                                std::vector<RuntimeEntry> entries) {
  for (const RuntimeEntry entry : entries) {
    ++slot(entry).asks_begun;
    slot(entry).asked_at = clock_->now();
  }
  ++started_;
  const auto self = rounds_.emplace(rounds_.end());
  try {
    // The thread's last step, under mu_, lets it go: once its round has
    // ended nobody may be left to join it (close() waits for it to be gone
    // from the list, within its bounds), and a finished thread kept
    // unjoined would keep its stack for as long as the cache stays idle.
    *self = std::thread([this, self, entries, stop = stop_.get_token()] {
      run_round(entries, stop);
      std::lock_guard end(mu_);
      self->detach();
      rounds_.erase(self);
      changed_.notify_all();
    });
    return;
  } catch (const std::system_error&) {
    rounds_.erase(self);
  }
  // No thread: the round runs here, and this caller waits it out.
  const std::stop_token stop = stop_.get_token();
  lock.unlock();
  run_round(entries, stop);
  lock.lock();
}

bool RuntimesCache::close(const base::WaitBounds& bounds) {
  std::unique_lock lock(mu_);
  closed_ = true;
  stop_.request_stop();
  changed_.notify_all();
  return base::real_clock().wait_until(changed_, lock, bounds.deadline(), bounds.stop(),
                                       [this] { return rounds_.empty(); });
}

DetectedRuntimes RuntimesCache::get(const std::optional<std::filesystem::path>& bin_dir,
                                    std::span<const RuntimeEntry> needed, ProbeWait* wait,
                                    std::span<const RuntimeEntry> used) {
  std::optional<ProbeWait> unbounded;
  if (wait == nullptr) wait = &unbounded.emplace(base::real_clock(), base::kNoDeadline);
  // Lock order: the cache's, then the wait's.
  std::unique_lock lock(mu_);
  if (started_ == 0 && !closed_) {
    bin_dir_ = bin_dir;
    start_round(lock, kAllRuntimeEntries);
  }
  std::set<RuntimeEntry> waited;
  {
    std::lock_guard mark(wait->mu_);
    waited = wait->waited_;
  }
  // Asked again: what this step needs, is not known, is not being asked,
  // and this call has not asked or waited for yet.
  std::vector<RuntimeEntry> ask;
  for (const RuntimeEntry entry : kAllRuntimeEntries) {
    const bool need = std::find(needed.begin(), needed.end(), entry) != needed.end();
    if (need && !settled_locked(entry) && !slot(entry).asking() && !waited.contains(entry) &&
        !slot(entry).unended.any_lives()) {
      ask.push_back(entry);
    }
  }
  if (!ask.empty() && !closed_) start_round(lock, std::move(ask));

  // Waited for: what this step needs, and what it uses while an ask of it
  // runs; each until the ask running now has ended.
  std::vector<std::pair<RuntimeEntry, std::uint64_t>> pending;
  std::set<RuntimeEntry> settle;
  for (const RuntimeEntry entry : kAllRuntimeEntries) {
    const bool need = std::find(needed.begin(), needed.end(), entry) != needed.end();
    const bool use = std::find(used.begin(), used.end(), entry) != used.end();
    const Slot& s = slot(entry);
    if (!need && !(use && (s.asking() || s.asks_ended == 0))) continue;
    settle.insert(entry);
    if (s.asking() && !waited.contains(entry)) pending.emplace_back(entry, s.asks_begun);
  }
  std::optional<base::WaitStatus> cut;
  if (!pending.empty()) {
    std::lock_guard mark(wait->mu_);
    cut = wait->cut_;
  }
  if (!pending.empty() && !cut) {
    // Each ask is waited for until its answer limit at most (on this
    // cache's clock, moved onto the wait's): an end there is no cut.
    base::SteadyTime until = wait->deadline_;
    bool limited = false;
    if (answer_limit_) {
      base::SteadyTime latest = slot(pending.front().first).asked_at;
      for (const auto& p : pending) latest = std::max(latest, slot(p.first).asked_at);
      const base::SteadyTime limit_at =
          wait->clock_.now() + (latest + *answer_limit_ - clock_->now());
      if (limit_at < until) {
        until = limit_at;
        limited = true;
      }
    }
    const bool ended = wait->clock_.wait_until(changed_, lock, until, wait->stop_, [&] {
      return closed_ || std::all_of(pending.begin(), pending.end(), [&](const auto& p) {
               return slot(p.first).asks_ended >= p.second;
             });
    });
    if (!ended && wait->stop_.stop_requested()) {
      cut = base::WaitStatus::Cancelled;
    } else if (!ended && !(limited && wait->clock_.now() < wait->deadline_)) {
      cut = base::WaitStatus::TimedOut;
    }
  }
  DetectedRuntimes known = known_locked();
  // Nothing will answer once the cache is closed: the wait ends there.
  if (!cut && closed_ && std::any_of(settle.begin(), settle.end(), [&](RuntimeEntry entry) {
        return known.asking.contains(entry);
      })) {
    cut = base::WaitStatus::Cancelled;
  }
  std::lock_guard mark(wait->mu_);
  wait->waited_.insert(settle.begin(), settle.end());
  if (cut && !wait->cut_) wait->cut_ = cut;
  return known;
}

void DetectedRuntimes::end_rounds() {
  if (RuntimesCache* cache = made_process_cache.load()) {
    static_cast<void>(cache->close(base::WaitBounds::within(kRoundsEndWait, {})));
  }
}

RuntimesCache& DetectedRuntimes::process_cache() {
  // Never destroyed: a round may still run when the process ends.
  static auto* const cache = [] {
    // A probe is answered for within its limit, and given a few times it
    // in the background, so that a slow answer is still learned.
    const std::chrono::milliseconds limit = probe_limit_from_environment();
    auto* made =
        new RuntimesCache(RuntimeDetector(ProbeOptions{.timeout = limit * kProbeBackgroundFactor}));
    made->answer_within(limit);
    made_process_cache.store(made);
    // A process that returns from main ends the rounds before its static
    // objects go.
    base::BackgroundThreads::at_process_end(&DetectedRuntimes::end_rounds);
    return made;
  }();
  return *cache;
}

DetectedRuntimes DetectedRuntimes::detect(const std::optional<std::filesystem::path>& bin_dir,
                                          std::span<const RuntimeEntry> needed, ProbeWait* wait,
                                          std::span<const RuntimeEntry> used) {
  return process_cache().get(bin_dir, needed, wait, used);
}

}  // namespace tessaron::tools::process
