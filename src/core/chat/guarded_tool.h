#pragma once

// The runtime profile's guard around every tool of a chat, and the
// capability block: a pre-tool hook that refuses the tools a host switched
// off for the session.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/tool_execution.h"
#include "core/tool_guard.h"
#include "tools/tool.h"

namespace tessaron::core::chat {

// A tool that validates each call against `guard` before the inner tool
// runs, and hands it the session the chat acts for. Every other slot
// answers exactly what the inner tool answers.
class ProfileGuardedTool final : public tools::Tool {
 public:
  // `session`, when given, is the chat's session as the tools ask about it
  // (core/session_standing.h): every call carries it in its context.
  ProfileGuardedTool(ToolExecutionGuard guard, std::shared_ptr<const tools::Tool> inner,
                     std::shared_ptr<const tools::SessionStanding> session = nullptr);

  std::string name() const override;
  std::string description() const override;
  nlohmann::json parameters() const override;
  bool deferred() const override;
  std::vector<std::string> tags() const override;
  std::optional<std::string> prompt_snippet() const override;
  std::optional<std::vector<std::string>> prompt_guidelines() const override;
  const tools::ToolPlaces& places() const override;
  tools::ToolResult unreachable(const nlohmann::json& arguments,
                                const std::string& reason) const override;
  tools::PlaceWait place_wait(const nlohmann::json& arguments) const override;

  // A text holding a NUL byte (tools::util::nul_refusal with the guard's
  // cwd), then a refusal of ToolExecutionGuard::resolve_and_validate (inner
  // name, `arguments`: the guard's refusal, or the system's reason for a
  // file tool's path it cannot resolve, in the guard's order), is an error
  // result holding its text, and the inner tool is not called; otherwise
  // the inner tool's result for the same arguments and context (its
  // session the chat's, when one was given; the file target of a write, an
  // edit, a read or an ls the one judged), unchanged.
  tools::ToolResult execute(const nlohmann::json& arguments,
                            const tools::ToolContext& context) const override;

 private:
  ToolExecutionGuard guard_;
  std::shared_ptr<const tools::Tool> inner_;
  std::shared_ptr<const tools::SessionStanding> session_;
};

// Refuses a call whose tool name is in `blocked` (exact match): blocked,
// reason `Tool "{name}" is disabled by the {profile_name} session capability
// profile.`, source policy_deny, never replacement arguments. Other calls
// pass untouched.
agent::PreToolHook build_capability_block_hook(std::set<std::string> blocked,
                                               std::string profile_name);

}  // namespace tessaron::core::chat
