/*
 * Converts the source of a tool block to text and back; both functions must spell each source
 * alike, or a written text would not read back.
 */
#include "agent/events.h"

namespace tessaron::agent {

std::string_view tool_block_source_text(ToolBlockSource source) {
  switch (source) {
    case ToolBlockSource::ExplicitHumanDeny:
      return "explicit_human_deny";
    case ToolBlockSource::PolicyDeny:
      return "policy_deny";
  }
  // Reached only by a value outside the enumerators.
  return "policy_deny";
}

std::optional<ToolBlockSource> tool_block_source_from_text(std::string_view text) {
  if (text == "explicit_human_deny") return ToolBlockSource::ExplicitHumanDeny;
  if (text == "policy_deny") return ToolBlockSource::PolicyDeny;
  return std::nullopt;
}

}  // namespace tessaron::agent
