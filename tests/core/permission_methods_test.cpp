/*
 * Drives handle_permission_request the way a host does and compares whole response lines, so the
 * error codes, the messages and the order of the keys are all fixed. The fixture owns one policy
 * engine and one broker and can withhold both to test calls without a context. Tests of
 * "permission.respond" need a second thread: it blocks in request_permission while the test reads
 * the event line, sends the id back through the handler and then collects the answer. The last
 * test compares the raw event line with Python's output.
 */
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/permission/methods.h"
#include "support/python_oracle.h"
#include "tools/tool_places.h"

namespace tessaron::core::permission {
namespace permission_methods_test {

using nlohmann::json;

// The id is fixed, which is why the expected lines below begin with "r1".
base::Request request(const std::string& method, std::optional<json> params) {
  return base::Request{"r1", method, std::move(params)};
}

class PermissionMethods : public ::testing::Test {
 protected:
  // With context false both pointers are null, so each method reports the one it needs: the broker
  // for respond and set_hold, the engine for the yolo and grant methods.
  base::Response call(const std::string& method, std::optional<json> params, bool context = true) {
    return handle_permission_request(request(method, std::move(params)),
                                     context ? &engine : nullptr, context ? &broker : nullptr);
  }

  tools::policy::PolicyEngine engine;
  chat::OutputChannel channel;
  // No clock is passed and no test here moves time, so the prompts are ended by an answer.
  PermissionBroker broker{channel.sender()};
};

// Context first, then params, then the record; the line as the host sees it.
TEST_F(PermissionMethods, ErrorsComeInOrder) {
  struct Row {
    const char* method;
    std::optional<json> params;
    bool context;
    std::string line;
  };
  const json bad_record = json::array();
  // The rows without context also carry missing or malformed params, and still report code -3,
  // which shows that the context is checked first. Absent params and a JSON null both give
  // "missing params". An unknown request id in a well-formed call is no error: the result says
  // false.
  const std::vector<Row> rows = {
      {"permission.respond", std::nullopt, false,
       R"({"id":"r1","error":{"code":-3,"message":"permission broker not available"}})"},
      {"permission.set_hold", json{{"request_id", 1}}, false,
       R"({"id":"r1","error":{"code":-3,"message":"permission broker not available"}})"},
      {"permission.set_yolo_mode", std::nullopt, false,
       R"({"id":"r1","error":{"code":-3,"message":"security context not available"}})"},
      {"permission.get_yolo_mode", json{{"session_id", "s"}}, false,
       R"({"id":"r1","error":{"code":-3,"message":"security context not available"}})"},
      {"permission.grant_session", bad_record, false,
       R"({"id":"r1","error":{"code":-3,"message":"security context not available"}})"},
      {"permission.respond", std::nullopt, true,
       R"({"id":"r1","error":{"code":-2,"message":"missing params"}})"},
      {"permission.set_hold", json(nullptr), true,
       R"({"id":"r1","error":{"code":-2,"message":"missing params"}})"},
      {"permission.grant_session", std::nullopt, true,
       R"({"id":"r1","error":{"code":-2,"message":"missing params"}})"},
      {"permission.respond", json{{"request_id", "p"}}, true,
       R"({"id":"r1","error":{"code":-2,"message":"invalid permission response: missing field `decision`"}})"},
      {"permission.respond", json{{"request_id", "p"}, {"decision", "allow"}, {"scope", 3}}, true,
       R"({"id":"r1","error":{"code":-2,"message":"invalid permission response: invalid type: integer `3`, expected a string"}})"},
      {"permission.set_hold", json{{"request_id", "p"}, {"held", "yes"}}, true,
       R"({"id":"r1","error":{"code":-2,"message":"invalid permission hold params: invalid type: string \"yes\", expected a boolean"}})"},
      {"permission.set_hold", json{{"held", true}}, true,
       R"({"id":"r1","error":{"code":-2,"message":"invalid permission hold params: missing field `request_id`"}})"},
      {"permission.set_yolo_mode", bad_record, true,
       R"({"id":"r1","error":{"code":-2,"message":"invalid params: invalid type: sequence, expected struct SetYoloModeParams"}})"},
      {"permission.set_yolo_mode", json{{"session_id", "s"}, {"enabled", 1}}, true,
       R"({"id":"r1","error":{"code":-2,"message":"invalid params: invalid type: integer `1`, expected a boolean"}})"},
      {"permission.get_yolo_mode", json::object(), true,
       R"({"id":"r1","error":{"code":-2,"message":"invalid params: missing field `session_id`"}})"},
      {"permission.grant_session", json{{"session_id", "s"}, {"subject", "x"}}, true,
       R"({"id":"r1","error":{"code":-2,"message":"invalid params: missing field `pattern`"}})"},
      {"permission.other", json::object(), true,
       R"({"id":"r1","error":{"code":-1,"message":"unknown method: permission.other"}})"},
      {"permission.respond", json{{"request_id", "none"}, {"decision", "allow"}, {"other", {1, 2}}},
       true, R"({"id":"r1","result":{"resolved":false}})"},
      {"permission.set_hold", json{{"request_id", "none"}, {"held", true}}, true,
       R"({"id":"r1","result":{"updated":false}})"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(call(row.method, row.params, row.context).to_line(), row.line)
        << row.method << " " << (row.params ? row.params->dump() : "(none)");
  }
  // The prefix alone is not enough, and the match is case-sensitive.
  EXPECT_FALSE(is_permission_method("permission.other"));
  EXPECT_FALSE(is_permission_method("permission.Respond"));
  EXPECT_TRUE(is_permission_method("permission.set_hold"));
}

// The steps build on one engine, so their order matters. Yolo mode is switched on twice to show
// that repeating it is harmless, and off again before the grant is tested, so that the later Allow
// cannot come from it.
TEST_F(PermissionMethods, PolicyStateMethods) {
  const auto result = [&](const char* method, const json& params) {
    return call(method, params).to_line();
  };
  EXPECT_EQ(result("permission.get_yolo_mode", {{"session_id", "s"}}),
            R"({"id":"r1","result":{"enabled":false}})");
  EXPECT_EQ(result("permission.set_yolo_mode", {{"session_id", "s"}, {"enabled", true}}),
            R"({"id":"r1","result":{"enabled":true}})");
  EXPECT_EQ(result("permission.set_yolo_mode", {{"session_id", "s"}, {"enabled", true}}),
            R"({"id":"r1","result":{"enabled":true}})");
  // Asks the engine itself, not the handler, to show that the mode was really stored. It belongs
  // to the named session: a call without a session is not covered.
  EXPECT_TRUE(engine.is_yolo_mode("s"));
  EXPECT_FALSE(engine.is_yolo_mode(std::nullopt));
  EXPECT_EQ(result("permission.get_yolo_mode", {{"session_id", "s"}}),
            R"({"id":"r1","result":{"enabled":true}})");
  EXPECT_EQ(result("permission.set_yolo_mode", {{"session_id", "s"}, {"enabled", false}}),
            R"({"id":"r1","result":{"enabled":false}})");
  EXPECT_FALSE(engine.is_yolo_mode("s"));

  const json grant{{"session_id", "s"}, {"subject", "ocr"}, {"pattern", "*"}};
  // Granting the same thing twice succeeds both times.
  EXPECT_EQ(result("permission.grant_session", grant), R"({"id":"r1","result":{"granted":true}})");
  EXPECT_EQ(result("permission.grant_session", grant), R"({"id":"r1","result":{"granted":true}})");
  const auto granted = engine.evaluate_for_session("ocr", ::tessaron::tools::places_of("ocr"),
                                                   json::object(), "s", std::nullopt, "/");
  // The kind alone would not show why the call was allowed; the reason ties it to the grant.
  // Session "t" has no grant, so the same call there still asks.
  EXPECT_EQ(granted.kind, tools::policy::PolicyDecisionKind::Allow);
  EXPECT_EQ(granted.reason, "Allowed by session grant");
  const auto other = engine.evaluate_for_session("ocr", ::tessaron::tools::places_of("ocr"),
                                                 json::object(), "t", std::nullopt, "/");
  EXPECT_EQ(other.kind, tools::policy::PolicyDecisionKind::Ask);
}

// "permission.respond" normalises what reaches the waiting prompt.
TEST_F(PermissionMethods, RespondNormalisesDecisionAndScope) {
  struct Row {
    json decision;
    json scope;  // null: left out
    Decision got;
    std::optional<std::string> got_scope;
  };
  // Decision and scope are normalised apart from each other. "Session" and "forever" are not exact
  // scopes and are dropped while the allow stands; "Allow" becomes a denial, yet its valid scope
  // is kept.
  const std::vector<Row> rows = {
      {"allow", "session", Decision::Allow, "session"},
      {"allow", "once", Decision::Allow, "once"},
      {"allow", "Session", Decision::Allow, std::nullopt},
      {"allow", "forever", Decision::Allow, std::nullopt},
      {"allow", nullptr, Decision::Allow, std::nullopt},
      {"Allow", "session", Decision::Deny, "session"},
      {"deny", "once", Decision::Deny, "once"},
  };
  for (const Row& row : rows) {
    // The prompt blocks until it is answered, so it runs on another thread while this one acts as
    // the host. The lambda may capture by reference because waiter.get() ends it within the same
    // round.
    auto waiter = std::async(std::launch::async, [&] {
      return broker.request_permission("ocr", json::object(), "r", "s", std::nullopt, false, true);
    });
    const json line = json::parse(channel.receive().value());
    json params{{"request_id", line["id"]}, {"decision", row.decision}};
    // A null in the table means the key is not sent at all, which differs from sending a null
    // scope.
    if (!row.scope.is_null()) params["scope"] = row.scope;
    EXPECT_EQ(call("permission.respond", params).to_line(),
              R"({"id":"r1","result":{"resolved":true}})");
    const PermissionAnswer got = waiter.get();
    EXPECT_EQ(got.decision, row.got) << params.dump();
    EXPECT_EQ(got.scope, row.got_scope) << params.dump();
    // The prompt was used up by the first response, so the same params now find nothing.
    EXPECT_EQ(call("permission.respond", params).to_line(),
              R"({"id":"r1","result":{"resolved":false}})");
  }
}

// The event line is written the way Python writes a sorted, compact object
// without ASCII escaping.
TEST_F(PermissionMethods, EventLineMatchesPythonJsonDumps) {
  // The text mixes characters on which JSON writers tend to differ: non-ASCII letters, a line
  // separator, a character outside the basic plane, control characters, quotes and a backslash.
  // The keys are out of order at both levels, and "Z" has to sort before the lower-case names.
  const json args{{"text", "caf\u00e9 \u2028 \U0001F600 \x01 \x7f \"q\" \\"},
                  {"nested", {{"b", 1.5}, {"a", {nullptr, true, -3}}}},
                  {"Z", "upper first"}};
  auto waiter = std::async(std::launch::async, [&] {
    return broker.request_permission("write", args, "File outside workspace \u2014 confirm",
                                     std::nullopt, std::nullopt, false, true);
  });
  const std::string line = channel.receive().value();
  const json value = json::parse(line);
  // The prompt is answered and collected before Python runs, because the test may be skipped below
  // and the future's destructor would otherwise wait for the open prompt.
  call("permission.respond", json{{"request_id", value["id"]}, {"decision", "deny"}});
  waiter.get();
  // Python parses the broker's line and writes it again. It writes UTF-8 bytes straight to the
  // buffer, so neither the locale's encoding nor a trailing newline can cause a difference.
  const auto python = test::python_output(
      "import json, sys\n"
      "v = json.loads(sys.argv[1])\n"
      "sys.stdout.buffer.write(json.dumps(v, sort_keys=True, separators=(',', ':'), "
      "ensure_ascii=False).encode('utf-8'))",
      {line});
  if (!python) GTEST_SKIP() << "python3 not available";
  // The line is compared as it was received, not parsed and dumped again, since that would hide
  // differences in order or escaping.
  EXPECT_EQ(line, *python);
}

}  // namespace permission_methods_test
}  // namespace tessaron::core::permission
