#pragma once

// The interface of every tool the model can invoke, the record of one
// invocation, and the schema object by which a tool is listed and offered.

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "tools/session_standing.h"
#include "tools/tool_result.h"

namespace tessaron::base {
struct FileTarget;
}

namespace tessaron::tools {

// What a caller hands to `Tool::execute` besides the arguments.
struct ToolContext {
  // The caller's cancellation token, absent when the call cannot be
  // cancelled. A tool that waits (for a process, for a host) registers a
  // std::stop_callback on it so that it wakes as soon as stop is requested,
  // then returns an error result. Without a token (or with one that has no
  // stop state) it runs to its own end.
  std::optional<std::stop_token> cancel;

  // Receives the call's progress reports, one ToolResult each, any number of
  // times before the tool returns; empty when the caller wants no progress. The tool may call
  // it from any thread, including several threads at once when the caller
  // shares one callback between calls, so its target must be thread-safe.
  std::function<void(ToolResult)> on_update;

  // The session the call acts for, bound when its run began; absent when it
  // acts for none (a host's direct call without a session). A tool that
  // makes folders makes them through it, so that a deleted session's
  // scratch folder does not come back through that session's runs.
  std::shared_ptr<const SessionStanding> session = nullptr;

  // The file the call writes, edits or reads (or the folder an ls lists),
  // resolved once by the caller that judged the call
  // (files::resolve_call_target): the tool acts on the place judged,
  // through the descriptor held here, and resolves nothing again; a target
  // resolved for another path than the call's own is refused, and nothing
  // is done. Absent when nobody judged the call's path; the tool then
  // resolves it itself. A target belongs to one call.
  std::shared_ptr<base::FileTarget> file_target = nullptr;

  // Calls `on_update` with `progress` when a callback is present.
  void report(ToolResult progress) const;
};

// The interface of every tool. A tool object is shared (std::shared_ptr)
// between the registry or a run's tool list and every call in progress; all
// operations are const and must be safe to call from several threads at once.
// A tool that keeps mutable state guards that state itself. Operations are
// declared in the order of the interface:
// name, description, parameters, deferred, tags, prompt_snippet,
// prompt_guidelines, execute.
class Tool {
 public:
  virtual ~Tool() = default;

  // The tool's name; also its key in a registry.
  virtual std::string name() const = 0;
  // The description offered to the model.
  virtual std::string description() const = 0;
  // The JSON Schema object describing the call's arguments.
  virtual nlohmann::json parameters() const = 0;
  // True when the tool is listed apart from the tools offered from the start
  // and is found through tool search. Default false.
  virtual bool deferred() const { return false; }
  // Static tags of the tool. Default none.
  virtual std::vector<std::string> tags() const { return {}; }
  // One line about the tool for the system prompt. Default absent.
  virtual std::optional<std::string> prompt_snippet() const { return std::nullopt; }
  // Usage guidelines for the system prompt. Default absent; a present but
  // empty list is different from an absent one (it is listed as []).
  virtual std::optional<std::vector<std::string>> prompt_guidelines() const { return std::nullopt; }

  // Runs one call and returns its result. BLOCKS the calling thread until the
  // call is over; callers that must not block run it on a thread of their
  // own. Several calls of the same tool may run at the same time on different
  // threads. The tool validates `arguments` itself.
  //
  // Must not throw: every failure, a violation of `parameters` and a
  // cancellation through `context.cancel` included, is a result with
  // `is_error` set and a text block that says what went wrong.
  virtual ToolResult execute(const nlohmann::json& arguments, const ToolContext& context) const = 0;

 protected:
  Tool() = default;
  Tool(const Tool&) = default;
  Tool& operator=(const Tool&) = default;
};

// One invocation of a tool, as handed to before-tool and after-tool hooks and
// copied into a run's tool-update events. A copy is a deep copy. It has no
// JSON form of its own.
struct ToolCall {
  std::string id;            // the identifier the model gave the call
  std::string name;          // the tool's name
  nlohmann::json arguments;  // the call's arguments

  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

// The object by which a tool is listed and offered:
// "name", "description", "input_schema" (a copy of `parameters()`),
// "deferred", "tags" (always, [] when empty), "prompt_snippet" and
// "prompt_guidelines" (only when present; present but empty guidelines are
// []). Keys come out sorted. Never throws.
nlohmann::json tool_to_schema(const Tool& tool);

}  // namespace tessaron::tools
