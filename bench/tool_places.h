#pragma once

// The places a built-in tool declares (Tool::places), by name, as the
// dispatcher hands them to the permission policy and the execution guard,
// for benchmarks that judge a call without running the tool.

#include <string_view>

#include "tools/files/read_tool.h"
#include "tools/files/write_edit_tools.h"
#include "tools/process/process_folder.h"
#include "tools/tool.h"

namespace tessaron::bench {

// read's and write's from the tools themselves, run_process's working
// directory; none for any other name (web_search has no path).
inline const tools::ToolPlaces& places_of(std::string_view name) {
  static const tools::files::ReadTool read("/");
  static const tools::files::WriteTool write("/");
  static const tools::ToolPlaces none;
  if (name == "read") return read.places();
  if (name == "write") return write.places();
  if (name == "run_process") return tools::process::process_places();
  return none;
}

}  // namespace tessaron::bench
