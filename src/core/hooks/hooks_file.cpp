/*
 * Reads a hooks file into typed groups of handlers and computes the content hash that trust is
 * tied to. load_hooks_file checks and reads the file, then parse_hooks_file descends through
 * read_events, read_group and read_handler, each taking one JSON level. The first error at any
 * level is passed straight up, so a file is accepted whole or not at all. The name tables at the
 * top serve both directions, text to enum and back, and also supply the member names the parser
 * accepts.
 */
#include "core/hooks/hooks_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/capped_read.h"
#include "base/json_errors.h"
#include "base/json_write.h"
#include "base/sha256.h"
#include "base/strict_json.h"
#include "base/text.h"

namespace tessaron::core::hooks {
namespace {

using base::Err;
using base::JsonMember;
using base::JsonValue;
using base::Result;

// Indexed by the event's numeric value, and read_events pairs the same positions with its lists,
// so a reordering here has to be matched in both places.
constexpr std::string_view kEventNames[] = {"PreToolUse", "PermissionRequest", "PostToolUse",
                                            "SessionStart", "UserPromptSubmit"};
// These go into the keys under which the configuration stores enable and trust state; changing one
// detaches the existing records from their hooks.
constexpr std::string_view kEventKeyNames[] = {
    "pre-tool-use", "permission-request", "post-tool-use", "session-start", "user-prompt-submit"};
constexpr std::string_view kHandlerTypes[] = {"command", "prompt", "agent"};

std::string wrong_type(JsonValue value, std::string_view expected) {
  return value.located(base::invalid_type(value.describe(), expected));
}

// A scalar reader's message placed after the value.
template <class T>
Result<T> located(JsonValue value, Result<T> read) {
  if (!read) return Err(value.located(read.error()));
  return read;
}

Result<std::optional<std::string>> optional_string(JsonValue value) {
  return located(value, base::read_optional_string(value));
}

// The "type" member, which may stand anywhere in the handler's object.
Result<HookHandlerType> read_handler_tag(JsonValue object) {
  std::optional<JsonValue> tag;
  // Runs through all members instead of stopping at the first "type", so that a second one is
  // found and refused.
  for (const JsonMember& m : object.members()) {
    if (m.key != "type") continue;
    if (tag) return Err(m.located(base::duplicate_field("type")));
    tag = m.value;
  }
  if (!tag) return Err(object.located_at_end(base::missing_field("type")));
  if (!tag->is_string()) return Err(wrong_type(*tag, "variant identifier"));
  const std::optional<HookHandlerType> type = handler_type_from_text(tag->as_string());
  if (!type) {
    return Err(tag->located(base::unknown_variant(tag->as_string(), kHandlerTypes)));
  }
  return *type;
}

// Takes two passes, because the type decides which other members count and may come last in the
// object. The first pass finds the type, the second reads the members of a command handler.
Result<HookHandlerConfig> read_handler(JsonValue value) {
  if (!value.is_object()) return Err(wrong_type(value, "internally tagged enum HookHandlerConfig"));
  auto type = read_handler_tag(value);
  if (!type) return Err(std::move(type).error());
  HookHandlerConfig handler;
  handler.type = *type;
  // Prompt and agent handlers keep only their type. Their other members are not looked at, so a
  // "timeout" of the wrong type is no error there.
  if (handler.type != HookHandlerType::kCommand) return handler;

  // kMemberOf maps each declared name to its member; the two names of an
  // aliased member map to the same one, so using both is a repeat.
  base::DeclaredKeys keys{"type",    "command",     "commandWindows", "command_windows",
                          "timeout", "timeout_sec", "async",          "statusMessage"};
  enum Member { kType, kCommand, kCommandWindows, kTimeout, kAsync, kStatusMessage, kCount };
  // Runs parallel to the names in keys, position by position: "timeout" at 4 and "timeout_sec" at
  // 5 both give kTimeout. A name added to one list needs its entry at the same place in the other.
  constexpr Member kMemberOf[] = {kType,    kCommand, kCommandWindows, kCommandWindows,
                                  kTimeout, kTimeout, kAsync,          kStatusMessage};
  // Indexed by Member, not by key position. A repeat is reported under this name whichever alias
  // was written: "timeout_sec" after "timeout" is a duplicate "timeout".
  constexpr std::string_view kPrimary[] = {"type",    "command", "commandWindows",
                                           "timeout", "async",   "statusMessage"};
  bool seen[kCount] = {};
  for (const JsonMember& m : value.members()) {
    auto index = keys.claim(m);
    if (!index) return Err(std::move(index).error());
    // Unknown members are skipped, not refused.
    if (*index == decltype(keys)::kUndeclared) continue;
    const Member member = kMemberOf[*index];
    if (seen[member]) return Err(m.located(base::duplicate_field(kPrimary[member])));
    seen[member] = true;
    switch (member) {
      case kType:
        break;
      case kCommand: {
        auto text = located(m.value, base::read_string(m.value));
        if (!text) return Err(std::move(text).error());
        handler.command = std::move(*text);
        break;
      }
      case kCommandWindows: {
        auto text = optional_string(m.value);
        if (!text) return Err(std::move(text).error());
        handler.command_windows = std::move(*text);
        break;
      }
      case kTimeout:
        // A null leaves the timeout absent but has already been marked as seen, so a "timeout_sec"
        // after it is still a repeat.
        if (!m.value.is_null()) {
          auto seconds = located(m.value, base::read_u64(m.value));
          if (!seconds) return Err(std::move(seconds).error());
          handler.timeout = *seconds;
        }
        break;
      case kAsync: {
        auto flag = located(m.value, base::read_bool(m.value));
        if (!flag) return Err(std::move(flag).error());
        handler.async = *flag;
        break;
      }
      case kStatusMessage: {
        auto text = optional_string(m.value);
        if (!text) return Err(std::move(text).error());
        handler.status_message = std::move(*text);
        break;
      }
      // No entry of kMemberOf gives kCount; it only sizes the seen array, and the case completes
      // the switch.
      case kCount:
        break;
    }
  }
  // Asks whether the member was present, not what it holds.
  if (!seen[kCommand]) return Err(value.located_at_end(base::missing_field("command")));
  return handler;
}

// Both members may be missing: an empty object gives a group without matcher and without handlers.
// An undeclared member matches neither index below and is passed over.
Result<MatcherGroup> read_group(JsonValue value) {
  if (!value.is_object()) return Err(wrong_type(value, "struct MatcherGroup"));
  MatcherGroup group;
  base::DeclaredKeys keys{"matcher", "hooks"};
  for (const JsonMember& m : value.members()) {
    auto index = keys.claim(m);
    if (!index) return Err(std::move(index).error());
    if (*index == 0) {
      auto matcher = optional_string(m.value);
      if (!matcher) return Err(std::move(matcher).error());
      group.matcher = std::move(*matcher);
    } else if (*index == 1) {
      if (!m.value.is_array()) return Err(wrong_type(m.value, "a sequence"));
      for (JsonValue element : m.value.elements()) {
        auto handler = read_handler(element);
        if (!handler) return Err(std::move(handler).error());
        group.hooks.push_back(std::move(*handler));
      }
    }
  }
  return group;
}

Result<HookEventsToml> read_events(JsonValue value) {
  if (!value.is_object()) return Err(wrong_type(value, "struct HookEventsToml"));
  HookEventsToml events;
  // Must stand in the order of kEventNames, since the index claimed for a name picks the list:
  // "PostToolUse" is index 2 and fills post_tool_use.
  std::vector<MatcherGroup>* lists[] = {&events.pre_tool_use, &events.permission_request,
                                        &events.post_tool_use, &events.session_start,
                                        &events.user_prompt_submit};
  base::DeclaredKeys keys{kEventNames[0], kEventNames[1], kEventNames[2], kEventNames[3],
                          kEventNames[4]};
  for (const JsonMember& m : value.members()) {
    auto index = keys.claim(m);
    if (!index) return Err(std::move(index).error());
    if (*index == decltype(keys)::kUndeclared) continue;
    // An event that is present needs an array; null is refused, while leaving the event out gives
    // an empty list.
    if (!m.value.is_array()) return Err(wrong_type(m.value, "a sequence"));
    for (JsonValue element : m.value.elements()) {
      auto group = read_group(element);
      if (!group) return Err(std::move(group).error());
      lists[*index]->push_back(std::move(*group));
    }
  }
  return events;
}

std::string read_failure(const std::filesystem::path& path, std::string_view reason) {
  return "failed to read hooks config " + display_path(path) + ": " + std::string(reason);
}

}  // namespace

std::string_view to_text(HookEventName event) { return kEventNames[static_cast<int>(event)]; }

std::optional<HookEventName> hook_event_from_text(std::string_view text) {
  for (HookEventName event : kHookEvents) {
    if (to_text(event) == text) return event;
  }
  return std::nullopt;
}

std::string_view key_name(HookEventName event) { return kEventKeyNames[static_cast<int>(event)]; }

std::string_view to_text(HookHandlerType type) { return kHandlerTypes[static_cast<int>(type)]; }

std::optional<HookHandlerType> handler_type_from_text(std::string_view text) {
  for (int i = 0; i < 3; ++i) {
    if (kHandlerTypes[i] == text) return static_cast<HookHandlerType>(i);
  }
  return std::nullopt;
}

// Hands the lists over in a fixed order, whatever order the file used, and this order sets the
// display positions in the walk. Events without groups are included with an empty list. The call
// needs an rvalue because it moves the lists out of the object.
std::vector<std::pair<HookEventName, std::vector<MatcherGroup>>> HookEventsToml::into_groups() && {
  std::vector<std::pair<HookEventName, std::vector<MatcherGroup>>> groups;
  groups.reserve(kHookEvents.size());
  groups.emplace_back(HookEventName::kPreToolUse, std::move(pre_tool_use));
  groups.emplace_back(HookEventName::kPermissionRequest, std::move(permission_request));
  groups.emplace_back(HookEventName::kPostToolUse, std::move(post_tool_use));
  groups.emplace_back(HookEventName::kSessionStart, std::move(session_start));
  groups.emplace_back(HookEventName::kUserPromptSubmit, std::move(user_prompt_submit));
  return groups;
}

// A root object without "hooks" is valid and gives a file with no groups; other members beside it
// are ignored.
Result<HooksFile> parse_hooks_file(std::string_view text) {
  auto document = base::parse_strict_json(text);
  if (!document) return Err(std::move(document).error());
  const JsonValue root = document->root();
  if (!root.is_object()) return Err(wrong_type(root, "struct HooksFile"));
  HooksFile file;
  base::DeclaredKeys keys{"hooks"};
  for (const JsonMember& m : root.members()) {
    auto index = keys.claim(m);
    if (!index) return Err(std::move(index).error());
    if (*index != 0) continue;
    auto events = read_events(m.value);
    if (!events) return Err(std::move(events).error());
    file.hooks = std::move(*events);
  }
  return file;
}

// Meant for messages and hook keys, not for opening files: bytes that are not valid UTF-8 don't
// survive the conversion, so the result may name no real path.
std::string display_path(const std::filesystem::path& path) {
  return base::decode_utf8_lossy(path.native());
}

// An empty result covers both "no file" and "unusable file"; only a new entry in errors tells them
// apart.
std::optional<HooksFile> load_hooks_file(const std::filesystem::path& path,
                                         std::vector<std::string>& errors) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file is accepted. Any failure of stat, not
  // just a missing file, counts as no hooks file and is not reported.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto read = base::read_regular_file_capped(path, kMaxHooksFileBytes);
  if (!read) {
    // Something other than a file put in place after the check is turned
    // away like any other non-file.
    if (read.error().not_regular || read.error().error_number == EISDIR) return std::nullopt;
    errors.push_back(read_failure(path, read.error().message()));
    return std::nullopt;
  }
  const std::string& text = *read;
  // Checked ahead of the parser, so a wrong encoding is reported as a failed read and not as a
  // failed parse.
  if (!base::is_valid_utf8(text)) {
    errors.push_back(read_failure(path, "stream did not contain valid UTF-8"));
    return std::nullopt;
  }
  auto parsed = parse_hooks_file(text);
  if (!parsed) {
    errors.push_back("failed to parse hooks config " + display_path(path) + ": " + parsed.error());
    return std::nullopt;
  }
  return std::move(*parsed);
}

// Hashes a JSON text whose member names and order are fixed here; changing either alters the
// hashes and turns trusted hooks into modified ones. Event and matcher are part of it, path and
// position are not, so a hook moved within its event keeps its hash but gets another key.
base::Result<std::string> compute_hook_hash(HookEventName event,
                                            const std::optional<std::string>& matcher,
                                            const HookHandlerConfig& handler) {
  // Absent values are written as null rather than left out, which keeps a missing matcher apart
  // from an empty one. A timeout of 5 hashes the same whether the file says "timeout" or
  // "timeout_sec".
  const auto optional_text = [](const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
  };
  base::OrderedJsonWriter writer;
  writer.member("event_name", to_text(event))
      .member("matcher", optional_text(matcher))
      .begin_object("handler")
      .member("type", to_text(handler.type));
  // For other types only event, matcher and type are hashed, as read_handler keeps nothing more of
  // them.
  if (handler.type == HookHandlerType::kCommand) {
    writer.member("command", handler.command)
        .member("commandWindows", optional_text(handler.command_windows))
        .member("timeout",
                handler.timeout ? nlohmann::json(*handler.timeout) : nlohmann::json(nullptr))
        .member("async", handler.async)
        .member("statusMessage", optional_text(handler.status_message));
  }
  return base::sha256_hex(writer.finish());
}

}  // namespace tessaron::core::hooks
