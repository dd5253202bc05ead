/*
 * Turns the host's JSON records into batch structs and computes the next plan from them. The three
 * readers share read_record, which walks the object or the array form and hands each value by
 * index to a lambda, so a lambda's switch must follow the order of its name list. store then moves
 * the parsed value into the struct or passes the error up; the first bad field ends the read and
 * no half-filled struct is returned. plan_batch works on its arguments alone, and the to_json
 * overloads write its plan back out.
 */
#include "core/weixin/batch.h"

#include <array>
#include <utility>

#include "base/json_errors.h"
#include "base/text.h"

namespace tessaron::core::weixin {
namespace {

using base::Err;
using base::Result;

// Bridges the typed result of a base reader to the Result<void> that read_record's callback
// returns. On an error the target keeps the value it had.
template <class T>
Result<void> store(T& target, Result<T> read) {
  if (!read) return Err(std::move(read).error());
  target = std::move(*read);
  return {};
}

// All or nothing: the first element that read_string refuses discards the strings gathered so far.
// An empty array is valid and gives an empty vector.
Result<std::vector<std::string>> read_strings(const nlohmann::json& value) {
  if (!value.is_array()) return Err(base::invalid_type_of(value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    auto text = base::read_string(element);
    if (!text) return Err(std::move(text).error());
    out.push_back(std::move(*text));
  }
  return out;
}

// Reads a record of N fields from an object (each field required, other keys
// ignored) or an array of exactly N values; `field(i, value)` reads field i.
template <std::size_t N, class Field>
Result<void> read_record(const nlohmann::json& value, std::string_view name,
                         const std::array<std::string_view, N>& fields, Field field) {
  // Fields are looked up in list order, not in the order of the input, so the error names the
  // first bad one of the list: an entry {"has_media": 1} fails for the missing "text" before
  // has_media is looked at. A key that is present with null is not missing; it goes to the field's
  // reader.
  if (value.is_object()) {
    for (std::size_t i = 0; i < N; ++i) {
      auto it = value.find(fields[i]);
      if (it == value.end()) return Err(base::missing_field(fields[i]));
      if (auto read = field(i, *it); !read) return read;
    }
    return {};
  }
  if (value.is_array()) {
    // The length is settled before a field is read, so an array of the wrong size reports its size
    // even when its values are bad too. It also keeps value[i] below within bounds.
    if (value.size() < N) {
      return Err(base::invalid_length(
          value.size(), std::string(name) + " with " + std::to_string(N) + " elements"));
    }
    if (value.size() > N) return Err(base::invalid_length(value.size(), "fewer elements in array"));
    for (std::size_t i = 0; i < N; ++i) {
      if (auto read = field(i, value[i]); !read) return read;
    }
    return {};
  }
  return Err(base::invalid_type_of(value, name));
}

}  // namespace

std::string_view to_text(WeixinBatchAction action) {
  switch (action) {
    case WeixinBatchAction::kHoldMediaOnly:
      return "hold_media_only";
    case WeixinBatchAction::kScheduleFlush:
      return "schedule_flush";
    case WeixinBatchAction::kScheduleExpire:
      return "schedule_expire";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "schedule_flush";
}

std::optional<WeixinBatchAction> parse_batch_action(std::string_view text) {
  // Matching through to_text keeps the spellings in one place. A new enumerator must be added to
  // this list as well, or its text could be written but not parsed back.
  for (auto a : {WeixinBatchAction::kHoldMediaOnly, WeixinBatchAction::kScheduleFlush,
                 WeixinBatchAction::kScheduleExpire}) {
    if (to_text(a) == text) return a;
  }
  return std::nullopt;
}

Result<WeixinBatchState> read_batch_state(const nlohmann::json& value) {
  WeixinBatchState s;
  auto read = read_record<4>(value, "struct WeixinBatchState",
                             {"text", "has_media", "message_ids", "is_new_conv"},
                             [&](std::size_t i, const nlohmann::json& v) -> Result<void> {
                               // read_record<4> passes only 0 to 3, so default stands for index 3.
                               // A fifth field needs its own case, or default would store it into
                               // is_new_conv.
                               switch (i) {
                                 case 0:
                                   return store(s.text, base::read_string(v));
                                 case 1:
                                   return store(s.has_media, base::read_bool(v));
                                 case 2:
                                   return store(s.message_ids, read_strings(v));
                                 default:
                                   return store(s.is_new_conv, base::read_bool(v));
                               }
                             });
  if (!read) return Err(std::move(read).error());
  return s;
}

Result<WeixinBatchEntry> read_batch_entry(const nlohmann::json& value) {
  WeixinBatchEntry e;
  auto read = read_record<4>(value, "struct WeixinBatchEntry",
                             {"text", "has_media", "message_id", "is_new_conv"},
                             [&](std::size_t i, const nlohmann::json& v) -> Result<void> {
                               switch (i) {
                                 case 0:
                                   return store(e.text, base::read_string(v));
                                 case 1:
                                   return store(e.has_media, base::read_bool(v));
                                 // One string here, where the state holds a list; plan_batch
                                 // appends it to that list.
                                 case 2:
                                   return store(e.message_id, base::read_string(v));
                                 default:
                                   return store(e.is_new_conv, base::read_bool(v));
                               }
                             });
  if (!read) return Err(std::move(read).error());
  return e;
}

Result<WeixinBatchPolicy> read_batch_policy(const nlohmann::json& value) {
  // A successful read overwrites each of the struct's defaults, since no field may be left out.
  // The 600 and 60000 therefore count only for a policy built in code.
  WeixinBatchPolicy p;
  auto read = read_record<3>(value, "struct WeixinBatchPolicy",
                             {"delay_ms", "media_only_hold_ms", "flush_media_only"},
                             [&](std::size_t i, const nlohmann::json& v) -> Result<void> {
                               switch (i) {
                                 case 0:
                                   return store(p.delay_ms, base::read_u64(v));
                                 case 1:
                                   return store(p.media_only_hold_ms, base::read_u64(v));
                                 default:
                                   return store(p.flush_media_only, base::read_bool(v));
                               }
                             });
  if (!read) return Err(std::move(read).error());
  return p;
}

void to_json(nlohmann::json& out, const WeixinBatchState& state) {
  out = nlohmann::json{{"text", state.text},
                       {"has_media", state.has_media},
                       {"message_ids", state.message_ids},
                       {"is_new_conv", state.is_new_conv}};
}

void to_json(nlohmann::json& out, const WeixinBatchPlan& plan) {
  // The nested state is converted by the overload above, which the library finds through the
  // argument's namespace.
  out = nlohmann::json{{"state", plan.state},
                       {"action", to_text(plan.action)},
                       {"delay_ms", plan.delay_ms},
                       {"emit_pending_media", plan.emit_pending_media}};
}

WeixinBatchPlan plan_batch(const std::optional<WeixinBatchState>& current,
                           const WeixinBatchEntry& entry, const WeixinBatchPolicy& policy) {
  WeixinBatchPlan plan;
  // A copy, so the caller's batch stays as it was and the host has to keep the returned state for
  // the next call.
  plan.state = current.value_or(WeixinBatchState{});
  WeixinBatchState& s = plan.state;
  std::string_view text = base::trim_unicode(entry.text);
  // Blank text adds neither text nor a separator, so a media-only batch stays media-only. With "a"
  // in the batch, an entry "  b " makes it "a\nb"; whitespace inside a text is kept.
  if (!text.empty()) {
    if (!s.text.empty()) s.text += '\n';
    s.text += text;
  }
  if (entry.has_media) s.has_media = true;
  // Ids are not compared with those already held: the same entry planned twice appears twice, in
  // its text as well as its id.
  if (!base::trim_unicode(entry.message_id).empty()) s.message_ids.push_back(entry.message_id);
  if (entry.is_new_conv) s.is_new_conv = true;

  // Judges the batch as a whole, not the new entry. Under the default policy a first entry with
  // only media gives kScheduleExpire after 60000 ms; a later "hi" makes the text non-empty and the
  // plan becomes kScheduleFlush after 600 ms. An entry with neither text nor media on an empty
  // batch also takes this branch.
  if (!s.text.empty() || !s.has_media) {
    plan.action = WeixinBatchAction::kScheduleFlush;
    plan.delay_ms = policy.delay_ms;
    plan.emit_pending_media = false;
  } else {
    plan.delay_ms = policy.media_only_hold_ms;
    plan.action = policy.flush_media_only ? WeixinBatchAction::kScheduleFlush
                                          : WeixinBatchAction::kScheduleExpire;
    // Exactly one of the two holds for a media-only batch: it is flushed, or its media is emitted
    // on expiry.
    plan.emit_pending_media = !policy.flush_media_only;
  }
  return plan;
}

}  // namespace tessaron::core::weixin
