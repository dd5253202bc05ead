/*
 * Checks how hooks JSON text becomes typed matcher groups or an error with a position, and how a
 * hook's event, matcher and handler become a digest. The parse tests compare whole handlers or the
 * start of the error text. The hash tests use one fixed digest, then digests that a Python child
 * process computes for the same content, then pairs of handlers that must or must not agree. The
 * Python comparison needs python3 to be runnable and fails without it.
 */
#include "core/hooks/hooks_file.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "base/spawn.h"
#include "support/child_limit.h"

namespace tessaron::core::hooks {
namespace hooks_hooks_file_test {

// Gives a handler with nothing but the command set. The type stays at its default, the command
// type, so the result can be compared directly with parsed command handlers.
HookHandlerConfig command(std::string text) {
  HookHandlerConfig handler;
  handler.command = std::move(text);
  return handler;
}

TEST(HooksFileParse, ReadsMembersInAnyOrderAndIgnoresUnknownNames) {
  const std::string text = R"({
    "version": 3,
    "hooks": {
      "PostToolUse": [{"hooks": [{"command": "post", "type": "command", "extra": [1]}]}],
      "PreToolUse": [
        {"matcher": "run_process", "hooks": [
          {"type": "command", "command": "a", "commandWindows": "a.cmd", "timeout": 5,
           "async": true, "statusMessage": "checking"},
          {"timeout_sec": null, "command_windows": null, "type": "command", "command": "b"},
          {"type": "prompt", "prompt": 7, "timeout": -1, "timeout_sec": 1.5}
        ]},
        {"matcher": null}
      ],
      "PreToolUze": null,
      "SessionStart": [],
      "UserPromptSubmit": [{"hooks": [{"type": "agent", "type2": "x"}]}]
    }
  })";
  // Unknown names are skipped at the top level, among the events and inside handlers. "PreToolUze"
  // shows this with null, a value that would be an error under a known event name.
  auto parsed = parse_hooks_file(text);
  ASSERT_TRUE(parsed) << parsed.error();
  const HookEventsToml& hooks = parsed->hooks;

  ASSERT_EQ(hooks.pre_tool_use.size(), 2u);
  const MatcherGroup& first = hooks.pre_tool_use[0];
  EXPECT_EQ(first.matcher, "run_process");
  ASSERT_EQ(first.hooks.size(), 3u);
  HookHandlerConfig full = command("a");
  full.command_windows = "a.cmd";
  full.timeout = 5;
  full.async = true;
  full.status_message = "checking";
  EXPECT_EQ(first.hooks[0], full);
  // The optional members written as null equal absent ones, and "type" may come after the members
  // whose meaning depends on it.
  EXPECT_EQ(first.hooks[1], command("b"));
  // Members that belong to command handlers are not looked at for a prompt. In a command handler,
  // -1 and 1.5 would each be an error, as would giving both names of the timeout.
  EXPECT_EQ(first.hooks[2].type, HookHandlerType::kPrompt);
  EXPECT_FALSE(first.hooks[2].timeout);
  // A null matcher and a missing hooks list give a default group. The group is kept although it
  // holds no handlers, so groups after it would keep their index.
  EXPECT_EQ(hooks.pre_tool_use[1], MatcherGroup{});

  ASSERT_EQ(hooks.post_tool_use.size(), 1u);
  EXPECT_EQ(hooks.post_tool_use[0].hooks[0], command("post"));
  EXPECT_TRUE(hooks.permission_request.empty());
  EXPECT_TRUE(hooks.session_start.empty());
  ASSERT_EQ(hooks.user_prompt_submit.size(), 1u);
  EXPECT_EQ(hooks.user_prompt_submit[0].hooks[0].type, HookHandlerType::kAgent);
}

TEST(HooksFileParse, EmptyFormsGiveNoHooks) {
  // White space around the object is allowed, and a file without "hooks" equals one whose "hooks"
  // is empty.
  for (const char* text : {"{}", R"({"hooks":{}})", " \n{\"other\":null}\t\r\n"}) {
    auto parsed = parse_hooks_file(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error();
    EXPECT_EQ(*parsed, HooksFile{}) << text;
  }
}

TEST(HooksFileParse, IntoGroupsFollowsTheEventOrder) {
  auto parsed = parse_hooks_file(R"({"hooks":{
    "UserPromptSubmit":[{"matcher":"u"}], "SessionStart":[{"matcher":"s"}],
    "PostToolUse":[{"matcher":"p"}], "PermissionRequest":[{"matcher":"r"}],
    "PreToolUse":[{"matcher":"t"}]}})");
  ASSERT_TRUE(parsed) << parsed.error();
  // The groups are moved out of the parsed value, so parsed->hooks is not read after this.
  const auto groups = std::move(parsed->hooks).into_groups();
  ASSERT_EQ(groups.size(), 5u);
  // The letters stand for the groups in the order PreToolUse, PermissionRequest, PostToolUse,
  // SessionStart, UserPromptSubmit. The text above lists the events differently, so keeping the
  // file's order would fail.
  const char* matchers[] = {"t", "r", "p", "s", "u"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(groups[i].first, kHookEvents[i]);
    ASSERT_EQ(groups[i].second.size(), 1u);
    EXPECT_EQ(groups[i].second[0].matcher, matchers[i]);
  }
}

TEST(HooksFileParse, RejectsEveryMalformedFileWithAPosition) {
  struct Case {
    const char* name;
    std::string text;
    std::string error_start;
  };
  // Wraps the members in one handler of one PreToolUse group, so a case shows just the part that
  // is wrong.
  const auto handler = [](const std::string& members) {
    return R"({"hooks":{"PreToolUse":[{"hooks":[{)" + members + "}]}]}}";
  };
  // Two names of one member count as the same field, so timeout with timeout_sec is a duplicate,
  // reported under the main name. 18446744073709551616 is 2^64, one more than u64 can hold; it is
  // read as floating point and so fails by type and not by range. Null is an error for async,
  // though the timeout accepts it. The empty start for the trailing comma accepts any message,
  // leaving the failure and its position to be checked.
  const Case cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF{}", "expected value"},
      {"trailing text", "{} {}", "trailing characters"},
      {"comment", "{} // x", "trailing characters"},
      {"trailing comma", R"({"hooks":{},})", ""},
      {"not an object", "[]", "invalid type: sequence, expected struct HooksFile"},
      {"hooks null", R"({"hooks":null})", "invalid type: null, expected struct HookEventsToml"},
      {"hooks twice", R"({"hooks":{},"hooks":{}})", "duplicate field `hooks`"},
      {"event null", R"({"hooks":{"PreToolUse":null}})", "invalid type: null, expected a sequence"},
      {"event twice", R"({"hooks":{"SessionStart":[],"SessionStart":[]}})",
       "duplicate field `SessionStart`"},
      {"group not an object", R"({"hooks":{"PreToolUse":[1]}})", "invalid type: integer `1`"},
      {"group hooks null", R"({"hooks":{"PreToolUse":[{"hooks":null}]}})",
       "invalid type: null, expected a sequence"},
      {"matcher a number", R"({"hooks":{"PreToolUse":[{"matcher":1}]}})",
       "invalid type: integer `1`, expected a string"},
      {"matcher twice", R"({"hooks":{"PreToolUse":[{"matcher":"a","matcher":"a"}]}})",
       "duplicate field `matcher`"},
      {"type missing", handler(R"("command":"x")"), "missing field `type`"},
      {"type twice", handler(R"("type":"prompt","type":"prompt")"), "duplicate field `type`"},
      {"type unknown", handler(R"("type":"shell","command":"x")"),
       "unknown variant `shell`, expected one of `command`, `prompt`, `agent`"},
      {"type not a string", handler(R"("type":1)"), "invalid type: integer `1`"},
      {"command missing", handler(R"("type":"command")"), "missing field `command`"},
      {"command null", handler(R"("type":"command","command":null)"), "invalid type: null"},
      {"timeout twice", handler(R"("type":"command","command":"x","timeout":1,"timeout_sec":2)"),
       "duplicate field `timeout`"},
      {"windows twice",
       handler(R"("type":"command","command":"x","command_windows":"a","commandWindows":"b")"),
       "duplicate field `commandWindows`"},
      {"timeout negative", handler(R"("type":"command","command":"x","timeout":-1)"),
       "invalid value: integer `-1`, expected u64"},
      {"timeout fractional", handler(R"("type":"command","command":"x","timeout":1.5)"),
       "invalid type: floating point `1.5`, expected u64"},
      {"timeout too large",
       handler(R"("type":"command","command":"x","timeout":18446744073709551616)"),
       "invalid type: floating point"},
      {"async null", handler(R"("type":"command","command":"x","async":null)"),
       "invalid type: null, expected a boolean"},
      {"status message a number", handler(R"("type":"command","command":"x","statusMessage":1)"),
       "invalid type: integer `1`, expected a string"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_hooks_file(c.text);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error().rfind(c.error_start, 0), 0u) << c.name << ": " << parsed.error();
    // The wording after the expected start is left open, but a position has to be there.
    EXPECT_NE(parsed.error().find(" at line "), std::string::npos)
        << c.name << ": " << parsed.error();
  }
}

TEST(HooksFileParse, PositionNamesTheLineOfTheFault) {
  auto parsed = parse_hooks_file("{\n  \"hooks\": {\n    \"PreToolUse\": null\n  }\n}");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error(), "invalid type: null, expected a sequence at line 3 column 22");
}

// Discovery compares saved hashes with new ones, so a change to the canonical text would turn
// trusted hooks into modified ones. The fixed digest catches such a change even if the Python
// script were altered along with it.
TEST(HookHash, MatchesTheKnownCanonicalText) {
  // Over {"event_name":"PreToolUse","matcher":"run_process","handler":{"type":
  // "command","command":"echo ok","commandWindows":null,"timeout":null,
  // "async":false,"statusMessage":null}}.
  EXPECT_EQ(*compute_hook_hash(HookEventName::kPreToolUse, "run_process", command("echo ok")),
            "9ff26f8432e0925096c74006cd821e8d06ff4cc802fcba9782c1f30380e1f71e");
}

// Input shared by python_hashes and the comparison loop, so both sides hash the same values.
struct HashCase {
  const char* name;
  HookEventName event;
  std::optional<std::string> matcher;
  HookHandlerConfig handler;
};

// The digests, one per line, of what Python writes for the same ordered
// objects with json.dumps(separators=(',', ':'), ensure_ascii=False).
std::vector<std::string> python_hashes(std::span<const HashCase> cases) {
  // A default-constructed JSON value is null. It reaches Python as None and is written as null
  // again, which is how the hashed text shows an unset member.
  const auto or_null = [](const auto& optional) {
    return optional ? nlohmann::json(*optional) : nlohmann::json();
  };
  nlohmann::json specs = nlohmann::json::array();
  for (const HashCase& c : cases) {
    const HookHandlerConfig& h = c.handler;
    // The order of members is lost here because the JSON library sorts them. That does no harm,
    // since the script picks them by name and builds its own objects in the order the hash needs.
    specs.push_back({{"event", std::string(to_text(c.event))},
                     {"matcher", or_null(c.matcher)},
                     {"type", std::string(to_text(h.type))},
                     {"command", h.command},
                     {"windows", or_null(h.command_windows)},
                     {"timeout", or_null(h.timeout)},
                     {"async", h.async},
                     {"status", or_null(h.status_message)}});
  }
  const char* script = R"PY(
import hashlib, json, sys
for s in json.load(sys.stdin):
    handler = {"type": s["type"]}
    if s["type"] == "command":
        handler.update([("command", s["command"]), ("commandWindows", s["windows"]),
                        ("timeout", s["timeout"]), ("async", s["async"]),
                        ("statusMessage", s["status"])])
    d = {"event_name": s["event"], "matcher": s["matcher"], "handler": handler}
    text = json.dumps(d, separators=(",", ":"), ensure_ascii=False)
    print(hashlib.sha256(text.encode("utf-8")).hexdigest())
)PY";
  // The cases travel as JSON on standard input, so quotes, control characters and NUL need no
  // shell or argument quoting.
  auto run = base::run_and_collect({.program = "python3", .args = {"-c", script}},
                                   test::helper_limit(), {.stdin_data = specs.dump()});
  std::vector<std::string> lines;
  // A failed run returns no lines. The caller has to compare the count, which is what turns this
  // into a test failure.
  if (!run || !run->status.success()) return lines;
  std::istringstream in(run->out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(HookHash, EqualsPythonsCompactTextForAwkwardContent) {
  HookHandlerConfig quotes = command(R"(echo "a\b" 'c')");
  quotes.status_message = "say \"hi\"";
  HookHandlerConfig controls = command(std::string("a\b\t\n\f\r\x01\x1f\x7f/z", 11));
  // The explicit length keeps the NUL and the "w" after it. Built from the literal alone, the
  // string would end after the first character.
  controls.command_windows = std::string("w\x00w", 3);
  // Covers characters of two, three and four UTF-8 bytes, which must be hashed unescaped.
  HookHandlerConfig unicode = command("echo 你好 😀 é");
  unicode.status_message = "ステータス";
  HookHandlerConfig largest = command("true");
  // 18446744073709551615 has to be written out as an integer. Passing through a double would round
  // it up to 18446744073709551616 and change the digest.
  largest.timeout = std::numeric_limits<std::uint64_t>::max();
  largest.async = true;
  // The command members stay at their defaults here and for the agent, and they must not enter the
  // hash.
  HookHandlerConfig prompt;
  prompt.type = HookHandlerType::kPrompt;
  HookHandlerConfig agent;
  agent.type = HookHandlerType::kAgent;
  const HashCase cases[] = {
      {"quotes and backslashes", HookEventName::kPreToolUse, "a\"b\\c", quotes},
      {"control characters, slash and DEL", HookEventName::kPostToolUse, "x/y\x7f", controls},
      {"CJK and emoji", HookEventName::kSessionStart, "开始", unicode},
      {"largest timeout, async", HookEventName::kUserPromptSubmit, std::nullopt, largest},
      {"prompt handler", HookEventName::kPermissionRequest, "m", prompt},
      {"agent handler", HookEventName::kPreToolUse, std::nullopt, agent},
  };
  const std::vector<std::string> expected = python_hashes(cases);
  // Also catches a Python run that failed, which yields an empty list and would let the loop below
  // pass without comparing anything.
  ASSERT_EQ(expected.size(), std::size(cases));
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(*compute_hook_hash(cases[i].event, cases[i].matcher, cases[i].handler), expected[i])
        << cases[i].name;
  }
}

TEST(HookHash, AliasNamesHashAlikeAndContentChangesTheHash) {
  // The two texts differ in the member names and in their order, but describe the same handler.
  // Rewriting a file in the other style must not cost a hook its trust.
  auto snake = parse_hooks_file(
      R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"command","command":"x","command_windows":"w","timeout_sec":3}]}]}})");
  auto camel = parse_hooks_file(
      R"({"hooks":{"PreToolUse":[{"hooks":[{"timeout":3,"commandWindows":"w","command":"x","type":"command"}]}]}})");
  ASSERT_TRUE(snake && camel);
  // These refer into snake and camel, which have to outlive them, and both must have parsed before
  // either is opened.
  const HookHandlerConfig& a = snake->hooks.pre_tool_use[0].hooks[0];
  const HookHandlerConfig& b = camel->hooks.pre_tool_use[0].hooks[0];
  const std::string base_hash = *compute_hook_hash(HookEventName::kPreToolUse, std::nullopt, a);
  EXPECT_EQ(base_hash, *compute_hook_hash(HookEventName::kPreToolUse, std::nullopt, b));

  // Changes one part at a time: command, event, then matcher. The last case shows that an empty
  // matcher and none differ, as one is written "" and the other null.
  HookHandlerConfig other_command = a;
  other_command.command = "y";
  EXPECT_NE(base_hash, *compute_hook_hash(HookEventName::kPreToolUse, std::nullopt, other_command));
  EXPECT_NE(base_hash, *compute_hook_hash(HookEventName::kPostToolUse, std::nullopt, a));
  EXPECT_NE(base_hash, *compute_hook_hash(HookEventName::kPreToolUse, "", a));
}

}  // namespace hooks_hooks_file_test
}  // namespace tessaron::core::hooks
