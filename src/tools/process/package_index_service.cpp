/*
 * Converts package command kinds to fixed texts and back, the way back comparing with to_text's
 * own output so that both directions agree.
 */
#include "tools/process/package_index_service.h"

namespace tessaron::tools::process {

std::string_view to_text(PythonPackageCommandKind kind) {
  switch (kind) {
    case PythonPackageCommandKind::kInstall:
      return "Install";
    case PythonPackageCommandKind::kLock:
      return "Lock";
    case PythonPackageCommandKind::kRuntimeExec:
      return "RuntimeExec";
  }
  return "Install";
}

std::optional<PythonPackageCommandKind> python_package_command_kind_from_text(
    std::string_view text) {
  // A new kind must be listed here too, or its text reads back as none.
  for (auto kind : {PythonPackageCommandKind::kInstall, PythonPackageCommandKind::kLock,
                    PythonPackageCommandKind::kRuntimeExec}) {
    if (to_text(kind) == text) return kind;
  }
  return std::nullopt;
}

}  // namespace tessaron::tools::process
