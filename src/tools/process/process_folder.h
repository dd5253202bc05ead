#pragma once

// The folder a process tool's process runs in, as a declared place: its
// "cwd" (the call's working directory where absent, a relative one joined
// to it) is judged where it resolves, held, and the process starts in the
// folder held, whatever the name leads to by then.

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "base/result.h"
#include "tools/tool.h"

namespace tessaron::base {
struct FileTarget;
}

namespace tessaron::tools::process {

// The places of a process tool's call: "cwd", a PlaceKind::kProcessFolder
// that is the call's working directory where absent.
const ToolPlaces& process_places();

// The wait of a process tool's call of `timeout_secs` for its folder:
// within its time-out; "Command cancelled", "Command timed out after {T}s",
// as its run answers; the run itself keeps those bounds.
PlaceWait process_place_wait(double timeout_secs);

// A process tool's answer to a folder that could not be resolved:
// "Error: {reason}".
ToolResult process_folder_unreachable(const std::string& reason);

// The folder a call of `tool` (one declaring process_places) runs in,
// held: the one judged (ToolContext::file_target), else resolved now
// against `cwd` (files::call_target). `held` keeps it open; the descriptor
// returned is borrowed from it. Fails with the tool's answer.
base::Result<int, ToolResult> hold_process_folder(const Tool& tool, const nlohmann::json& arguments,
                                                  const std::string& cwd,
                                                  const ToolContext& context,
                                                  std::shared_ptr<base::FileTarget>& held);

}  // namespace tessaron::tools::process
