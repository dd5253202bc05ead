#include "core/file_tool_entry.h"

#include <array>
#include <mutex>

namespace tessaron::core {

bool runs_aside(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kFileTools = {"read", "write", "edit",
                                                                 "glob", "ls",    "grep"};
  for (const std::string_view tool : kFileTools) {
    if (tool == name) return true;
  }
  return false;
}

std::string cancelled_text(std::string_view name) {
  return name == "grep" ? "Search cancelled" : "Tool execution cancelled";
}

tools::ToolResult cancelled_result(std::string_view name, tools::CommitGate& gate) {
  if (std::optional<std::string> changing = gate.cancel()) {
    return tools::ToolResult::error(tools::changing_when_cancelled_text(*changing));
  }
  return tools::ToolResult::error(cancelled_text(name));
}

base::Response cancelled_answer(std::string_view name, const std::optional<std::string>& id,
                                tools::CommitGate& gate) {
  return base::Response::ok(id, tools::to_json(cancelled_result(name, gate)));
}

tools::ToolResult run_file_tool(
    std::string_view name, const tools::ToolContext& context, const nlohmann::json& arguments,
    std::function<tools::ToolResult(const nlohmann::json&, const tools::ToolContext&)> body,
    const RequestAnswer* request) {
  if (!runs_aside(name) || !context.cancel || !context.cancel->stop_possible()) {
    return body(arguments, context);
  }
  // The caller's progress callback, reached only while the caller waits:
  // it may hold references into the caller's frame.
  struct Gate {
    std::mutex mu;
    std::function<void(tools::ToolResult)> to;
  };
  auto gate = std::make_shared<Gate>();
  tools::ToolContext aside = context;
  if (context.on_update) {
    gate->to = context.on_update;
    aside.on_update = [gate](tools::ToolResult progress) {
      std::lock_guard lock(gate->mu);
      if (gate->to) gate->to(std::move(progress));
    };
  }
  // Held here too: the cancel's answer is claimed from it once the step
  // may have let its context go.
  const std::shared_ptr<tools::CommitGate> commit = context.commit;
  base::Result<tools::ToolResult, tools::ToolResult> result = tools::ToolResult{};
  if (request != nullptr) {
    // Progress ends at the cancel, which answers the request.
    const std::stop_callback closing(*context.cancel, [&gate]() noexcept {
      std::lock_guard lock(gate->mu);
      gate->to = nullptr;
    });
    result = run_step_aside<tools::ToolResult>(
        name, context.cancel,
        [&body, &aside](const nlohmann::json& given) { return body(given, aside); }, arguments,
        *commit, request);
  } else {
    result = run_step_aside<tools::ToolResult>(
        name, context.cancel,
        [body = std::move(body), aside = std::move(aside)](const nlohmann::json& given) {
          return body(given, aside);
        },
        arguments, *commit);
  }
  {
    std::lock_guard lock(gate->mu);
    gate->to = nullptr;
  }
  if (!result) return std::move(result).error();
  return std::move(*result);
}

}  // namespace tessaron::core
