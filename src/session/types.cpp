/*
 * Turns session records into JSON and reads three kinds of value back: compaction data from file
 * text, a prompt-history cursor and a direction from parsed JSON. Compaction text takes one of two
 * routes. The members of an object are read by a checker while the parser runs and only tested for
 * completeness afterwards, whereas an array is walked once parsing is done. The checker carries
 * state from a key to its value and on to the end, so one instance serves one parse. The first
 * fault found ends a read and comes back as an error text.
 */
#include "session/types.h"

#include <utility>
#include <vector>

#include "base/json_errors.h"
#include "base/json_write.h"
#include "base/strict_json.h"

namespace tessaron::session {
namespace {

using base::Err;
using base::Result;
using nlohmann::json;

// The first text is used when the value is neither an object nor an array, the second when an
// array has the wrong number of elements.
constexpr std::string_view kCompactionExpected = "struct CompactionData";
constexpr std::string_view kCompactionLength = "struct CompactionData with 3 elements";

// The three fields of a compaction summary, each read from one value of the
// text. The messages carry no position: the caller adds it.
Result<std::string> read_summary(base::JsonValue value) { return base::read_string(value); }

Result<std::uint64_t> read_covered(base::JsonValue value) { return base::read_u64(value); }

// Reads the members of the top-level object while the text is parsed, so that
// a fault in a member is reported where it stands, before anything that
// follows it in the text. The parser adds the position to each message.
class CompactionMembers final : public base::JsonMemberCheck {
 public:
  // Claims the key and remembers its index for the check_value call that follows. A returned text
  // is the fault, such as a key given twice; an empty one lets the parser go on.
  std::string check_key(std::string_view key) override {
    auto field = keys_.claim(key);
    if (!field) return std::move(field).error();
    current_ = *field;
    return {};
  }

  std::string check_value(std::string_view, base::JsonValue value) override {
    // The case numbers are positions in `keys_`, so reordering the names there means renumbering
    // the cases here and the required indices in finish.
    switch (current_) {
      case 0: {
        auto summary = read_summary(value);
        if (!summary) return std::move(summary).error();
        data_.summary = std::move(*summary);
        break;
      }
      case 1: {
        auto count = read_covered(value);
        if (!count) return std::move(count).error();
        data_.covered_message_count = *count;
        break;
      }
      case 2: {
        // A null is accepted and leaves the field absent, so the result is an optional inside a
        // result: the first test is for failure, the move takes the optional itself.
        auto updated_at = base::read_optional_string(value);
        if (!updated_at) return std::move(updated_at).error();
        data_.updated_at = std::move(*updated_at);
        break;
      }
      // An undeclared key lands here and its value is ignored, whatever its type.
      default:
        break;
    }
    return {};
  }

  // The record once the whole object was read; a required member that never
  // came is reported at the closing brace.
  Result<CompactionData> finish(base::JsonValue object) && {
    // Index 2, "updated_at", is not tested because it may be missing. For {} the error names
    // "summary", since index 0 is looked at first.
    for (std::size_t required : {0u, 1u}) {
      if (!keys_.seen(required)) {
        return Err(object.located_at_end(base::missing_field(keys_.name(required))));
      }
    }
    // Moves the record out, which is why finish can only be called on an rvalue: the checker is
    // spent afterwards.
    return std::move(data_);
  }

 private:
  base::DeclaredKeys<3> keys_{"summary", "covered_message_count", "updated_at"};
  int current_ = decltype(keys_)::kUndeclared;
  CompactionData data_;
};

// The positional form: [summary, covered_message_count, updated_at]. The
// elements are read in order, so a fault in an element is reported before a
// missing element.
Result<CompactionData> read_compaction_array(base::JsonValue array) {
  // Copied into a vector so that the elements can be counted and indexed below.
  const std::vector<base::JsonValue> elements(array.elements().begin(), array.elements().end());
  auto too_short = [&] {
    return Err(array.located_at_end(base::invalid_length(elements.size(), kCompactionLength)));
  };
  CompactionData data;
  // The length is tested again before each access rather than once at the top. Thus ["s"] reports
  // length 1, but [5] reports the wrong type of its first element, although it is too short as
  // well.
  if (elements.empty()) return too_short();
  auto summary = read_summary(elements[0]);
  if (!summary) return Err(elements[0].located(summary.error()));
  data.summary = std::move(*summary);
  if (elements.size() < 2) return too_short();
  auto count = read_covered(elements[1]);
  if (!count) return Err(elements[1].located(count.error()));
  data.covered_message_count = *count;
  if (elements.size() < 3) return too_short();
  auto updated_at = base::read_optional_string(elements[2]);
  if (!updated_at) return Err(elements[2].located(updated_at.error()));
  data.updated_at = std::move(*updated_at);
  // Surplus elements are reported only after the first three were read without fault, at the
  // position of the fourth but with the full count: five elements give length 5.
  if (elements.size() > 3) {
    return Err(elements[3].located(base::invalid_length(elements.size(), kCompactionLength)));
  }
  return data;
}

}  // namespace

std::string_view agent_end_reason_text(AgentEndReason reason) {
  switch (reason) {
    case AgentEndReason::kCompleted:
      return "completed";
    case AgentEndReason::kMaxTurns:
      return "max_turns";
    case AgentEndReason::kAborted:
      return "aborted";
    case AgentEndReason::kError:
      return "error";
  }
  // Reached only by a value outside the enumerators, which then reads as an error.
  return "error";
}

nlohmann::json to_json(const SessionRecord& record) {
  json out = json::object();
  out["message"] = ai::to_json(record.message);
  if (record.record_id) out["record_id"] = *record.record_id;
  out["ts"] = record.ts;
  return out;
}

nlohmann::json to_json(const SessionMeta& meta) {
  json out = json::object();
  out["created_at"] = meta.created_at;
  out["message_count"] = meta.message_count;
  out["session_id"] = meta.session_id;
  out["updated_at"] = meta.updated_at;
  return out;
}

nlohmann::json to_json(const CompactionData& data) {
  json out = json::object();
  out["covered_message_count"] = data.covered_message_count;
  out["summary"] = data.summary;
  if (data.updated_at) out["updated_at"] = *data.updated_at;
  return out;
}

nlohmann::json to_json(const PromptHistoryCursor& cursor) {
  json out = json::object();
  out["offset"] = cursor.offset;
  out["session_id"] = cursor.session_id;
  return out;
}

nlohmann::json to_json(const PromptHistoryEntry& entry) {
  json out = json::object();
  out["cursor"] = to_json(entry.cursor);
  out["value"] = entry.value;
  return out;
}

nlohmann::json to_json(AgentEndReason reason) { return std::string(agent_end_reason_text(reason)); }

// Uses the ordered writer instead of to_json, whose object sorts its keys and would put
// "covered_message_count" before "summary".
std::string compaction_file_text(const CompactionData& data) {
  base::OrderedJsonWriter writer(base::OrderedJsonWriter::Layout::kPretty);
  writer.member("summary", data.summary);
  writer.member("covered_message_count", data.covered_message_count);
  if (data.updated_at) writer.member("updated_at", *data.updated_at);
  return writer.finish();
}

base::Result<CompactionData> compaction_data_from_text(std::string_view text) {
  // The parser fills this object through the pointer in `options`, so it has to outlive the parse
  // call.
  CompactionMembers members;
  base::StrictJsonOptions options;
  options.member_check = &members;
  auto document = base::parse_strict_json(text, options);
  if (!document) return Err(std::move(document).error());
  base::JsonValue root = document->root();
  // For an object the members were already read during the parse, so only the check for missing
  // ones is left.
  if (root.is_object()) return std::move(members).finish(root);
  if (root.is_array()) return read_compaction_array(root);
  return Err(root.located(base::invalid_type(root.describe(), kCompactionExpected)));
}

base::Result<PromptHistoryCursor> prompt_history_cursor_from_json(const nlohmann::json& value) {
  // The length is checked before the elements here, unlike in the compaction array: [5] fails for
  // its length, not for the type of 5. ["s", 7] gives session "s" at offset 7.
  if (value.is_array()) {
    if (value.size() != 2) {
      return Err(base::invalid_length(value.size(), "struct PromptHistoryCursor with 2 elements"));
    }
    auto id = base::read_string(value[0]);
    if (!id) return Err(std::move(id).error());
    auto offset = base::read_u64(value[1]);
    if (!offset) return Err(std::move(offset).error());
    return PromptHistoryCursor{std::move(*id), *offset};
  }
  if (!value.is_object()) {
    return Err(base::invalid_type_of(value, "struct PromptHistoryCursor"));
  }
  // Members are met in the value's key order (a fault in "offset" is found
  // before one in "session_id"); missing members are reported afterwards, in
  // declaration order.
  PromptHistoryCursor cursor;
  // Presence needs its own flags because an empty id and offset 0 are also what an untouched
  // cursor holds.
  bool has_session_id = false;
  bool has_offset = false;
  for (const auto& [key, member] : value.items()) {
    if (key == "session_id") {
      auto id = base::read_string(member);
      if (!id) return Err(std::move(id).error());
      cursor.session_id = std::move(*id);
      has_session_id = true;
    } else if (key == "offset") {
      auto offset = base::read_u64(member);
      if (!offset) return Err(std::move(offset).error());
      cursor.offset = *offset;
      has_offset = true;
    }
  }
  if (!has_session_id) return Err(base::missing_field("session_id"));
  if (!has_offset) return Err(base::missing_field("offset"));
  return cursor;
}

std::string_view prompt_history_direction_text(PromptHistoryDirection direction) {
  return direction == PromptHistoryDirection::kOlder ? "older" : "newer";
}

// Both accepted forms end in the same two names: "older" and {"older": null} give the same
// direction.
base::Result<PromptHistoryDirection> prompt_history_direction_from_json(
    const nlohmann::json& value) {
  if (value.is_object()) {
    // The unit variant written as a map: {"older": null}.
    if (value.size() != 1) {
      // Rejects {} as well as an object with two members; past this point begin() is known to
      // point at a member.
      return Err(base::invalid_value(base::describe_value(value), "map with a single key"));
    }
    const auto it = value.begin();
    const std::string& key = it.key();
    const json& member = it.value();
    // The value is judged before the name, so {"x": 1} fails for the type of 1 and {"x": null} for
    // the unknown name.
    if (!member.is_null()) {
      return Err(base::invalid_type_of(member, "unit variant"));
    }
    if (key == "older") return PromptHistoryDirection::kOlder;
    if (key == "newer") return PromptHistoryDirection::kNewer;
    return Err(base::unknown_variant(key, {"older", "newer"}));
  }
  // This test has to precede get_ref, which throws when the value is not a string.
  if (!value.is_string()) return Err(base::invalid_type_of(value, "string or map"));
  const std::string& text = value.get_ref<const std::string&>();
  if (text == "older") return PromptHistoryDirection::kOlder;
  if (text == "newer") return PromptHistoryDirection::kNewer;
  return Err(base::unknown_variant(text, {"older", "newer"}));
}

}  // namespace tessaron::session
