#pragma once

// The interface of every tool the model can invoke, the record of one
// invocation, and the schema object by which a tool is listed and offered.

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "tools/commit_gate.h"
#include "tools/session_standing.h"
#include "tools/tool_result.h"

namespace tessaron::base {
struct FileTarget;
}

namespace tessaron::tools {

// What kind of place an argument of a tool's call names.
enum class PlaceKind {
  // A file the tool reads; it changes nothing.
  kFileRead,
  // A file the tool reads and rewrites where it stands; it makes nothing.
  kFileRewritten,
  // A file the tool makes or replaces, the folders it lies in too, as
  // `mkdir -p` of its folder and then `open` would.
  kFileMade,
  // A folder the tool lists.
  kFolderListed,
  // A folder the tool searches below, or a file it searches.
  kFolderSearched,
  // A glob pattern matched below the folder place declared before it: its
  // leading literal components, all but the last, belong to that place.
  kPatternRoot,
  // The folder a process the tool starts runs in; the tool reads and
  // changes nothing there itself, the process may.
  kProcessFolder,
};

// One argument of a call that names a place.
struct ToolPlace {
  std::string_view argument = {};
  PlaceKind kind = PlaceKind::kFileRead;
  // Where the argument is absent (or not a string), the call's working
  // directory is the place; else the call names no place.
  bool absent_is_cwd = false;
};

// The places a tool's arguments name, declared once by the tool
// (Tool::places): the NUL check, the permission policy, the cloud guard
// and the resolution of the place a call acts on all read this one
// declaration, so a tool with a path is judged and held by declaring it.
struct ToolPlaces {
  // In order; the first is the place the tool acts on, and a kPatternRoot
  // extends the folder place before it.
  std::vector<ToolPlace> places = {};
  // Further arguments the tool hands to the system as text (a pattern, an
  // include glob): refused with a NUL byte as the places are.
  std::vector<std::string_view> texts = {};
  // Begins the tool's refusal of a text with a NUL byte ("Error reading
  // file: ").
  std::string_view nul_prefix = {};
  // Begins the tool's refusal of a place judged for another path than its
  // own ("Error writing file: ").
  std::string_view mismatch_prefix = {};

  bool empty() const { return places.empty(); }
  // The place the tool acts on; null for a tool without one.
  const ToolPlace* acted_on() const { return places.empty() ? nullptr : &places.front(); }
  // The pattern that extends the acted-on place; null without one.
  const ToolPlace* pattern_root() const;
};

// How long a call may wait for the places it declares to be reached (their
// resolution: lookups on a mount that may never answer), and what it answers
// when that wait, or any step of its own the kernel holds, is cut short
// (Tool::place_wait).
struct PlaceWait {
  // The call's own time-out in seconds, as its arguments give it
  // (run_process's "timeout"); none for a tool that has none: only the
  // call's cancel ends the wait then.
  std::optional<double> time_out_secs = std::nullopt;
  // The answer at the call's cancel.
  ToolResult cancelled = ToolResult::error("Tool execution cancelled");
  // The answer at its time-out (unused without one).
  ToolResult timed_out = ToolResult::error("Tool execution timed out");
  // True for a tool whose own work, once its places are reached, keeps the
  // call's time-out and cancel at every wait it makes (a process's start,
  // PATH search, probes and run): that work runs on the caller's thread
  // and gives its own answer, after what it started has ended; only the
  // reaching of its places runs aside.
  bool work_keeps_its_bounds = false;
};

// True for the kinds that name a file (as against a folder).
inline bool names_file(PlaceKind kind) {
  return kind == PlaceKind::kFileRead || kind == PlaceKind::kFileRewritten ||
         kind == PlaceKind::kFileMade;
}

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

  // The place the call acts on (the first of Tool::places: the file a
  // write, an edit or a read acts on, the folder an ls lists or a glob or
  // grep searches, the folder a process runs in), resolved once by the caller that judged the call
  // (files::resolve_call_target): the tool acts on the place judged,
  // through the descriptor held here, and resolves nothing again; a target
  // resolved for another path than the call's own is refused, and nothing
  // is done. Absent when nobody judged the call's path; the tool then
  // resolves it itself. A target belongs to one call.
  std::shared_ptr<base::FileTarget> file_target = nullptr;

  // The call's gate before it changes a user's file (tools/commit_gate.h):
  // a tool that writes begins its change through it, and whoever answers
  // the call's cancel before the tool returns claims it first. One per
  // call, shared by the copies of its context; never null.
  std::shared_ptr<CommitGate> commit = std::make_shared<CommitGate>();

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

  // The places the call's arguments name. Default none.
  virtual const ToolPlaces& places() const;
  // The tool's answer to a call whose place could not be resolved, `reason`
  // being the system's text for why ("No such file or directory"). Only a
  // tool with places is asked; the default is an error with `reason`.
  virtual ToolResult unreachable(const nlohmann::json& arguments, const std::string& reason) const;
  // The bounds and answers of a call of a tool with places while a step of
  // it may be stuck in the kernel (core/file_tool_entry.h). The default:
  // no time-out, "Tool execution cancelled" at the cancel. Never throws
  // (apart from std::bad_alloc), whatever `arguments` holds.
  virtual PlaceWait place_wait(const nlohmann::json& arguments) const;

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
