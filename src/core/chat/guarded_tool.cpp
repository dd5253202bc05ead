#include "core/chat/guarded_tool.h"

#include <utility>

#include "core/file_tool_entry.h"
#include "tools/util/nul_check.h"

namespace tessaron::core::chat {

ProfileGuardedTool::ProfileGuardedTool(ToolExecutionGuard guard,
                                       std::shared_ptr<const tools::Tool> inner,
                                       std::shared_ptr<const tools::SessionStanding> session)
    : guard_(std::move(guard)), inner_(std::move(inner)), session_(std::move(session)) {}

std::string ProfileGuardedTool::name() const { return inner_->name(); }
std::string ProfileGuardedTool::description() const { return inner_->description(); }
nlohmann::json ProfileGuardedTool::parameters() const { return inner_->parameters(); }
bool ProfileGuardedTool::deferred() const { return inner_->deferred(); }
std::vector<std::string> ProfileGuardedTool::tags() const { return inner_->tags(); }
std::optional<std::string> ProfileGuardedTool::prompt_snippet() const {
  return inner_->prompt_snippet();
}
std::optional<std::vector<std::string>> ProfileGuardedTool::prompt_guidelines() const {
  return inner_->prompt_guidelines();
}
const tools::ToolPlaces& ProfileGuardedTool::places() const { return inner_->places(); }
tools::PlaceWait ProfileGuardedTool::place_wait(const nlohmann::json& arguments) const {
  return inner_->place_wait(arguments);
}
tools::ToolResult ProfileGuardedTool::unreachable(const nlohmann::json& arguments,
                                                  const std::string& reason) const {
  return inner_->unreachable(arguments, reason);
}

tools::ToolResult ProfileGuardedTool::execute(const nlohmann::json& arguments,
                                              const tools::ToolContext& context) const {
  // Refused before the guard resolves anything: it would judge a text the
  // system calls would see cut short.
  if (auto refusal = tools::util::nul_refusal(*inner_, arguments, guard_.cwd)) {
    return tools::ToolResult::error(std::move(*refusal));
  }
  // The place the tool declares it acts on is resolved once: the guard
  // judges that place and the tool acts through what the resolution holds.
  // For a tool with places the resolution runs aside within the tool's
  // time-out and the chat's cancel, and its work within the cancel,
  // whatever they wait on: as one step, where both run aside
  // (core/file_tool_entry.h). The step may outlive this call: it keeps a
  // copy of its arguments of its own.
  const CallBounds call{*inner_, arguments, guard_.cwd, context.cancel};
  return run_resolved_tool_aside(
      call, context,
      [guard = guard_, inner = inner_, session = session_,
       held = std::make_shared<const nlohmann::json>(
           arguments)]() -> base::Result<ToolWork, tools::ToolResult> {
        auto place = guard.resolve_and_validate(*inner, *held);
        if (!place) return base::Err(std::move(place).error());
        if (place->unreachable) return base::Err(std::move(*place->unreachable));
        return ToolWork([inner, session, held, target = std::move(place->target)](
                            const tools::ToolContext& given) -> tools::ToolResult {
          if (!session && !target) return inner->execute(*held, given);
          tools::ToolContext acting = given;
          if (session) acting.session = session;
          if (target) acting.file_target = target;
          return inner->execute(*held, acting);
        });
      });
}

agent::PreToolHook build_capability_block_hook(std::set<std::string> blocked,
                                               std::string profile_name) {
  return
      [blocked = std::move(blocked), profile_name = std::move(profile_name)](tools::ToolCall call) {
        agent::PreToolUseResult result;
        if (!blocked.contains(call.name)) return result;
        result.blocked = true;
        result.reason = "Tool \"" + call.name + "\" is disabled by the " + profile_name +
                        " session capability profile.";
        result.source = agent::ToolBlockSource::PolicyDeny;
        return result;
      };
}

}  // namespace tessaron::core::chat
