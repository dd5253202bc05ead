/*
 * Asks for permission by sending a prompt as a JSON line and blocks the asking thread until an
 * answer comes or the time limit runs out. request_permission() enters the prompt in a table under
 * a fresh id and waits on its watched state; resolve() and set_hold(), called from other threads,
 * find it by that id and change the state. Whoever takes the entry out of the table settles the
 * prompt, which is how an answer and a time-out that meet are kept apart. One mutex guards the
 * table, another the prompt counts.
 */
#include "core/permission/broker.h"

#include <limits>
#include <mutex>

#include "base/json_errors.h"
#include "base/json_write.h"
#include "base/log.h"
#include "base/uuid.h"
#include "base/watched.h"
#include "tools/policy/engine.h"

namespace tessaron::core::permission {

// What a waiting prompt watches. resolve() sets `answer` and `dropped` in
// one change. set_hold() counts every change (a hold sent twice with the
// same value is two changes) and keeps the time spent held, measured at the
// changes themselves, so the limit does not depend on when the waiting
// thread gets to run.
struct WaitState {
  std::optional<PermissionResponseData> answer;
  bool held = false;
  std::uint64_t hold_changes = 0;
  base::SteadyTime held_since{};
  base::Duration held_total{};
  bool dropped = false;   // the broker let go of the prompt: no more holds
  bool listening = true;  // the waiter still waits
};

// Held by shared pointer: resolve() takes the entry out of the table while the waiter still reads
// the state through its own reference.
struct PermissionBroker::Pending {
  base::Watched<WaitState> state;
};

std::string_view to_text(Decision decision) {
  return decision == Decision::Allow ? "allow" : "deny";
}

// Matches exact text only, so "Allow" or an empty string is a denial too.
Decision parse_decision(std::string_view text) {
  if (text == "allow") return Decision::Allow;
  if (text == "deny") return Decision::Deny;
  base::log::warn(kLogTarget, "unknown permission decision, defaulting to deny",
                  {{"decision", std::string(text)}});
  return Decision::Deny;
}

base::Result<PermissionResponseData> permission_response_from_json(const nlohmann::json& value) {
  if (!value.is_object()) {
    return base::Err(base::invalid_type_of(value, "struct PermissionResponseData"));
  }
  // Members are read in key order, as a record reader meets them; a missing
  // required member is reported after the present ones were read.
  PermissionResponseData out;
  // A wrong type is reported before a missing member: a numeric "decision" with no "request_id"
  // gives the error about the decision. The decision's text is not checked here, but in
  // parse_decision() once the waiter has it.
  if (const auto* d = base::find_member(value, "decision")) {
    auto text = base::read_string(*d);
    if (!text) return base::Err(std::move(text.error()));
    out.decision = std::move(*text);
  }
  if (const auto* r = base::find_member(value, "request_id")) {
    auto text = base::read_string(*r);
    if (!text) return base::Err(std::move(text.error()));
    out.request_id = std::move(*text);
  }
  if (const auto* s = base::find_member(value, "scope", /*null_is_absent=*/true)) {
    auto text = base::read_string(*s);
    if (!text) return base::Err(std::move(text.error()));
    out.scope = std::move(*text);
  }
  // With both required members missing, this is the one reported.
  if (base::find_member(value, "request_id") == nullptr) {
    return base::Err(base::missing_field("request_id"));
  }
  if (base::find_member(value, "decision") == nullptr) {
    return base::Err(base::missing_field("decision"));
  }
  return out;
}

nlohmann::json to_json(const PermissionRequestData& data) {
  // An unset value is written as null, so the key is there in every prompt.
  const auto opt_text = [](const std::optional<std::string>& text) -> nlohmann::json {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
  };
  nlohmann::json out = nlohmann::json::object();
  out["request_id"] = data.request_id;
  out["tool"] = data.tool;
  out["params"] = data.params;
  out["reason"] = data.reason;
  out["dangerous"] = data.dangerous;
  out["countdown_seconds"] =
      data.countdown_seconds ? nlohmann::json(*data.countdown_seconds) : nlohmann::json(nullptr);
  out["allow_session_scope"] = data.allow_session_scope;
  out["session_id"] = opt_text(data.session_id);
  out["request_count_for_session"] = data.request_count_for_session;
  out["grant_subject"] = opt_text(data.grant_subject);
  out["grant_pattern"] = opt_text(data.grant_pattern);
  return out;
}

PermissionBroker::PermissionBroker(chat::OutputSender output, const base::Clock& clock)
    : output_(std::move(output)), clock_(clock) {}

PermissionBroker::~PermissionBroker() = default;

std::size_t PermissionBroker::pending_count() const {
  std::shared_lock lock(pending_mutex_);
  return pending_.size();
}

// Finds and erases under one exclusive lock, so of several callers with the same id only one gets
// the entry. A null return means that the id was never there or that another caller has settled
// it.
std::shared_ptr<PermissionBroker::Pending> PermissionBroker::take(const std::string& request_id) {
  std::unique_lock lock(pending_mutex_);
  const auto it = pending_.find(request_id);
  if (it == pending_.end()) return nullptr;
  auto entry = std::move(it->second);
  pending_.erase(it);
  return entry;
}

PermissionAnswer PermissionBroker::request_permission(
    std::string_view tool_name, const nlohmann::json& arguments, std::string_view reason,
    const std::optional<std::string>& session_id, std::optional<std::uint64_t> countdown_seconds,
    bool dangerous, bool allow_session_scope) {
  const std::string id = "perm-" + base::new_uuid_v4();
  auto entry = std::make_shared<Pending>();
  {
    // Entered before the line is sent, or an answer that comes back at once would find no prompt.
    std::unique_lock lock(pending_mutex_);
    pending_.emplace(id, entry);
  }
  // However this returns, the prompt stops listening and leaves the table.
  struct Guard {
    PermissionBroker& broker;
    const std::string& id;
    Pending& entry;
    ~Guard() {
      // Cleared before the entry leaves the table, so a hold that arrives between the two steps is
      // refused. take() does nothing when resolve() or the time-out has already removed the entry.
      entry.state.update([](WaitState& s) { s.listening = false; });
      broker.take(id);
    }
  } guard{*this, id, *entry};

  const std::string subject =
      tools::policy::PolicyEngine::permission_prompt_subject(tool_name, arguments);
  std::uint32_t count = 0;
  {
    std::unique_lock lock(counts_mutex_);
    auto& slot = counts_[CountKey{session_id, subject}];
    // Stops at the maximum instead of wrapping to 0. The count is raised before sending, so a
    // prompt that fails to go out is counted as well.
    if (slot < std::numeric_limits<std::uint32_t>::max()) ++slot;
    count = slot;
  }

  PermissionRequestData data;
  data.request_id = id;
  data.tool = std::string(tool_name);
  data.params = arguments;
  data.reason = std::string(reason);
  data.dangerous = dangerous;
  data.countdown_seconds = countdown_seconds;
  data.allow_session_scope = allow_session_scope;
  data.session_id = session_id;
  data.request_count_for_session = count;
  if (allow_session_scope) data.grant_subject = subject;
  nlohmann::json line = nlohmann::json::object();
  // Read before the send, so time spent in sending counts towards the limit.
  const base::SteadyTime started = clock_.now();
  line["id"] = id;
  line["event"] = "permission_request";
  line["data"] = to_json(data);
  if (!output_.send(base::dump_lossy(line))) {
    base::log::warn(kLogTarget, "failed to emit permission_request event: channel closed");
    return {};
  }
  base::log::debug(kLogTarget, "permission_request emitted, waiting for response",
                   {{"request_id", id}, {"tool", std::string(tool_name)}});

  const auto answered = [&](const PermissionResponseData& response) -> PermissionAnswer {
    base::log::debug(kLogTarget, "permission response received",
                     {{"request_id", id},
                      {"decision", response.decision},
                      {"scope", response.scope.value_or("")}});
    return {parse_decision(response.decision), response.scope};
  };
  const auto timed_out = [&]() -> PermissionAnswer {
    // Only one side can win the entry. If this call gets it, a later resolve() finds nothing and
    // returns false, so no answer is reported as delivered and then lost.
    if (take(id) == nullptr) {
      // resolve() took the prompt first and is handing over its answer,
      // which it already reported as delivered: wait for it.
      auto done = entry->state.wait_until(clock_, base::kNoDeadline, {},
                                          [](const WaitState& s) { return s.answer.has_value(); });
      return answered(*done.value.answer);
    }
    base::log::warn(kLogTarget, "permission request timed out after 60s \u2014 denying",
                    {{"request_id", id}});
    return {};
  };

  // The limit counts the time the prompt was not held: a hold pauses it and
  // a release resumes with what was left.
  while (true) {
    const WaitState now = entry->state.get();
    if (now.answer) return answered(*now.answer);
    // The count seen in this snapshot is what the wait compares with. A hold that lands between
    // get() and the wait already differs from it, so the wait ends at once instead of missing the
    // change.
    const std::uint64_t seen = now.hold_changes;
    const auto changed = [&](const WaitState& s) {
      return s.answer.has_value() || (!s.dropped && s.hold_changes != seen);
    };
    if (now.held && !now.dropped) {
      // A held prompt has no deadline; only an answer or another hold change ends this wait.
      entry->state.wait_until(clock_, base::kNoDeadline, {}, changed);
      continue;
    }
    // The limit is moved back by the time spent held. With a limit of 60 s, a prompt held from 10
    // s to 40 s has 30 s in held_total and ends 90 s after the start, so 50 s are left on release.
    // The comparison is arranged so that a sum that would pass kNoDeadline is never computed.
    const base::SteadyTime deadline =
        now.held_total >= base::kNoDeadline - started - kPermissionTimeout
            ? base::kNoDeadline
            : started + kPermissionTimeout + now.held_total;
    const auto done = entry->state.wait_until(clock_, deadline, {}, changed);
    // An answer wins over a hold change or a time-out that came with it.
    if (done.value.answer) return answered(*done.value.answer);
    // Ready without an answer means a hold change, so the loop starts again with a new snapshot
    // and deadline.
    if (done.status != base::WaitStatus::Ready) return timed_out();
  }
}

bool PermissionBroker::resolve(const std::string& request_id, PermissionResponseData response) {
  // Taking the entry first makes a second answer to the same id return false instead of replacing
  // the first.
  auto entry = take(request_id);
  if (entry == nullptr) {
    base::log::warn(kLogTarget, "no pending permission request found (may have timed out)",
                    {{"request_id", request_id}});
    return false;
  }
  entry->state.update([&](WaitState& s) {
    s.answer = std::move(response);
    s.dropped = true;
  });
  return true;
}

bool PermissionBroker::set_hold(const std::string& request_id, bool held) {
  // Kept through the update below, so take() cannot remove the entry while its hold is being
  // changed.
  std::shared_lock lock(pending_mutex_);
  const auto it = pending_.find(request_id);
  if (it == pending_.end()) {
    base::log::warn(kLogTarget, "no pending permission request found for hold update",
                    {{"request_id", request_id}, {"held", held ? "true" : "false"}});
    return false;
  }
  bool listened = false;
  const base::SteadyTime now = clock_.now();
  it->second->state.update([&](WaitState& s) {
    if (!s.listening || s.dropped) return;
    // A repeated hold keeps the first start time: holds at 10 s and 20 s with a release at 40 s
    // add 30 s, not 20 s.
    if (held && !s.held) s.held_since = now;
    // Calls share the lock and read the clock before the update, so a release may carry an earlier
    // time than the hold it ends. The comparison keeps such a pair from taking time off
    // held_total.
    if (!held && s.held && now > s.held_since) s.held_total += now - s.held_since;
    s.held = held;
    ++s.hold_changes;
    listened = true;
  });
  return listened;
}

}  // namespace tessaron::core::permission
