/*
 * Checks the step between a policy decision that asks and the call itself: prompt_and_grant sends
 * the prompt through the broker, waits for the answer, returns whether the call may run and, where
 * the answer and the call permit it, leaves a session grant in the policy engine. The tests answer
 * as the host from the main thread, then evaluate further calls on the same engine to see what the
 * grant covers and what it does not.
 */
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/permission/step.h"
#include "support/temp_dir.h"
#include "tools/tool_places.h"

namespace tessaron::core::permission {
namespace permission_step_test {

using nlohmann::json;
using tools::policy::PolicyDecision;
using tools::policy::PolicyDecisionKind;

// A reason from the policy is passed on unchanged, whatever the kind of decision; the general text
// stands in only when there is none.
TEST(PermissionStep, ReasonFallsBackToConfirmation) {
  EXPECT_EQ(
      decision_reason(PolicyDecision{"Protect GPG keys", std::nullopt, PolicyDecisionKind::Deny}),
      "Protect GPG keys");
  EXPECT_EQ(decision_reason(PolicyDecision{std::nullopt, std::nullopt, PolicyDecisionKind::Ask}),
            "Tool execution requires confirmation");
}

// One prompt answered by a host thread; what the call may do and which
// grants the session holds afterwards.
TEST(PermissionStep, GrantsFollowTheAnswer) {
  test::TempDir dir;
  const std::string outside = (dir.path() / "outside" / "*").string();
  const json write_args{{"file_path", outside}};
  const json ocr_args{{"path", "a.png"}};

  // Running and granting are separate outcomes: "allow once" runs the call but leaves no grant, so
  // the same call is not allowed by one afterwards.
  struct Row {
    const char* name;
    const char* tool;
    json args;
    PolicyDecisionKind kind;
    std::optional<std::string> session;
    const char* decision;
    std::optional<std::string> scope;
    bool runs;
    bool granted;              // the same call is then allowed by a grant
    bool offers_scope = true;  // unless dangerous
  };
  // A grant needs all of these at once: an allow, the scope "session", a session to hold it and a
  // prompt that offered the scope. Several rows answer "session" where it was not offered, or
  // where there is no session; the call then runs this once and nothing is stored.
  const std::vector<Row> rows = {
      {"allow for the session", "ocr", ocr_args, PolicyDecisionKind::Ask, "s", "allow", "session",
       true, true},
      {"allow once", "ocr", ocr_args, PolicyDecisionKind::Ask, "s", "allow", "once", true, false},
      {"allow without scope", "ocr", ocr_args, PolicyDecisionKind::Ask, "s", "allow", std::nullopt,
       true, false},
      {"deny for the session", "ocr", ocr_args, PolicyDecisionKind::Ask, "s", "deny", "session",
       false, false},
      {"dangerous allowed for the session", "ocr", ocr_args, PolicyDecisionKind::AskDangerous, "s",
       "allow", "session", true, false},
      {"session scope without a session", "ocr", ocr_args, PolicyDecisionKind::Ask, std::nullopt,
       "allow", "session", true, false},
      {"a file named *", "write", write_args, PolicyDecisionKind::Ask, "s", "allow", "session",
       true, true},
      // A file tool's grant covers only the same file; a call that names
      // none is allowed once, and no "*" grant lets later writes run.
      {"write without a path", "write", json{{"content", "1"}}, PolicyDecisionKind::Ask, "s",
       "allow", "session", true, false, false},
      {"write with a numeric path", "write", json{{"file_path", 1}, {"content", "1"}},
       PolicyDecisionKind::Ask, "s", "allow", "session", true, false, false},
      {"edit without a path", "edit", json{{"old_string", "a"}}, PolicyDecisionKind::Ask, "s",
       "allow", "session", true, false, false},
  };
  const json other_write{{"file_path", (dir.path() / ".bashrc").string()}, {"content", "x"}};
  for (const Row& row : rows) {
    // Each row gets its own engine and broker, so a grant from one row cannot make a later one
    // pass.
    tools::policy::PolicyEngine engine;
    chat::OutputChannel channel;
    PermissionBroker broker(channel.sender());
    PolicyDecision decision =
        engine.evaluate_for_session(row.tool, ::tessaron::tools::places_of(row.tool), row.args,
                                    row.session, dir.path(), dir.path());
    // The kind is set from the row, so a prompt can be dangerous or plain whatever the engine
    // decided for these arguments. The rest of the decision, apart from the reason, stays as
    // evaluated.
    decision.kind = row.kind;
    decision.reason = "why";
    auto step = std::async(std::launch::async, [&] {
      return prompt_and_grant(engine, broker, row.tool, row.args, decision, row.session);
    });
    const json line = json::parse(channel.receive().value());
    const bool dangerous = row.kind == PolicyDecisionKind::AskDangerous;
    EXPECT_EQ(line["data"]["dangerous"], dangerous) << row.name;
    // The prompt must not offer what the step would not store: without an offer the flag is false
    // and the subject is null.
    const bool offered = !dangerous && row.offers_scope;
    EXPECT_EQ(line["data"]["allow_session_scope"], offered) << row.name;
    EXPECT_EQ(line["data"]["grant_subject"], offered ? json(row.tool) : json(nullptr)) << row.name;
    EXPECT_EQ(line["data"]["countdown_seconds"], dangerous ? json(10) : json(nullptr)) << row.name;
    EXPECT_EQ(line["data"]["reason"], "why") << row.name;
    broker.resolve(line["id"], PermissionResponseData{line["id"], row.decision, row.scope});
    // Waiting for the step here also makes sure that any grant is in the engine before the calls
    // below are evaluated.
    EXPECT_EQ(step.get(), row.runs) << row.name;

    const auto again = engine.evaluate_for_session(row.tool, ::tessaron::tools::places_of(row.tool),
                                                   row.args, row.session, dir.path(), dir.path());
    // Compares the reason and not the kind, because a call can be allowed for other causes than a
    // grant.
    EXPECT_EQ(again.reason == "Allowed by session grant", row.granted) << row.name;
    // Nothing leaks to calls without a session.
    const auto sessionless =
        engine.evaluate_for_session(row.tool, ::tessaron::tools::places_of(row.tool), row.args,
                                    std::nullopt, dir.path(), dir.path());
    EXPECT_NE(sessionless.reason, "Allowed by session grant") << row.name;
    // Nor to a write or an edit of another file in the same session.
    for (const char* tool : {"write", "edit"}) {
      // The "ws" subdirectory is passed in place of the directory itself, so .bashrc lies outside
      // it and would need a grant to run. Even the row that granted a file named "*" must leave
      // both tools asking.
      const auto other =
          engine.evaluate_for_session(tool, ::tessaron::tools::places_of(tool), other_write,
                                      row.session, dir.path() / "ws", dir.path());
      EXPECT_EQ(other.kind, PolicyDecisionKind::Ask) << row.name << " " << tool;
    }
  }
}

// A grant for a file named "*" covers that file only, not its directory.
TEST(PermissionStep, PathGrantIsLiteral) {
  test::TempDir dir;
  tools::policy::PolicyEngine engine;
  chat::OutputChannel channel;
  PermissionBroker broker(channel.sender());
  const json star{{"file_path", (dir.path() / "out" / "*").string()}};
  const PolicyDecision decision = engine.evaluate_for_session(
      "write", ::tessaron::tools::places_of("write"), star, "s", dir.path() / "ws", dir.path());
  // The engine's own decision is used here, so the test first makes sure that the path really
  // needs a prompt.
  ASSERT_EQ(decision.kind, PolicyDecisionKind::Ask);
  auto step = std::async(std::launch::async, [&] {
    return prompt_and_grant(engine, broker, "write", star, decision, "s");
  });
  const json line = json::parse(channel.receive().value());
  broker.resolve(line["id"], PermissionResponseData{line["id"], "allow", "session"});
  ASSERT_TRUE(step.get());
  // "other.txt" lies beside the granted "*" and would match if the stored path were read as a
  // wildcard, so it must still ask.
  const auto sibling =
      engine.evaluate_for_session("write", ::tessaron::tools::places_of("write"),
                                  json{{"file_path", (dir.path() / "out" / "other.txt").string()}},
                                  "s", dir.path() / "ws", dir.path());
  EXPECT_EQ(sibling.kind, PolicyDecisionKind::Ask);
  EXPECT_NE(sibling.reason, "Allowed by session grant");
}

}  // namespace permission_step_test
}  // namespace tessaron::core::permission
