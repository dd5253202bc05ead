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

base::Response cancelled_answer(std::string_view name, const std::optional<std::string>& id) {
  return base::Response::ok(id, tools::to_json(tools::ToolResult::error(cancelled_text(name))));
}

tools::ToolResult run_file_tool(std::string_view name, const tools::ToolContext& context,
                                std::function<tools::ToolResult(const tools::ToolContext&)> body,
                                const RequestAnswer* request) {
  if (!runs_aside(name) || !context.cancel || !context.cancel->stop_possible()) {
    return body(context);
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
  std::optional<tools::ToolResult> result;
  if (request != nullptr) {
    // Progress ends at the cancel, which answers the request.
    const std::stop_callback closing(*context.cancel, [&gate]() noexcept {
      std::lock_guard lock(gate->mu);
      gate->to = nullptr;
    });
    result = run_step_aside<tools::ToolResult>(
        name, context.cancel, [&body, &aside] { return body(aside); }, request);
  } else {
    result = run_step_aside<tools::ToolResult>(
        name, context.cancel,
        [body = std::move(body), aside = std::move(aside)] { return body(aside); });
  }
  {
    std::lock_guard lock(gate->mu);
    gate->to = nullptr;
  }
  if (!result) return tools::ToolResult::error(cancelled_text(name));
  return std::move(*result);
}

}  // namespace tessaron::core
