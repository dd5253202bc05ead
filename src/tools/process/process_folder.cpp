/*
 * Ties a process tool's "cwd" argument to a folder that is resolved once and kept open for the
 * run. The declaration from process_places and the wait from process_place_wait describe how that
 * place is judged; hold_process_folder then obtains the target, stores it in the caller's `held`
 * and returns a descriptor into it.
 */
#include "tools/process/process_folder.h"

#include <cstring>
#include <nlohmann/json.hpp>

#include "base/never_destroyed.h"
#include "tools/files/reach.h"
#include "tools/process/run_once.h"

namespace tessaron::tools::process {

const ToolPlaces& process_places() {
  static const base::NeverDestroyed<ToolPlaces> kPlaces(ToolPlaces{
      .places = {{"cwd", PlaceKind::kProcessFolder, /*absent_is_cwd=*/true}},
      .nul_prefix = "Error: ",
      .mismatch_prefix = "Error: ",
  });
  return *kPlaces;
}

PlaceWait process_place_wait(double timeout_secs) {
  return {.time_out_secs = timeout_secs,
          .cancelled = ToolResult::error("Command cancelled"),
          .timed_out =
              ToolResult::error("Command timed out after " + format_seconds(timeout_secs) + "s"),
          .work_keeps_its_bounds = true};
}

ToolResult process_folder_unreachable(const std::string& reason) {
  return ToolResult::error("Error: " + reason);
}

base::Result<int, ToolResult> hold_process_folder(const Tool& tool, const nlohmann::json& arguments,
                                                  const std::string& cwd,
                                                  const ToolContext& context,
                                                  std::shared_ptr<base::FileTarget>& held) {
  auto target = files::call_target(tool, arguments, cwd, context);
  if (!target) return base::Err(std::move(target).error());
  held = std::move(*target);
  // Success without a target gives -1, so a caller must tell that from a real descriptor.
  if (!held) return -1;
  auto folder = files::open_entry_folder(*held);
  // `held` is already assigned when this fails, so a caller may have a target even on error.
  if (!folder) return base::Err(process_folder_unreachable(std::strerror(folder.error())));
  return *folder;
}

}  // namespace tessaron::tools::process
