/*
 * Keeps what is known about the public package indexes in two JSON documents: a health record per
 * source, shared through the user's directory, and a selection policy per runtime host directory.
 * Reading is all or nothing: a document becomes a full state or nothing. The health_for_ functions
 * and policy_or_fresh then decide whether a stored state is used or a fresh one takes its place,
 * and the writers put the state back through the same fill functions that produce the text forms.
 * A hash of proxy settings and host name ties health results to the network they were measured on.
 */
#include "tools/python_runtime/index_health.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/json_write.h"
#include "base/strict_json.h"
#include "base/text.h"
#include "tools/backup/siphash.h"
#include "tools/python_runtime/environment.h"
#include "tools/python_runtime/json_state.h"
#include "tools/python_runtime/runtime_folders.h"
#include "tools/python_runtime/tool_dirs.h"
#include "tools/python_runtime/write_if_changed.h"

namespace tessaron::tools::python_runtime {
namespace {

using nlohmann::json;

// The hosts that serve each candidate's simple index.
constexpr std::string_view kTunaHost = "pypi.tuna.tsinghua.edu.cn";
constexpr std::string_view kUstcHost = "mirrors.ustc.edu.cn";
constexpr std::string_view kAliyunHost = "mirrors.aliyun.com";
constexpr std::string_view kPypiHost = "pypi.org";

std::string https_url(std::string_view host, std::string_view path) {
  return "https://" + std::string(host) + std::string(path);
}

// Both branches are built as json explicitly, so the conditional has one type and an absent value
// is written as null.
template <class T>
json optional_json(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

// Writes the members into an object the caller has already opened. Absent values appear as null
// instead of being left out, so each record has the same 13 members; the names must match the key
// list in read_record.
void write_record(base::OrderedJsonWriter& w, const SourceHealthRecord& r) {
  w.member("id", r.id)
      .member("index_url", r.index_url)
      .member("region_hint", r.region_hint)
      .member("priority", r.priority)
      .member("last_probe_status", optional_json(r.last_probe_status))
      .member("last_http_status", optional_json(r.last_http_status))
      .member("last_ttfb_ms", optional_json(r.last_ttfb_ms))
      .member("last_total_ms", optional_json(r.last_total_ms))
      .member("last_download_signal_ms", optional_json(r.last_download_signal_ms))
      .member("last_success_at", optional_json(r.last_success_at))
      .member("last_failure_at", optional_json(r.last_failure_at))
      .member("last_failure_class", optional_json(r.last_failure_class))
      .member("consecutive_failures", r.consecutive_failures);
}

// --- strict reading ---------------------------------------------------------
// Every reader returns false on anything that makes the document unreadable.

bool read_into(base::JsonValue v, std::string& out) {
  auto r = base::read_string(v);
  if (!r) return false;
  out = std::move(*r);
  return true;
}

// Null is a valid value here and clears the target, whereas the plain string overload above has no
// way to represent it.
bool read_into(base::JsonValue v, std::optional<std::string>& out) {
  auto r = base::read_optional_string(v);
  if (!r) return false;
  out = std::move(*r);
  return true;
}

bool read_into(base::JsonValue v, std::uint32_t& out) {
  auto r = base::read_u32(v);
  if (!r) return false;
  out = *r;
  return true;
}

bool read_into(base::JsonValue v, std::optional<std::uint64_t>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  auto r = base::read_u64(v);
  if (!r) return false;
  out = *r;
  return true;
}

// Reads at 32 bits and then checks the range, so a value that is too large is refused instead of
// wrapped. For a 16-bit target 65535 is accepted, while 65536 fails and would otherwise have
// become 0.
template <class Narrow>
bool read_narrow(base::JsonValue v, Narrow& out) {
  std::uint32_t wide = 0;
  if (!read_into(v, wide) || wide > std::numeric_limits<Narrow>::max()) return false;
  out = static_cast<Narrow>(wide);
  return true;
}

bool read_into(base::JsonValue v, std::optional<std::uint16_t>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  std::uint16_t value = 0;
  if (!read_narrow(v, value)) return false;
  out = value;
  return true;
}

// Reads one source record. A single bad member discards the record, and read_health_state then
// discards the whole document with it.
std::optional<SourceHealthRecord> read_record(base::JsonValue v) {
  if (!v.is_object()) return std::nullopt;
  // The position of a key in this list is the case number in the switch below and the index in the
  // required list at the end. Inserting or moving a key means renumbering both.
  base::DeclaredKeys keys{"id",
                          "index_url",
                          "region_hint",
                          "priority",
                          "last_probe_status",
                          "last_http_status",
                          "last_ttfb_ms",
                          "last_total_ms",
                          "last_download_signal_ms",
                          "last_success_at",
                          "last_failure_at",
                          "last_failure_class",
                          "consecutive_failures"};
  SourceHealthRecord r;
  for (const base::JsonMember& m : v.members()) {
    auto field = keys.claim(m.key);
    if (!field) return std::nullopt;
    bool ok = true;
    switch (*field) {
      case 0:
        ok = read_into(m.value, r.id);
        break;
      case 1:
        ok = read_into(m.value, r.index_url);
        break;
      case 2:
        ok = read_into(m.value, r.region_hint);
        break;
      case 3:
        ok = read_narrow(m.value, r.priority);
        break;
      case 4:
        ok = read_into(m.value, r.last_probe_status);
        break;
      case 5:
        ok = read_into(m.value, r.last_http_status);
        break;
      case 6:
        ok = read_into(m.value, r.last_ttfb_ms);
        break;
      case 7:
        ok = read_into(m.value, r.last_total_ms);
        break;
      case 8:
        ok = read_into(m.value, r.last_download_signal_ms);
        break;
      case 9:
        ok = read_into(m.value, r.last_success_at);
        break;
      case 10:
        ok = read_into(m.value, r.last_failure_at);
        break;
      case 11:
        ok = read_into(m.value, r.last_failure_class);
        break;
      case 12:
        ok = read_into(m.value, r.consecutive_failures);
        break;
      default:
        break;
    }
    if (!ok) return std::nullopt;
  }
  // The identity fields, the priority and the failure count must be present. The eight others may
  // be missing, which leaves them at their defaults, the same as an explicit null.
  for (std::size_t required : {0, 1, 2, 3, 12}) {
    if (!keys.seen(required)) return std::nullopt;
  }
  return r;
}

}  // namespace

// The ids are what stored records are matched by, so renaming one makes ensure_health_candidates
// add a new record and leave the old one in the file.
std::vector<PackageIndexCandidate> default_public_index_candidates() {
  return {
      {.id = "tuna",
       .index_url = https_url(kTunaHost, "/simple"),
       .region_hint = "cn-mainland",
       .priority = 0},
      {.id = "ustc",
       .index_url = https_url(kUstcHost, "/pypi/simple"),
       .region_hint = "cn-mainland",
       .priority = 1},
      {.id = "aliyun",
       .index_url = https_url(kAliyunHost, "/pypi/simple"),
       .region_hint = "cn-mainland",
       .priority = 2},
      {.id = "pypi",
       .index_url = https_url(kPypiHost, "/simple"),
       .region_hint = "global",
       .priority = 3},
  };
}

// The remaining fields keep their defaults, so the record carries no probe results.
SourceHealthRecord fresh_source_health_record(const PackageIndexCandidate& candidate) {
  return {.id = candidate.id,
          .index_url = candidate.index_url,
          .region_hint = candidate.region_hint,
          .priority = candidate.priority};
}

// The version is the one health_for_selection accepts; changing one without the other would make
// each stored state look outdated. The probe time stays unset, so health_is_fresh answers false
// until a probe is recorded.
GlobalIndexHealthState fresh_global_index_health_state(
    const std::vector<PackageIndexCandidate>& candidates, std::string fingerprint) {
  GlobalIndexHealthState state{.version = 1, .network_fingerprint_hash = std::move(fingerprint)};
  for (std::string_view project : kProbeTargetProjects) {
    state.probe_target_projects.emplace_back(project);
  }
  for (const auto& candidate : candidates) {
    state.sources.push_back(fresh_source_health_record(candidate));
  }
  return state;
}

// Matches by id alone. A record already present keeps its stored URL, priority and history even if
// the candidate differs, and records of sources that are no longer candidates stay. New records go
// at the end, and since each is seen by the next check, a repeated id in the candidates adds only
// one.
void ensure_health_candidates(GlobalIndexHealthState& state,
                              const std::vector<PackageIndexCandidate>& candidates) {
  for (const auto& candidate : candidates) {
    bool present = false;
    for (const auto& record : state.sources) present = present || record.id == candidate.id;
    if (!present) state.sources.push_back(fresh_source_health_record(candidate));
  }
}

WorkspaceIndexPolicyState fresh_workspace_index_policy() { return {}; }

// Hashes the four values in a fixed order into 16 lowercase hex digits. Changing the order, the
// separator or the hash would make stored fingerprints stop matching, and health_for_selection
// would then start from a fresh state.
std::string network_fingerprint_hash(const NetworkFingerprintInputs& inputs) {
  backup::SipHasher13 hasher;
  for (const auto* value :
       {&inputs.http_proxy, &inputs.https_proxy, &inputs.no_proxy, &inputs.host_name}) {
    // A value that is unset or not valid UTF-8 adds nothing but the separator, so the two cases
    // hash alike.
    if (*value && base::is_valid_utf8(**value)) hasher.write(**value);
    // The byte 0xFF can't occur in valid UTF-8, so it marks where each value ends. Without it "ab"
    // followed by "c" would hash the same as "a" followed by "bc".
    hasher.write("\xFF");
  }
  // Sixteen digits for the 64-bit hash and the terminating zero.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hasher.finish()));
  return text;
}

// Only the upper-case variable names are read. A variable set to an empty text is kept as a
// present value, not treated as unset.
NetworkFingerprintInputs current_network_fingerprint_inputs() {
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  NetworkFingerprintInputs inputs{.http_proxy = env("HTTP_PROXY"),
                                  .https_proxy = env("HTTPS_PROXY"),
                                  .no_proxy = env("NO_PROXY")};
  std::array<char, 256> host{};
  // One byte less than the buffer is offered, so the last one stays zero and the name is
  // terminated even when it is cut short. On failure the host name stays absent.
  if (::gethostname(host.data(), host.size() - 1) == 0) inputs.host_name = host.data();
  return inputs;
}

std::string network_fingerprint_hash() {
  return network_fingerprint_hash(current_network_fingerprint_inputs());
}

// No probe time means not fresh, whatever the clock says. An absent current time means the clock
// stands before the epoch, hence before any recorded probe, and counts as fresh.
bool health_is_fresh(std::optional<std::uint64_t> probed_at, std::optional<std::uint64_t> now) {
  if (!probed_at) return false;
  if (!now) return true;
  // A probe time in the future, as after the clock was set back, gives age 0 instead of an
  // unsigned wrap: probed at 100 and now 90 is fresh, not an age near 2^64. The limit itself still
  // counts as fresh.
  std::uint64_t age = *now > *probed_at ? *now - *probed_at : 0;
  return age <= kHealthFreshSeconds;
}

bool health_is_fresh(const GlobalIndexHealthState& state, const base::Clock& clock) {
  // Unsigned seconds can't express a time before 1970, so that case is passed on as an absent
  // time.
  bool before_epoch = clock.system_now().time_since_epoch().count() < 0;
  return health_is_fresh(state.probed_at,
                         before_epoch ? std::nullopt : std::optional(now_unix_secs(clock)));
}

std::filesystem::path workspace_index_policy_path(const std::filesystem::path& runtime_host_dir) {
  return runtime_host_dir / ".tessaron" / "pypi-index-policy.json";
}

namespace {

void fill_health_state(base::OrderedJsonWriter& w, const GlobalIndexHealthState& state) {
  w.member("version", state.version)
      .member("network_fingerprint_hash", state.network_fingerprint_hash)
      .member("probe_target_projects", state.probe_target_projects)
      .member("probed_at", optional_json(state.probed_at));
  w.begin_array("sources");
  for (const auto& record : state.sources) {
    // begin_element opens the object that end_object closes; write_record only fills it.
    w.begin_element();
    write_record(w, record);
    w.end_object();
  }
  w.end_array();
}

// Used for both the file and policy_state_text, so the two agree in members and order. A new
// member also needs a key and a branch in read_policy_state.
void fill_policy_state(base::OrderedJsonWriter& w, const WorkspaceIndexPolicyState& p) {
  w.member("version", p.version)
      .member("canonical_source_id", optional_json(p.canonical_source_id))
      .member("canonical_index_url", optional_json(p.canonical_index_url))
      .member("selected_source_id", optional_json(p.selected_source_id))
      .member("selected_index_url", optional_json(p.selected_index_url))
      .member("selection_reason", optional_json(p.selection_reason))
      .member("last_lock_source_id", optional_json(p.last_lock_source_id))
      .member("last_install_source_id", optional_json(p.last_install_source_id))
      .member("last_success_at", optional_json(p.last_success_at))
      .member("last_failure_at", optional_json(p.last_failure_at))
      .member("last_failure_class", optional_json(p.last_failure_class));
}

// Reads the whole document or nothing. The version is only parsed here; whether it is acceptable
// is decided by the caller, such as health_for_selection.
std::optional<GlobalIndexHealthState> read_health_state(base::JsonValue root) {
  if (!root.is_object()) return std::nullopt;
  // As in read_record, the order of these keys fixes the case numbers and the required indexes
  // below.
  base::DeclaredKeys keys{"version", "network_fingerprint_hash", "probe_target_projects",
                          "probed_at", "sources"};
  GlobalIndexHealthState state;
  for (const base::JsonMember& m : root.members()) {
    auto field = keys.claim(m.key);
    if (!field) return std::nullopt;
    bool ok = true;
    switch (*field) {
      case 0:
        ok = read_into(m.value, state.version);
        break;
      case 1:
        ok = read_into(m.value, state.network_fingerprint_hash);
        break;
      case 2:
        ok = m.value.is_array();
        // The loop runs on after a bad element and may add an empty name, but ok stays false from
        // then on and the state is dropped below.
        for (base::JsonValue element : m.value.elements()) {
          std::string project;
          ok = ok && read_into(element, project);
          state.probe_target_projects.push_back(std::move(project));
        }
        break;
      case 3:
        ok = read_into(m.value, state.probed_at);
        break;
      case 4:
        ok = m.value.is_array();
        for (base::JsonValue element : m.value.elements()) {
          auto record = read_record(element);
          ok = ok && record.has_value();
          if (record) state.sources.push_back(std::move(*record));
        }
        break;
      default:
        break;
    }
    if (!ok) return std::nullopt;
  }
  // Index 3, probed_at, may be missing and then reads as never probed.
  for (std::size_t required : {0, 1, 2, 4}) {
    if (!keys.seen(required)) return std::nullopt;
  }
  return state;
}

std::optional<WorkspaceIndexPolicyState> read_policy_state(base::JsonValue root) {
  if (!root.is_object()) return std::nullopt;
  base::DeclaredKeys keys{"version",
                          "canonical_source_id",
                          "canonical_index_url",
                          "selected_source_id",
                          "selected_index_url",
                          "selection_reason",
                          "last_lock_source_id",
                          "last_install_source_id",
                          "last_success_at",
                          "last_failure_at",
                          "last_failure_class"};
  WorkspaceIndexPolicyState p;
  // Indexed by key position, with an unused slot 0 for the version so that the numbers line up:
  // key 3, "selected_source_id", lands in p.selected_source_id. The pointers refer to the local p,
  // which must stay in place while the loop runs.
  std::optional<std::string>* texts[] = {nullptr,
                                         &p.canonical_source_id,
                                         &p.canonical_index_url,
                                         &p.selected_source_id,
                                         &p.selected_index_url,
                                         &p.selection_reason,
                                         &p.last_lock_source_id,
                                         &p.last_install_source_id};
  for (const base::JsonMember& m : root.members()) {
    auto field = keys.claim(m.key);
    if (!field) return std::nullopt;
    bool ok = true;
    if (*field == 0) {
      ok = read_into(m.value, p.version);
    } else if (*field >= 1 && *field <= 7) {
      ok = read_into(m.value, *texts[*field]);
    } else if (*field == 8) {
      ok = read_into(m.value, p.last_success_at);
    } else if (*field == 9) {
      ok = read_into(m.value, p.last_failure_at);
    } else if (*field == 10) {
      ok = read_into(m.value, p.last_failure_class);
    }
    if (!ok) return std::nullopt;
  }
  // Only the version is required; a document holding nothing else is a valid policy without a
  // selection.
  if (!keys.seen(0)) return std::nullopt;
  return p;
}

// State is deduced from both arguments, so a fill function for the other state type doesn't
// compile. The text ends with a newline.
template <class State>
std::string state_text(const State& state, void (*fill)(base::OrderedJsonWriter&, const State&)) {
  base::OrderedJsonWriter w(base::OrderedJsonWriter::Layout::kPretty);
  fill(w, state);
  return w.finish() + "\n";
}

}  // namespace

std::string health_state_text(const GlobalIndexHealthState& state) {
  return state_text(state, fill_health_state);
}

std::string policy_state_text(const WorkspaceIndexPolicyState& state) {
  return state_text(state, fill_policy_state);
}

std::optional<std::filesystem::path> global_index_health_path() {
  return python_user_dir("pypi-index-health.json");
}

std::optional<GlobalIndexHealthState> read_health_state_file(const std::filesystem::path& path) {
  return read_json_file<GlobalIndexHealthState>(path, read_health_state);
}

std::optional<WorkspaceIndexPolicyState> read_workspace_index_policy(
    const std::filesystem::path& path) {
  return read_json_file<WorkspaceIndexPolicyState>(path, read_policy_state);
}

base::Result<void, std::string> write_health_state_file(const std::filesystem::path& path,
                                                        const GlobalIndexHealthState& state) {
  return write_json_file(path, [&](base::OrderedJsonWriter& w) { fill_health_state(w, state); });
}

// Expects a path shaped like the one workspace_index_policy_path builds, because both the host
// directory and the state folder are derived from it. For "/w/.tessaron/pypi-index-policy.json" it
// opens ".tessaron" under "/w" and writes the last component there.
base::Result<void, std::string> write_workspace_index_policy(
    const std::filesystem::path& path, const WorkspaceIndexPolicyState& state) {
  const auto fill = [&](base::OrderedJsonWriter& w) { fill_policy_state(w, state); };
  // The host's state directory, reached without following a link there.
  const std::string state_dir[] = {path.parent_path().filename().native()};
  auto dir = open_runtime_folder(path.parent_path().parent_path(), state_dir);
  if (!dir) return base::Err("failed to create parent dir: " + dir.error());
  // Written relative to the opened folder, so replacing that folder's path after the open can't
  // redirect the write.
  auto written =
      write_if_changed_at(dir->get(), path.filename().native(), json_state_text(fill), path);
  if (!written) return base::Err(std::move(written).error());
  return {};
}

// Choosing a source relies on measurements, so a state of another version or another network is
// set aside entirely. A match is kept and topped up with candidates it lacks.
GlobalIndexHealthState health_for_selection(std::optional<GlobalIndexHealthState> stored,
                                            const std::vector<PackageIndexCandidate>& candidates,
                                            const std::string& fingerprint) {
  if (stored && stored->version == 1 && stored->network_fingerprint_hash == fingerprint) {
    ensure_health_candidates(*stored, candidates);
    return std::move(*stored);
  }
  return fresh_global_index_health_state(candidates, fingerprint);
}

// Unlike health_for_selection, a stored state is kept whatever its version or fingerprint, and
// both stay as they were. The fingerprint argument is used only when nothing was stored.
GlobalIndexHealthState health_for_recording(std::optional<GlobalIndexHealthState> stored,
                                            const std::vector<PackageIndexCandidate>& candidates,
                                            const std::string& fingerprint) {
  GlobalIndexHealthState state =
      stored ? std::move(*stored) : fresh_global_index_health_state(candidates, fingerprint);
  ensure_health_candidates(state, candidates);
  return state;
}

// The policy has no fingerprint to compare, so the version alone decides; an absent or unreadable
// file and another version all give the empty policy.
WorkspaceIndexPolicyState policy_or_fresh(std::optional<WorkspaceIndexPolicyState> stored) {
  if (stored && stored->version == 1) return std::move(*stored);
  return fresh_workspace_index_policy();
}

}  // namespace tessaron::tools::python_runtime
