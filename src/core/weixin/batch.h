#pragma once

// Batch planning: the host collects the admitted messages of one
// conversation into a batch before it starts an agent turn. It passes the
// batch so far, the new message and its policy; plan_batch answers the new
// batch and when to flush it or let pending media expire. Nothing is kept
// here between calls.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tessaron::core::weixin {

struct WeixinBatchState {
  std::string text{};  // the batch's texts joined by "\n"
  bool has_media = false;
  std::vector<std::string> message_ids{};
  bool is_new_conv = false;
  bool operator==(const WeixinBatchState&) const = default;
};

struct WeixinBatchEntry {
  std::string text{};
  bool has_media = false;
  std::string message_id{};
  bool is_new_conv = false;
  bool operator==(const WeixinBatchEntry&) const = default;
};

struct WeixinBatchPolicy {
  std::uint64_t delay_ms = 600;
  std::uint64_t media_only_hold_ms = 60000;
  bool flush_media_only = false;
  bool operator==(const WeixinBatchPolicy&) const = default;
};

// plan_batch produces only the last two.
enum class WeixinBatchAction { kHoldMediaOnly, kScheduleFlush, kScheduleExpire };

// "hold_media_only", "schedule_flush", "schedule_expire"; and back (exact).
std::string_view to_text(WeixinBatchAction action);
std::optional<WeixinBatchAction> parse_batch_action(std::string_view text);

struct WeixinBatchPlan {
  WeixinBatchState state{};
  WeixinBatchAction action = WeixinBatchAction::kScheduleFlush;
  std::uint64_t delay_ms = 0;
  bool emit_pending_media = false;
  bool operator==(const WeixinBatchPlan&) const = default;
};

// Readers of the host's records: an object with every field (other keys
// ignored) or an array of exactly the field values in declaration order.
// Errors: "missing field `text`", "invalid type: null, expected struct
// WeixinBatchState", "invalid type: string \"x\", expected a boolean",
// "invalid value: integer `-1`, expected u64", "invalid length 3, expected
// struct WeixinBatchEntry with 4 elements", "invalid length 5, expected
// fewer elements in array".
base::Result<WeixinBatchState> read_batch_state(const nlohmann::json& value);
base::Result<WeixinBatchEntry> read_batch_entry(const nlohmann::json& value);
base::Result<WeixinBatchPolicy> read_batch_policy(const nlohmann::json& value);

// Written forms: the field names as keys, the action as its text.
void to_json(nlohmann::json& out, const WeixinBatchState& state);
void to_json(nlohmann::json& out, const WeixinBatchPlan& plan);

// Adds `entry` to `current` (an empty batch when none): its trimmed text
// joined after a "\n", its message id (untrimmed) when not blank; has_media
// and is_new_conv only ever turn true. Then: a batch with text, or without
// media, is flushed after the policy's delay_ms; a media-only batch waits
// media_only_hold_ms and is flushed (flush_media_only) or expires with its
// media emitted. Never fails.
WeixinBatchPlan plan_batch(const std::optional<WeixinBatchState>& current,
                           const WeixinBatchEntry& entry, const WeixinBatchPolicy& policy);

}  // namespace tessaron::core::weixin
